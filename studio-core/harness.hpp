// The engine's review of proposed edits as the approvals and the panels use it, and the one
// readable line that explains a refused review. Review runs are Studio operations (declared in
// studio.hpp); the helpers here are pure functions, safe from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core::harness {

// Failure codes of a review that could not be made.
inline constexpr std::string_view NO_TEXT_EDITS = "no_text_edits";
inline constexpr std::string_view TOO_LARGE = "too_large";
inline constexpr std::string_view PROJECT = "project";

inline constexpr std::size_t MAX_REVIEW_EDITS = 64;
inline constexpr std::size_t MAX_REVIEW_BYTES = 6291456;
inline constexpr std::size_t MAX_ISSUE_TEXT = 160;
inline constexpr std::size_t MAX_ISSUE_MESSAGE_CHARS = 240;

// The failure code of an engine error text (a static text).
std::string_view engine_failure(std::string_view error);

// `message`, followed by a line feed and one line on the review's first blocking issue when
// that issue is safe to show; `message` alone otherwise.
std::string approval_review_error(const Json& review, std::string_view message);

}  // namespace studio_core::harness
