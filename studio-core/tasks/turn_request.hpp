// The short title of a task's latest merchant request, which checkpoints and cards carry as
// their note. A pure function over a copy of the task; safe from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace studio_core::tasks {

inline constexpr std::size_t TURN_REQUEST_CHARS = 80;

// The first non-blank line of the newest user message of kind "message" (or without a kind),
// trimmed and cut to 80 characters followed by "…"; nothing when there is none.
std::optional<std::string> turn_request(const Json& task);

}  // namespace studio_core::tasks
