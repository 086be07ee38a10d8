// The theme's intake folder for pictures ("theme/assets/design-intake") and the write that
// never replaces an existing file. Stateless; safe from any thread.
#pragma once

#include "studio-core/result.hpp"

#include <filesystem>
#include <string_view>

namespace studio_core::design_assets {

namespace fs = std::filesystem;

inline constexpr std::string_view NOT_REPLACING =
    "تعذّر حفظ الملف بدون استبدال الملفات الحالية. / Could not save the asset without replacing existing files.";

// "theme/assets/design-intake" after making sure both folders are real folders (created when
// missing; a link or another kind of file there is refused).
[[nodiscard]] Result<fs::path> intake_dir(const fs::path& project_dir);

// Writes the bytes to a temporary file in `folder`, flushed, then links it to `target`: an
// existing target is never replaced ("NOT_REPLACING").
[[nodiscard]] Result<void> create_exclusive(const fs::path& folder, const fs::path& target, std::string_view bytes);

}  // namespace studio_core::design_assets
