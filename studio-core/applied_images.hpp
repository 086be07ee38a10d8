// Merchant pictures attached to a chat reach the theme at one fixed path each
// ("assets/design-intake/<sha256>.png"), by two roads: placed before a turn that may edit the
// theme, or staged together with an approved edit whose content references them (and removed
// again unless the caller commits after its edit and checkpoint are written). Writes never
// replace an existing file. No locks; per-project ordering is the callers'.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio_core::attachments {

namespace fs = std::filesystem;

inline constexpr std::string_view INVALID_IMAGE_PATH = "Invalid image path";
inline constexpr std::string_view BEFORE_ADDING_IMAGES = "Before adding attached images";
inline constexpr std::size_t MAX_PLACED_IMAGES = 6;
inline constexpr std::size_t MAX_PLACED_IMAGE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARS = 80;

// A chat attachment of the merchant's own (not a reference screenshot).
bool merchant_image(const Json& entry);

// The name a merchant picture is shown under.
std::string attached_name(const Json& entry);

// Copies the merchant pictures of a message into the theme (after a checkpoint, when any is
// new) and gives one placement status per picture.
[[nodiscard]] Result<Json> place_in_theme(const fs::path& project_dir, const Json& visual_references);

class AppliedImages {
public:
    // Copies the pictures that `edits` (objects with "content" and "remove") reference.
    [[nodiscard]] static Result<AppliedImages> stage(const fs::path& project_dir, const Json& edits);

    AppliedImages() = default;
    AppliedImages(AppliedImages&& other) noexcept : added_(std::exchange(other.added_, {})) {}
    AppliedImages& operator=(AppliedImages&& other) noexcept;
    AppliedImages(const AppliedImages&) = delete;
    AppliedImages& operator=(const AppliedImages&) = delete;
    // Removes every copy this stage made that still holds the bytes it wrote.
    ~AppliedImages();

    // Keeps the copies.
    void commit() { added_.clear(); }

private:
    void roll_back();
    std::vector<std::pair<fs::path, std::string>> added_;  // (target, SHA-256 of the bytes)
};

}  // namespace studio_core::attachments
