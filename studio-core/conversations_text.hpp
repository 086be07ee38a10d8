// Small UTF-8 text helpers shared by the conversation store, its message tree and the project
// memory: Unicode white space, character counts and cuts at character boundaries. Invalid
// sequences count as one replacement character per byte, never as an error. Pure functions,
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::conversations::text {

// Decodes the character at `at` and moves `at` past it (one byte for an invalid sequence,
// which reads as U+FFFD).
char32_t next(std::string_view text, std::size_t& at);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Code points below U+0020 or from U+007F to U+009F.
bool is_control(char32_t c);
bool has_control(std::string_view text);

bool valid_utf8(std::string_view text);

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);

// Number of characters (Unicode scalar values).
std::size_t chars(std::string_view text);

// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

// The largest character boundary that is not beyond `max_bytes`.
std::size_t boundary_within(std::string_view text, std::size_t max_bytes);

// The words between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// The words joined by single spaces (leading and trailing white space gone).
std::string single_spaced(std::string_view text);

}  // namespace studio_core::conversations::text
