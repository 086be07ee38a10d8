// Agent tool installer: the private package-manager set-up under the data folder's "tools".
// Safe to call from any thread.
#pragma once

#include <filesystem>

namespace studio_core::tool_install {

// Registers the Node runtime, with `<data folder>/tools`, as the installer's runtime.
void register_runtime(const std::filesystem::path& node, const std::filesystem::path& data_dir);

}  // namespace studio_core::tool_install
