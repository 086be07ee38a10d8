// Finding the executable of an agent tool: the copy the merchant installed on this computer,
// searched on PATH and in the usual install folders. A found executable is returned in
// canonical form. Nothing here starts a tool. Safe to call from any thread.
#pragma once

#include "studio-core/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace studio_core::cli_tools {

inline constexpr std::string_view UNSUPPORTED_TOOL = "Unsupported installed tool";

// The built-in tools, in the order in which tools are listed.
inline constexpr std::array<std::string_view, 4> BUILT_IN_TOOLS = {"claude", "codex", "gemini",
                                                                   "antigravity"};

// A built-in tool or an Agent Client Protocol provider id; else "Unsupported installed tool".
[[nodiscard]] Result<void> valid_tool(std::string_view id);

// The tool's executable, none when it is not found, or "Unsupported installed tool".
[[nodiscard]] Result<std::optional<std::filesystem::path>> discover(std::string_view id);

// The merchant's own installation of the tool, or none.
std::optional<std::filesystem::path> user_build(std::string_view id);

// Whether the path may serve as a standalone executable location: absolute, and not inside an
// application bundle or one of the folders where other products keep private copies.
bool standalone_path(const std::filesystem::path& path);

}  // namespace studio_core::cli_tools
