#include "studio-core/acp_providers.hpp"

namespace studio_core::acp_providers {

namespace {

const std::vector<Spec>& table() {
    static const std::vector<Spec> specs = {
        {"copilot", "GitHub Copilot", "github", "copilot", {"--acp", "--stdio"}, "copilot login"},
        {"cline", "Cline", "cline", "cline", {"--acp", "--auto-approve", "false"}, "cline auth cline"},
        {"kimi", "Kimi Code", "moonshot", "kimi", {"acp"}, "kimi login"},
        {"command-code", "Command Code", "commandcode", "command-code", {"acp"}, "command-code login"},
        {"kiro", "Kiro", "kiro", "kiro-cli", {"acp", "--agent-engine=v3", "--auth-method=cli"}, "kiro-cli login"},
        {"devin", "Devin", "cognition", "devin", {"acp"}, "devin auth login"},
        {"droid", "Factory Droid", "factory", "droid", {"exec", "-o", "acp"}, "droid"},
        {"mistral-vibe", "Mistral Vibe", "mistral", "vibe-acp", {}, "vibe"},
        {"mcode", "MiniMax Code", "minimax", "mcode", {"acp"}, "mcode login"},
        {"qodercli", "Qoder", "qoder", "qodercli", {"--acp"}, "qodercli login"},
        {"qwen", "Qwen Code", "alibaba", "qwen", {"--acp", "--approval-mode", "default"}, "qwen"},
        {"opencode", "OpenCode", "opencode", "opencode", {"acp"}, "opencode auth login"},
        {"omp", "Oh My Pi", "ohmypi", "omp", {"acp"}, "omp login"},
        {"hermes", "Hermes", "nous", "hermes", {"acp"}, "hermes setup"},
        {"dsh", "DeepSeek Harness", "deepseek", "dsh", {"--profile", "acp"}, "dsh tui"},
        {"grok-build", "Grok Build", "xai", "grok-build", {}, ""},
        {"pi", "Pi", "earendil", "pi", {}, "pi"},
    };
    return specs;
}

}  // namespace

const Spec* spec(std::string_view id) {
    for (const Spec& entry : table()) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

const std::array<std::string_view, 17>& ids() {
    static const std::array<std::string_view, 17> list = [] {
        std::array<std::string_view, 17> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = table()[i].id;
        return out;
    }();
    return list;
}

}  // namespace studio_core::acp_providers
