// Small UTF-8 text helpers of the quality reports: decoding that never fails (an invalid
// sequence reads as U+FFFD), Unicode white space, trimming and counting characters. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the character at `at` and advances `at` past it (at least one byte).
char32_t decode_utf8(std::string_view text, std::size_t& at);
void append_utf8(std::string& out, char32_t cp);

bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);

// Number of characters (Unicode scalar values) of valid UTF-8 text.
std::size_t count_characters(std::string_view text);

}  // namespace studio_core::quality_reports
