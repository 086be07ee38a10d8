// Command router texts and the pieces of its input checking that tests and other routes share.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace studio_core::router {

// first: served at once; late: after the landing guard (edit check, knowledge search);
// late_then_last: a late pre-step, then the project command router; last: under the project
// lock.
enum class Stage { first, late, late_then_last, last };

inline constexpr std::string_view INVALID_REFRESH = "Invalid refresh option";
inline constexpr std::string_view INVALID_RETRY = "Invalid sign-in retry option";
inline constexpr std::string_view INVALID_QUALITY = "Invalid quality request";
inline constexpr std::string_view INVALID_VOICE_PLAYBACK = "Invalid voice sample playback input";
inline constexpr std::string_view INVALID_GUIDANCE = "Invalid guidance";
inline constexpr std::string_view INVALID_ATTACHMENT = "Invalid attachment";
inline constexpr std::string_view SIGNS_OUT_ITSELF = "This tool signs out in its own app";

inline constexpr std::size_t MAX_ATTACHMENT_BASE64 = 12582912;

// The stage of a routed name; nothing for names that go to the project command router.
std::optional<Stage> stage_of(std::string_view name);

// RFC 4648 standard alphabet with the "=" padding required.
bool standard_base64(std::string_view text);

}  // namespace studio_core::router
