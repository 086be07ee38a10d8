// Theme files that recent approved agent edits wrote and that still hold exactly what the
// approval left, carried into the next turn as context. Pure functions over a copy of the
// task; they read theme files on the calling thread and take no lock.
#pragma once

#include "studio-core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::tasks {

inline constexpr std::size_t MAX_RECENT_PATHS = 12;
inline constexpr std::size_t MAX_RECENT_PATH_BYTES = 160;
inline constexpr std::uintmax_t MAX_RECENT_FILE_BYTES = 98304;
inline constexpr std::uintmax_t MAX_RECENT_CATALOGUE_BYTES = 196608;

// True when the path names a text file that may be sent as context.
bool context_text(std::string_view rel);

// True for a translation catalogue "locale/…/LC_MESSAGES/messages.po".
bool translation_path(std::string_view rel);

// The text when the value is 64 hexadecimal digits (either case).
std::optional<std::string> valid_hash(const Json& value);

// At most 12 paths of approved agent edits of the task whose files still hash to "afterHash".
std::vector<std::string> recent_approved_paths(const std::filesystem::path& theme,
                                               std::string_view project_id, const Json& task);

}  // namespace studio_core::tasks
