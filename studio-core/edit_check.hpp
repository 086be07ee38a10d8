// Two small command bodies of the router: the edit check, which reviews one file's new content
// while the merchant types it, and the discard of a set of alternative design variants.
// Neither takes a router lock; the discard takes the project lock itself around its rewrite
// of the approvals file. Safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core {
class Studio;
}

namespace studio_core::commands {

inline constexpr std::size_t MAX_CHECKED_CONTENT = 1048576;

inline constexpr std::string_view INVALID_CONTENT = "Invalid content";
inline constexpr std::string_view TOO_LARGE_TO_CHECK =
    "الملف أكبر من أن يُفحص أثناء الكتابة. / The file is too large to check while typing.";
inline constexpr std::string_view CHECK_FAILED_BEFORE =
    "ما قدرنا نفحص التعديل الحين. / The edit could not be checked now (";
inline constexpr std::string_view CHECK_FAILED_AFTER = ").";
inline constexpr std::string_view INVALID_DESIGN_VARIANT = "Invalid design variant";

inline constexpr std::string_view DESIGN_VARIANTS_FOLDER = "design-variants";

// "ما قدرنا نفحص التعديل الحين. / The edit could not be checked now (<code>)."
std::string check_failed(std::string_view code);

// {path, introduced, resolved, passed, unverified}; changes nothing.
[[nodiscard]] Result<Json> edit_check(Studio& studio, const Json& input);

// Removes the set's working folder and expires its pending approvals; {discarded}.
[[nodiscard]] Result<Json> design_variant_discard(Studio& studio, const Json& input);

}  // namespace studio_core::commands
