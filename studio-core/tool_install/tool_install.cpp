/*
 * Holds one process-wide pair of paths, the Node runtime and the tools folder, behind a lock.
 */
#include "studio-core/tool_install/tool_install.hpp"

#include "studio-core/guarded.hpp"

#include <optional>
#include <utility>

namespace studio_core::tool_install {

namespace {
using Runtime = std::pair<std::filesystem::path, std::filesystem::path>;
Guarded<std::optional<Runtime>>& runtime() {
    static Guarded<std::optional<Runtime>> slot;
    return slot;
}
}  // namespace

void register_runtime(const std::filesystem::path& node, const std::filesystem::path& data_dir) {
    // A second registration replaces the pair as a whole, and the folder path is only composed
    // here, not created.
    runtime().lock()->emplace(node, data_dir / "tools");
}

}  // namespace studio_core::tool_install
