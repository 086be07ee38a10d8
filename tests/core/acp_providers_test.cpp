/*
 * Pins the built-in table of agent providers, so that a change to it has to be made on purpose in
 * two places. The tests go from the list of ids to the record that spec returns for each, then
 * compare the records column by column with a second copy of the table. The last test states rules
 * over the whole table instead of exact values: the form of addresses and host names, and which
 * providers may carry an install command.
 */
#include "studio-core/acp_providers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace acp = studio_core::acp_providers;
using Kind = acp::SignIn::Kind;

namespace {

// Copies a list from the table into owned strings, so that it can be compared with the expected
// vectors and printed on failure.
std::vector<std::string> texts(acp::Texts list) { return {list.begin(), list.end()}; }

}  // namespace

TEST(AcpProviders, IdsInTableOrder) {
    std::vector<std::string> ids(acp::ids().begin(), acp::ids().end());
    EXPECT_EQ(ids, (std::vector<std::string>{"copilot", "cline", "kimi", "command-code", "kiro", "devin",
                                             "droid", "mistral-vibe", "mcode", "qodercli", "qwen",
                                             "opencode", "omp", "hermes", "dsh", "grok-build", "pi"}));
    // Each listed id must lead back to its own record, which would reveal an id and a record that
    // have drifted apart.
    for (std::string_view id : acp::ids()) {
        const acp::Spec* spec = acp::spec(id);
        ASSERT_NE(spec, nullptr) << id;
        EXPECT_EQ(spec->id, id);
    }
}

TEST(AcpProviders, LookupIsExact) {
    // Near misses: other letter case, blanks at either end, the empty string, a prefix and a
    // longer word. None may match, so callers have to pass the id exactly as listed.
    for (const char* id : {"Copilot", "copilot ", " copilot", "", "copi", "copilotx", "PI"}) {
        EXPECT_EQ(acp::spec(id), nullptr) << "'" << id << "'";
    }
}

TEST(AcpProviders, RecordColumns) {
    // One row of the expected table. The columns depend on kind: in these rows sign_in_args is
    // filled just for the device and browser logins, methods just for authenticate.
    struct Case {
        const char* id;
        const char* name;
        const char* vendor;
        // The program to start, which may differ from the id: the row "kiro" expects "kiro-cli".
        const char* command;
        std::vector<std::string> acp_args;
        Kind kind;
        std::vector<std::string> sign_in_args;
        // True just for the two rows with the device login; the browser logins expect false.
        bool needs_code;
        std::vector<std::string> methods;
        // The whole command line as a user would type it, not always command plus sign_in_args. It
        // is empty in the one row that has no such command.
        const char* sign_in_command;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> login = {"login"};
    std::vector<Case> cases = {
        {"copilot", "GitHub Copilot", "github", "copilot", {"--acp", "--stdio"}, Kind::device_login, login, true, none, "copilot login"},
        {"cline", "Cline", "cline", "cline", {"--acp", "--auto-approve", "false"}, Kind::terminal, none, false, none, "cline auth cline"},
        {"kimi", "Kimi Code", "moonshot", "kimi", {"acp"}, Kind::device_login, login, true, none, "kimi login"},
        {"command-code", "Command Code", "commandcode", "command-code", {"acp"}, Kind::browser_login, login, false, none, "command-code login"},
        {"kiro", "Kiro", "kiro", "kiro-cli", {"acp", "--agent-engine=v3", "--auth-method=cli"}, Kind::browser_login, login, false, none, "kiro-cli login"},
        {"devin", "Devin", "cognition", "devin", {"acp"}, Kind::browser_login, {"auth", "login"}, false, none, "devin auth login"},
        {"droid", "Factory Droid", "factory", "droid", {"exec", "-o", "acp"}, Kind::terminal, none, false, none, "droid"},
        {"mistral-vibe", "Mistral Vibe", "mistral", "vibe-acp", none, Kind::authenticate, none, false, {"browser-auth"}, "vibe"},
        {"mcode", "MiniMax Code", "minimax", "mcode", {"acp"}, Kind::terminal, none, false, none, "mcode login"},
        {"qodercli", "Qoder", "qoder", "qodercli", {"--acp"}, Kind::terminal, none, false, none, "qodercli login"},
        {"qwen", "Qwen Code", "alibaba", "qwen", {"--acp", "--approval-mode", "default"}, Kind::terminal, none, false, none, "qwen"},
        {"opencode", "OpenCode", "opencode", "opencode", {"acp"}, Kind::terminal, none, false, none, "opencode auth login"},
        {"omp", "Oh My Pi", "ohmypi", "omp", {"acp"}, Kind::terminal, none, false, none, "omp login"},
        {"hermes", "Hermes", "nous", "hermes", {"acp"}, Kind::terminal, none, false, none, "hermes setup"},
        {"dsh", "DeepSeek Harness", "deepseek", "dsh", {"--profile", "acp"}, Kind::terminal, none, false, none, "dsh tui"},
        {"grok-build", "Grok Build", "xai", "grok-build", none, Kind::authenticate, none, false, {"kiv-browser"}, ""},
        {"pi", "Pi", "earendil", "pi", none, Kind::terminal, none, false, none, "pi"},
    };
    // A provider added to the table without a row here fails at this line; the loop alone would
    // never notice it.
    ASSERT_EQ(cases.size(), acp::COUNT);
    for (const Case& c : cases) {
        const acp::Spec* s = acp::spec(c.id);
        // Stops the test before a null record is dereferenced.
        ASSERT_NE(s, nullptr) << c.id;
        EXPECT_EQ(s->name, c.name) << c.id;
        EXPECT_EQ(s->vendor, c.vendor) << c.id;
        EXPECT_EQ(s->command, c.command) << c.id;
        EXPECT_EQ(texts(s->acp_args), c.acp_args) << c.id;
        EXPECT_EQ(s->sign_in.kind, c.kind) << c.id;
        EXPECT_EQ(texts(s->sign_in.args), c.sign_in_args) << c.id;
        EXPECT_EQ(s->sign_in.needs_code, c.needs_code) << c.id;
        EXPECT_EQ(texts(s->sign_in.methods), c.methods) << c.id;
        EXPECT_EQ(s->sign_in_command, c.sign_in_command) << c.id;
    }
}

TEST(AcpProviders, ConfiguredAddressesAreHttpsAndOnlyFiveProvidersMayHaveAnInstallLine) {
    // An upper bound, not a requirement: a provider in this set may lack an install command, but
    // one outside it must not have any.
    const std::set<std::string> may_install = {"kiro", "devin", "droid", "mistral-vibe", "hermes"};
    for (std::string_view id : acp::ids()) {
        const acp::Spec* s = acp::spec(id);
        if (!s->docs_url.empty()) {
            EXPECT_EQ(s->docs_url.substr(0, 8), "https://") << id;
        }
        if (s->install_command) {
            EXPECT_TRUE(may_install.count(std::string(id))) << id;
        }
        // Hosts make sense just for the logins with a web page, so a provider of another kind must
        // leave the list empty.
        bool login = s->sign_in.kind == Kind::device_login || s->sign_in.kind == Kind::browser_login;
        if (!login) {
            EXPECT_TRUE(s->sign_in.hosts.empty()) << id;
        }
        for (std::string_view host : s->sign_in.hosts) {
            EXPECT_EQ(host.find_first_of("/:@ "), std::string_view::npos) << id << " " << host;
        }
    }
    EXPECT_EQ(texts(acp::spec("copilot")->sign_in.hosts), std::vector<std::string>{"github.com"});
}
