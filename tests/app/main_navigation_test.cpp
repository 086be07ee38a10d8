#include "desktop-app/main_navigation.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace nav = kiv_studio::main_navigation;
using studio_core::Json;
namespace fs = std::filesystem;

TEST(MainNavigation, OnlyTheInterfaceOriginIsAllowed) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        {"kiv-studio://localhost/index.html", true},
        {"kiv-studio://localhost/", true},
        {"kiv-studio://localhost/settings?tab=a#b", true},
        {"kiv-studio://localhost/__kiv_preview__/x.html", true},
        {"kiv-studio://localhost:8080/index.html", false},
        {"kiv-studio://localhost:/index.html", true},  // an empty port names no port
        {"kiv-studio://user@localhost/index.html", false},
        {"kiv-studio://user:pass@localhost/index.html", false},
        {"kiv-studio://:pass@localhost/index.html", false},
        {"kiv-studio://example.com/index.html", false},
        {"kiv-studio://localhost.example.com/", false},
        {"kiv-studio:///index.html", false},
        {"https://localhost/index.html", false},
        {"https://example.com/", false},
        {"http://127.0.0.1:5173/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>x</p>", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"kiv-studi://localhost/", false},
        {"", false},
        {"not a uri", false},
    };
    for (const Case& c : cases) EXPECT_EQ(nav::allowed(c.uri), c.allowed) << c.uri;
}

TEST(ToolSetupGuide, InputIsOneKnownToolAndNothingElse) {
    struct Case {
        Json input;
        std::optional<nav::SetupTool> tool;
        std::string error;
    };
    const std::string prefix = "invalid args `input` for command `tool_setup_guide`: ";
    const Case cases[] = {
        {Json{{"tool", "codex"}}, nav::SetupTool::codex, ""},
        {Json{{"tool", "claude"}}, nav::SetupTool::claude, ""},
        {Json{{"tool", "antigravity"}}, nav::SetupTool::antigravity, ""},
        {Json{{"tool", "gemini"}}, nav::SetupTool::gemini, ""},
        {Json{{"tool", "Gemini"}}, std::nullopt,
         prefix + "unknown variant `Gemini`, expected one of `codex`, `claude`, `antigravity`, `gemini`"},
        {Json::object(), std::nullopt, prefix + "missing field `tool`"},
        {Json{{"tool", "codex"}, {"x", 1}}, std::nullopt, prefix + "unknown field `x`, expected `tool`"},
        {Json{{"tool", 1}}, std::nullopt, prefix + "invalid type: expected enum SetupTool"},
        {Json(nullptr), std::nullopt, prefix + "invalid type: expected struct ToolSetupInput"},
    };
    for (const Case& c : cases) {
        auto tool = nav::read_tool_setup_input("tool_setup_guide", c.input);
        if (c.tool) {
            ASSERT_TRUE(tool.ok()) << tool.error();
            EXPECT_EQ(*tool, *c.tool);
        } else {
            ASSERT_FALSE(tool.ok()) << c.input.dump();
            EXPECT_EQ(tool.error(), c.error);
        }
    }
}

TEST(ToolSetupGuide, OpensThePageWithTheOpenerAndRefusesOtherWebViews) {
    test_support::TempDir dir;
    fs::path record = dir / "args";
    fs::path opener = dir / "opener";
    test_support::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\n");
    ::chmod(opener.c_str(), 0755);

    EXPECT_EQ(nav::tool_setup_guide("preview", nav::SetupTool::gemini, opener).error(),
              nav::SETUP_GUIDE_REFUSED);
    EXPECT_FALSE(fs::exists(record));

    ASSERT_TRUE(nav::tool_setup_guide("main", nav::SetupTool::gemini, opener).ok());
    // The opener runs in the background; wait for what it wrote.
    for (int i = 0; i < 500 && test_support::read_file(record).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test_support::read_file(record),
              "1\nhttps://developers.google.com/gemini-code-assist/docs/deprecations/code-assist-individuals\n");

    EXPECT_EQ(nav::tool_setup_guide("main", nav::SetupTool::codex, dir / "missing").error(),
              nav::BROWSER_FAILED);
}

TEST(ToolSetupGuide, EachToolHasItsPage) {
    EXPECT_TRUE(nav::setup_page(nav::SetupTool::codex).ends_with("/docs/codex/cli"));
    EXPECT_TRUE(nav::setup_page(nav::SetupTool::claude).ends_with("/docs/en/setup#install-claude-code"));
    EXPECT_TRUE(nav::setup_page(nav::SetupTool::antigravity).ends_with("/docs/install?tab=cli"));
    EXPECT_TRUE(nav::setup_page(nav::SetupTool::gemini)
                    .ends_with("/gemini-code-assist/docs/deprecations/code-assist-individuals"));
}
