#include "studio-core/acp_providers.hpp"

namespace studio_core::acp_providers {

namespace {

using std::string_view;
using Kind = SignIn::Kind;

// ---- Configuration ------------------------------------------------------------------------
// Allowed sign-in domains, documentation pages and install lines are configuration values of
// the table. Only entries whose official host is certain are filled in; an empty host list
// accepts no sign-in link, an empty documentation page shows nothing, and an install line that
// is not configured is absent, so nothing unverified is ever opened or run.

// GitHub's main web domain.
constexpr string_view COPILOT_HOSTS[] = {"github.com"};
// To configure: Kimi's two web domains.
constexpr Texts KIMI_HOSTS = {};
// To configure: Command Code's web domain.
constexpr Texts COMMAND_CODE_HOSTS = {};
// To configure: Kiro's web domain and the four Amazon Web Services sign-in domains.
constexpr Texts KIRO_HOSTS = {};
// To configure: the web domains of Devin, Windsurf and Codeium.
constexpr Texts DEVIN_HOSTS = {};

constexpr string_view COPILOT_DOCS = "https://docs.github.com/en/copilot/reference/acp-server";
constexpr string_view CLINE_DOCS = "";         // Cline's documentation site, /usage/acp
constexpr string_view KIMI_DOCS = "";          // Moonshot AI's project pages, /kimi-code/en/guides/getting-started.html
constexpr string_view COMMAND_CODE_DOCS = "";  // Command Code's web site, /docs/acp
constexpr string_view KIRO_DOCS = "";          // Kiro's web site, /docs/getting-started/installation/
constexpr string_view DEVIN_DOCS = "";         // Devin's documentation site, /cli
constexpr string_view DROID_DOCS = "";         // Factory's documentation site, /droid-cli/quickstart
constexpr string_view MISTRAL_VIBE_DOCS = "https://github.com/mistralai/mistral-vibe/releases";
constexpr string_view MCODE_DOCS = "https://github.com/MiniMax-AI/minimax-code";
constexpr string_view QODERCLI_DOCS = "https://www.npmjs.com/package/@qoder-ai/qodercli";
constexpr string_view QWEN_DOCS = "";          // Qwen's documentation pages, /qwen-code-docs/en/users/overview/
constexpr string_view OPENCODE_DOCS = "";      // OpenCode's web site, /docs/
constexpr string_view OMP_DOCS = "";           // Oh My Pi's web site, root page
constexpr string_view HERMES_DOCS = "";        // Hermes' documentation site, /docs/getting-started/quickstart
constexpr string_view DSH_DOCS = "https://github.com/deepseek-ai/deepseek-harness";
constexpr string_view GROK_BUILD_DOCS = "";    // the SDK's documentation site, /docs/sdk
constexpr string_view PI_DOCS = "";            // Pi's web site, root page

// Manual install lines (curl of the vendor's https install script piped to a shell). To
// configure: Kiro's /install | bash, Devin's /install.sh | bash, Factory's /cli | sh,
// Mistral's /vibe/install.sh | bash (curl -LsSf), Hermes' /install.sh | bash.
constexpr std::optional<string_view> KIRO_INSTALL;
constexpr std::optional<string_view> DEVIN_INSTALL;
constexpr std::optional<string_view> DROID_INSTALL;
constexpr std::optional<string_view> MISTRAL_VIBE_INSTALL;
constexpr std::optional<string_view> HERMES_INSTALL;

// ---- Arguments ------------------------------------------------------------------------------

constexpr string_view COPILOT_ARGS[] = {"--acp", "--stdio"};
constexpr string_view CLINE_ARGS[] = {"--acp", "--auto-approve", "false"};
constexpr string_view ACP[] = {"acp"};
constexpr string_view KIRO_ARGS[] = {"acp", "--agent-engine=v3", "--auth-method=cli"};
constexpr string_view DROID_ARGS[] = {"exec", "-o", "acp"};
constexpr string_view QODER_ARGS[] = {"--acp"};
constexpr string_view QWEN_ARGS[] = {"--acp", "--approval-mode", "default"};
constexpr string_view DSH_ARGS[] = {"--profile", "acp"};

constexpr string_view LOGIN[] = {"login"};
constexpr string_view AUTH_LOGIN[] = {"auth", "login"};
constexpr string_view BROWSER_AUTH[] = {"browser-auth"};
constexpr string_view KIV_BROWSER[] = {"kiv-browser"};

constexpr SignIn device(Texts hosts) { return SignIn{Kind::device_login, LOGIN, hosts, true, {}}; }
constexpr SignIn browser(Texts args, Texts hosts) {
    return SignIn{Kind::browser_login, args, hosts, false, {}};
}
constexpr SignIn authenticate(Texts methods) {
    return SignIn{Kind::authenticate, {}, {}, false, methods};
}
constexpr SignIn TERMINAL{};

// ---- The table ------------------------------------------------------------------------------

constexpr std::array<Spec, COUNT> TABLE = {{
    {"copilot", "GitHub Copilot", "github", "copilot", COPILOT_ARGS, device(COPILOT_HOSTS),
     "copilot login", COPILOT_DOCS, std::nullopt},
    {"cline", "Cline", "cline", "cline", CLINE_ARGS, TERMINAL, "cline auth cline", CLINE_DOCS,
     std::nullopt},
    {"kimi", "Kimi Code", "moonshot", "kimi", ACP, device(KIMI_HOSTS), "kimi login", KIMI_DOCS,
     std::nullopt},
    {"command-code", "Command Code", "commandcode", "command-code", ACP,
     browser(LOGIN, COMMAND_CODE_HOSTS), "command-code login", COMMAND_CODE_DOCS, std::nullopt},
    {"kiro", "Kiro", "kiro", "kiro-cli", KIRO_ARGS, browser(LOGIN, KIRO_HOSTS), "kiro-cli login",
     KIRO_DOCS, KIRO_INSTALL},
    {"devin", "Devin", "cognition", "devin", ACP, browser(AUTH_LOGIN, DEVIN_HOSTS),
     "devin auth login", DEVIN_DOCS, DEVIN_INSTALL},
    {"droid", "Factory Droid", "factory", "droid", DROID_ARGS, TERMINAL, "droid", DROID_DOCS,
     DROID_INSTALL},
    {"mistral-vibe", "Mistral Vibe", "mistral", "vibe-acp", {}, authenticate(BROWSER_AUTH),
     "vibe", MISTRAL_VIBE_DOCS, MISTRAL_VIBE_INSTALL},
    {"mcode", "MiniMax Code", "minimax", "mcode", ACP, TERMINAL, "mcode login", MCODE_DOCS,
     std::nullopt},
    {"qodercli", "Qoder", "qoder", "qodercli", QODER_ARGS, TERMINAL, "qodercli login",
     QODERCLI_DOCS, std::nullopt},
    {"qwen", "Qwen Code", "alibaba", "qwen", QWEN_ARGS, TERMINAL, "qwen", QWEN_DOCS,
     std::nullopt},
    {"opencode", "OpenCode", "opencode", "opencode", ACP, TERMINAL, "opencode auth login",
     OPENCODE_DOCS, std::nullopt},
    {"omp", "Oh My Pi", "ohmypi", "omp", ACP, TERMINAL, "omp login", OMP_DOCS, std::nullopt},
    {"hermes", "Hermes", "nous", "hermes", ACP, TERMINAL, "hermes setup", HERMES_DOCS,
     HERMES_INSTALL},
    {"dsh", "DeepSeek Harness", "deepseek", "dsh", DSH_ARGS, TERMINAL, "dsh tui", DSH_DOCS,
     std::nullopt},
    {"grok-build", "Grok Build", "xai", "grok-build", {}, authenticate(KIV_BROWSER), "",
     GROK_BUILD_DOCS, std::nullopt},
    {"pi", "Pi", "earendil", "pi", {}, TERMINAL, "pi", PI_DOCS, std::nullopt},
}};

constexpr std::array<string_view, COUNT> IDS = [] {
    std::array<string_view, COUNT> out{};
    for (std::size_t i = 0; i < COUNT; ++i) out[i] = TABLE[i].id;
    return out;
}();

}  // namespace

const Spec* spec(string_view id) {
    for (const Spec& entry : TABLE) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

const std::array<string_view, COUNT>& ids() { return IDS; }

}  // namespace studio_core::acp_providers
