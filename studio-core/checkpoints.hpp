// Content checkpoints of a project's theme: a manifest of SHA-256 digests
// (".kiv-studio/checkpoints/manifests/<id>.json") bound to a commit of the checkpoint object
// store that holds the bytes. The manifest is what makes a checkpoint exist.
// Safe from any thread and takes no lock of its own: a file is read once, and those very
// bytes are both digested and stored, so a recorded checkpoint always restores byte for byte;
// a file that changes while it is read is read again, or the recording fails.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::files {

namespace fs = std::filesystem;

inline constexpr std::string_view FILE_EXCEEDS_CHECKPOINT_LIMIT = "File exceeds checkpoint limit";
inline constexpr std::string_view THEME_EXCEEDS_CHECKPOINT_LIMIT =
    "Theme exceeds checkpoint size limit";
inline constexpr std::uint64_t MAX_CHECKPOINT_FILE_BYTES = 16777216;
inline constexpr std::uint64_t MAX_CHECKPOINT_THEME_BYTES = 209715200;
inline constexpr std::string_view CHECKPOINT_BACKEND = "git";

// Where the manifest of a checkpoint lives.
fs::path checkpoint_manifest_path(const fs::path& project_dir, std::string_view id);

// Records a checkpoint of the project's "theme" folder. The note is stored trimmed when it is
// not blank; `undo_to` is stored whenever given; `extra` (an object) is appended field by
// field, a field of an existing name replacing that field's value in its place. Gives the
// manifest record exactly as written.
[[nodiscard]] Result<Json> checkpoint_with(const fs::path& project_dir, std::string_view message,
                                           const std::optional<std::string>& note,
                                           const std::optional<std::string>& undo_to,
                                           const Json& extra = Json::object());

// Drops the read cache this process keeps for the project, for when its local data is removed
// or replaced as a whole; the next recording falls back to the cache file or reads every file.
void forget_read_cache(const fs::path& project_dir);

// A checkpoint whose manifest ends with `step`, the description of the change it precedes.
[[nodiscard]] Result<Json> checkpoint_step(const fs::path& project_dir, std::string_view message,
                                           const std::optional<std::string>& note,
                                           const Json& step);

}  // namespace studio_core::files
