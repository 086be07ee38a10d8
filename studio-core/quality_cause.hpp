// Failure cause classification: a failure's own text never enters an event; these reduce it
// to a short cause slug and to the application code it begins with. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

inline constexpr std::string_view UNCLASSIFIED = "unclassified";

// The class of a failure text: lower-case ASCII letters, digits and "-", at most 21 bytes.
std::string local_cause(std::string_view text);

// The application code (2 to 8 capitals, "-E", 1 to 3 digits) standing first in the text.
std::optional<std::string> app_code_of(std::string_view text);

}  // namespace studio_core::quality_reports
