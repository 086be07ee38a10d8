/*
 * Picks a helper from the argument list, then hands control to that helper's entry point, whose
 * return value becomes the result; the second step needs a mode that the first one found.
 */
#include "desktop-app/helper_mode.hpp"

#include "studio-core/studio.hpp"

#include <array>
#include <utility>

namespace kiv_studio::helper_mode {

std::optional<Mode> scan(int argc, const char* const* argv) {
    static constexpr std::array<std::pair<std::string_view, Mode>, 3> order = {{
        {CODEX_HOST_FLAG, Mode::codex_host},
        {DESIGN_TOOLS_FLAG, Mode::design_tools},
        {TOOL_WORKER_FLAG, Mode::tool_worker},
    }};
    // Flags form the outer loop, so precedence beats position: with the tool-worker flag at 1 and
    // the codex-host flag at 2, codex_host is returned.
    for (auto [flag, mode] : order) {
        for (int i = 0; i < argc; ++i) {
            if (argv[i] && std::string_view(argv[i]) == flag) return mode;
        }
    }
    return std::nullopt;
}

std::int32_t run(Mode mode) {
    switch (mode) {
        case Mode::codex_host: return studio_core::codex_host();
        case Mode::design_tools: return studio_core::design_tools_worker();
        case Mode::tool_worker: return studio_core::tool_worker();
    }
    return 1;
}

}  // namespace kiv_studio::helper_mode
