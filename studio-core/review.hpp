// Review of proposed theme edits by the local engine, shared by the source review of a turn,
// the approvals and the edit check while the merchant types: the batch is bounded, checked
// with one retry, and an engine failure becomes a short failure code. Safe from any thread.
// The operation itself is Studio::review_edits_checked.
#pragma once

#include <cstddef>
#include <string_view>

namespace studio_core::review {

inline constexpr std::size_t MAX_EDITS = 64;
inline constexpr std::size_t MAX_BATCH_BYTES = 6291456;

inline constexpr std::string_view NO_TEXT_EDITS = "no_text_edits";
inline constexpr std::string_view TOO_LARGE = "too_large";
inline constexpr std::string_view PROJECT = "project";

}  // namespace studio_core::review

namespace studio_core::harness {

// The failure code of an engine error text ("timeout", "module_missing", ...).
std::string_view engine_failure(std::string_view error);

}  // namespace studio_core::harness
