/*
 * Checks how command-line tools are located on the user's machine and described to the application
 * without being started. PATH and HOME are pointed at a temporary folder, and small scripts placed
 * there stand for installed tools. Discovery turns a tool id into the real path of its executable,
 * and the tool list builds one JSON entry per id from that result. The environment must therefore
 * be in place before a lookup is made.
 */
#include "studio-core/cli_tools/metadata.hpp"

#include "studio-core/cli_tools/discovery.hpp"
#include "studio-core/tasks/tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using studio_core::Json;
using test_support::TempDir;
namespace cli = studio_core::cli_tools;
namespace fs = std::filesystem;

namespace {

// A machine whose PATH and home folder hold only what the test puts there.
struct Machine {
    // Order matters below: bin and home are built from dir, and the variables from bin and home.
    // Members are initialised in the order they are declared.
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path home = dir / "home";

    // A relative folder stands first in PATH, so a search has to get past it before it reaches
    // bin.
    test_support::ScopedEnv path{"PATH", "relative/bin:" + bin.string()};
    test_support::ScopedEnv home_variable{"HOME", home.string()};
    test_support::ScopedEnv appdata{"APPDATA", nullptr};

    Machine() {
        fs::create_directories(bin);
        fs::create_directories(home);
    }
    // The mode replaces the one the file was created with, so leaving out the execute bit really
    // gives a file that cannot be run.
    fs::path tool(const fs::path& folder, const std::string& name, fs::perms perms = fs::perms::owner_all) {
        test_support::write_file(folder / name, "#!/bin/sh\n");
        fs::permissions(folder / name, perms);
        return folder / name;
    }
};

// Keeps the order of the keys, because the tests compare it with the order expected in an entry.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(Discovery, UnknownIdsAreRefused) {
    Machine m;
    // Ids must match exactly: "Codex" fails on its capital letter, and "agy" is the name of an
    // executable whose id is "antigravity".
    for (const char* id : {"", "Codex", "cursor", "agy"}) {
        EXPECT_EQ(cli::valid_tool(id).error(), cli::UNSUPPORTED_TOOL) << id;
        EXPECT_EQ(cli::discover(id).error(), cli::UNSUPPORTED_TOOL) << id;
    }
    // Nothing is installed on this machine, so a valid id says nothing about whether the tool is
    // present.
    EXPECT_TRUE(cli::valid_tool("antigravity").ok());
    EXPECT_TRUE(cli::valid_tool("grok-build").ok());
}

// An id and its executable may differ, as with "kiro" and kiro-cli. Two of the tools lie outside
// PATH, under the home folder, and are found there as well.
TEST(Discovery, FindsTheExecutableUnderItsOwnName) {
    Machine m;
    fs::path agy = m.tool(m.bin, "agy");
    fs::path kiro = m.tool(m.home / ".local" / "bin", "kiro-cli");
    fs::path nvm = m.tool(m.home / ".nvm" / "versions" / "node" / "v22.1.0" / "bin", "codex");
    // Results are compared as canonical paths, because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(cli::discover("antigravity").value(), fs::canonical(agy));
    EXPECT_EQ(cli::discover("kiro").value(), fs::canonical(kiro));
    EXPECT_EQ(cli::discover("codex").value(), fs::canonical(nvm));
    // A known tool that is not there gives a good result without a value; an error is kept for
    // unknown ids.
    EXPECT_EQ(cli::discover("claude").value(), std::nullopt);
}

// Each name has an unusable candidate in bin and a working one in a later folder. The search must
// not stop at the first match by name.
TEST(Discovery, SkipsWhatCannotServeAndGoesOn) {
    Machine m;
    fs::path later = m.home / ".local" / "bin";
    m.tool(m.bin, "gemini", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
    fs::create_directories(m.bin / "claude");                                 // a folder
    // A link into an application bundle is refused even from an ordinary folder.
    fs::path bundle = m.tool(m.dir / "Codex.app" / "Contents" / "MacOS", "codex");
    // The link lies in an ordinary folder, so the refusal has to come from the path it leads to.
    fs::create_symlink(bundle, m.bin / "codex");
    fs::path gemini = m.tool(later, "gemini");
    fs::path claude = m.tool(later, "claude");
    m.tool(later, "codex");
    EXPECT_EQ(cli::user_build("gemini"), fs::canonical(gemini));
    EXPECT_EQ(cli::user_build("claude"), fs::canonical(claude));
    // The copy in the later folder is the answer, which shows that a refused link does not end the
    // search.
    EXPECT_EQ(cli::user_build("codex"), fs::canonical(later / "codex"));
}

TEST(Discovery, StandalonePaths) {
    struct Case {
        const char* path;
        bool standalone;
    };
    // The paths do not exist; the answer rests on the text alone. Case is ignored, as "Tool.APP"
    // shows, and a whole folder name counts: "applications-old" and plain "app" are accepted,
    // while "Applications" and a name ending in ".app" are not.
    for (Case c : {Case{"/usr/local/bin/codex", true}, Case{"bin/codex", false},
                   Case{"/Applications/Codex/codex", false}, Case{"/opt/Tool.APP/bin/x", false},
                   Case{"/home/a/.reference/codex", false}, Case{"/home/a/outputs/codex", false},
                   Case{"/srv/GPT-Client/codex", false}, Case{"/srv/my-gpt-local-tools/x", false},
                   Case{"/srv/my gpt local/x", false}, Case{"/srv/app/x", true},
                   Case{"/srv/applications-old/x", true}}) {
        EXPECT_EQ(cli::standalone_path(c.path), c.standalone) << c.path;
    }
}

TEST(ToolList, TwentyOneToolsInOrderWithoutStartingAny) {
    Machine m;
    // A found tool that would leave a mark if it were ever started.
    fs::path marker = m.dir / "started";
    // If the list asked the tool for its version or sign-in state, this script would run and
    // create the marker file.
    test_support::write_file(m.bin / "codex", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(m.bin / "codex", fs::perms::owner_all);

    Json list = studio_core::tasks::tools();
    ASSERT_EQ(list.size(), 21u);
    std::vector<std::string> ids;
    for (const Json& item : list) ids.push_back(item["id"]);
    // The order is checked along with the ids, and the lookups by index further down rely on it.
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "antigravity", "copilot",
                                             "cline", "kimi", "command-code", "kiro", "devin", "droid",
                                             "mistral-vibe", "mcode", "qodercli", "qwen", "opencode",
                                             "omp", "hermes", "dsh", "grok-build", "pi"}));
    EXPECT_FALSE(fs::exists(marker));

    const Json& claude = list[0];
    // A tool that was not found has no "path" key at all, instead of an empty one.
    EXPECT_EQ(keys_of(claude), (std::vector<std::string>{"id", "name", "installed", "installable",
                                                         "authenticated", "authState", "mode", "detail"}));
    EXPECT_EQ(claude["name"], "Claude Code");
    EXPECT_EQ(claude["installed"], false);
    EXPECT_EQ(claude["authState"], "signed-out");
    EXPECT_EQ(claude["detail"], cli::NOT_INSTALLED);

    const Json& codex = list[1];
    EXPECT_EQ(keys_of(codex), (std::vector<std::string>{"id", "name", "installed", "installable",
                                                        "authenticated", "authState", "mode", "path", "detail"}));
    EXPECT_EQ(codex["name"], "Codex CLI");
    EXPECT_EQ(codex["installed"], true);
    EXPECT_EQ(codex["installable"], false);
    // Found but never started, so its sign-in state cannot be known. A missing tool is reported as
    // signed out instead.
    EXPECT_EQ(codex["authState"], "unknown");
    EXPECT_EQ(codex["path"], fs::canonical(m.bin / "codex").string());
    EXPECT_EQ(codex["detail"], cli::FOUND_CODEX);

    // The twentieth entry is the one with the extra keys for documentation, sign-in and acp.
    const Json& grok = list[19];
    EXPECT_EQ(keys_of(grok), (std::vector<std::string>{"id", "name", "installed", "installable",
                                                       "authenticated", "authState", "mode", "docsUrl",
                                                       "signInCommand", "acp", "detail"}));
    EXPECT_EQ(grok["name"], "Grok Build");
    // The command is empty but its key is still present, so readers need not test for it.
    EXPECT_EQ(grok["signInCommand"], "");
    EXPECT_EQ(grok["acp"], true);
}

// One of the two tools has a sentence of its own, the other gets the general one.
TEST(ToolList, FoundToolSentences) {
    Machine m;
    m.tool(m.bin, "agy");
    m.tool(m.bin, "qwen");
    EXPECT_EQ(cli::metadata("antigravity")["detail"], cli::FOUND_ANTIGRAVITY);
    EXPECT_EQ(cli::metadata("qwen")["detail"], cli::FOUND_OTHER);
    // An executable named qwen is in PATH here, so it is the capital letter in the id that
    // prevents the match.
    EXPECT_EQ(cli::metadata("Qwen")["installed"], false);  // unknown ids count as not found
}
