// Helper-mode dispatch: the one executable runs as a helper process when one of three flags
// stands anywhere in its argument list (position 0 included), matched as a whole argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv_studio::helper_mode {

enum class Mode { codex_host, design_tools, tool_worker };

inline constexpr std::string_view CODEX_HOST_FLAG = "--kiv-studio-codex-host";
inline constexpr std::string_view DESIGN_TOOLS_FLAG = "--kiv-studio-design-tools";
inline constexpr std::string_view TOOL_WORKER_FLAG = "--kiv-studio-tool-worker";

// The helper to run, in order of precedence: codex host, design tools, tool worker.
std::optional<Mode> scan(int argc, const char* const* argv);

// Runs the helper's entry point and returns its exit code.
std::int32_t run(Mode mode);

}  // namespace kiv_studio::helper_mode
