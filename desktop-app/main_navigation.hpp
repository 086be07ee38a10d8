// What keeps the window "main" inside the application's own origin, and the command that
// opens an agent tool's setup page in the user's browser. Stateless; safe from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_studio::main_navigation {

inline constexpr std::string_view SETUP_GUIDE_REFUSED = "Only Studio can open a tool setup guide";
inline constexpr std::string_view BROWSER_FAILED = "Could not open the browser";

// The desktop's opener of addresses in the user's browser.
inline constexpr std::string_view OPENER = "/usr/bin/xdg-open";

// The setup pages (settings of the build).
inline constexpr std::string_view CODEX_SETUP_PAGE = "https://platform.openai.com/docs/codex/cli";
inline constexpr std::string_view CLAUDE_SETUP_PAGE =
    "https://code.claude.com/docs/en/setup#install-claude-code";
inline constexpr std::string_view ANTIGRAVITY_SETUP_PAGE =
    "https://antigravity.google/docs/install?tab=cli";
inline constexpr std::string_view GEMINI_SETUP_PAGE =
    "https://developers.google.com/gemini-code-assist/docs/deprecations/code-assist-individuals";

enum class SetupTool { codex, claude, antigravity, gemini };

// True only for addresses of the interface's own origin: our scheme, host "localhost", no
// port and no user information. Path, query and fragment are free.
bool allowed(std::string_view uri);

std::string_view setup_page(SetupTool tool);

// Reads the input {"tool": one of "codex", "claude", "antigravity", "gemini"} and nothing
// else; the error is the framework's argument error for `command`.
[[nodiscard]] studio_core::Result<SetupTool> read_tool_setup_input(std::string_view command,
                                                                   const studio_core::Json& input);

// Opens the tool's setup page with the opener program (no shell) and reaps it in the
// background.
[[nodiscard]] studio_core::Result<void> tool_setup_guide(
    std::string_view webview, SetupTool tool,
    const std::filesystem::path& opener = std::filesystem::path(OPENER));

// The environment of a desktop helper such as the opener: the usual allow-list plus what a
// desktop program needs to reach the session.
std::vector<std::string> desktop_env();

}  // namespace kiv_studio::main_navigation
