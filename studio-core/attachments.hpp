// Chat attachments of a project: pictures the merchant attached to a chat, kept as PNG files
// in ".kiv-studio/attachments", which proposed theme files may reference by their fixed theme
// path "assets/design-intake/<sha256>.png". No locks; per-project ordering is the callers'.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace studio_core::attachments {

namespace fs = std::filesystem;

inline constexpr std::string_view ATTACHMENT_CHANGED = "A referenced attachment changed on disk";
inline constexpr std::size_t MAX_STAGED_IMAGE_BYTES = 3 * 1024 * 1024;
inline constexpr std::size_t MAX_SEARCHED_ENTRIES = 1000;

// Theme path -> PNG bytes of every attached picture that the edits reference and the theme
// lacks. An edit is an object whose "content" text is searched unless "remove" is true.
[[nodiscard]] Result<std::map<std::string, std::string>> referenced_images(const fs::path& project_dir,
                                                                           const Json& edits);

// The theme path of a picture: "assets/design-intake/" + digest + ".png".
std::string theme_path(std::string_view digest);

}  // namespace studio_core::attachments
