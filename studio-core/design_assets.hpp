// The merchant's brand assets (logos, product images, brand guides, fonts): their record in
// ".kiv-studio/brand-assets.json", the recognition of each accepted format by its content,
// guarded reading of a plain regular file, and the read-side status view. Stateless and
// lock-free; callers serialise whole imports and record changes with the project lock.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::design_assets {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 4> ROLES = {"product-images", "logo", "brand-guide",
                                                         "font"};
inline constexpr std::size_t MAX_ASSET_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_RECORD_BYTES = 32 * 1024;
inline constexpr std::size_t MAX_ENTRIES = 32;

inline constexpr std::string_view UNKNOWN_ROLE = "Unknown design asset role";
inline constexpr std::string_view TOO_LARGE =
    "حجم الملف يتجاوز 4 ميجابايت. ارفع نسخة أصغر. / The file exceeds 4 MiB; choose a smaller file.";
inline constexpr std::string_view UNSUPPORTED =
    "الملف غير مدعوم أو تالف. ارفع ملف الخط أو الصورة الأصلي. / The file is unsupported or damaged; choose the original font or image.";
inline constexpr std::string_view UNSAFE_METADATA_DIRECTORY = "Unsafe brand metadata directory";
inline constexpr std::string_view METADATA_DAMAGED = "Brand asset metadata is damaged";
inline constexpr std::string_view UNSAFE_GUIDE_DIRECTORY = "Unsafe private brand guide directory";

// The role text when it is one of the four roles.
[[nodiscard]] Result<std::string> role(std::string_view text);

// True when the bytes are an acceptable file of that (lower-case) extension for that role.
bool supported(std::string_view bytes, std::string_view extension, std::string_view role);

// The whole content of a plain, unshared regular file of at most `limit` bytes that does not
// change while it is read.
[[nodiscard]] Result<std::string> read_regular(const fs::path& path, std::size_t limit);

// The project's brand-asset record, read and validated ({"version":1,"assets":[],"choices":{}}
// when there is none).
[[nodiscard]] Result<Json> metadata(const fs::path& project_dir);

// The entry's "path" when the entry is well formed, else nothing.
std::optional<std::string> entry_path(const Json& entry);

// The status view of every listed asset, re-checked against its file.
[[nodiscard]] Result<Json> status(const fs::path& project_dir, std::string_view project_id);

}  // namespace studio_core::design_assets
