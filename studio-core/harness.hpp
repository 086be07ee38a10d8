// The one readable line that explains why a review refused edits, appended to the message of
// the approval or panel that asked for the review. A pure function, safe from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core::harness {

inline constexpr std::size_t MAX_ISSUE_TEXT = 160;
inline constexpr std::size_t MAX_ISSUE_MESSAGE_CHARS = 240;

// `message`, followed by a line feed and one line on the review's first blocking issue when
// that issue is safe to show; `message` alone otherwise.
std::string approval_review_error(const Json& review, std::string_view message);

}  // namespace studio_core::harness
