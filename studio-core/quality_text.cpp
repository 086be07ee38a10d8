/*
 * Turns UTF-8 bytes into code points and back, with trimming and counting for text that may hold
 * broken bytes. Both trim functions walk the text through decode_utf8, so a bad byte reads as
 * U+FFFD, which is not white space, and trimming stops there. Trimmed results are views into the
 * caller's text and must not outlive it.
 */
#include "studio-core/quality_text.hpp"

namespace studio_core::quality_reports {

// `at` must be below text.size(), because the lead byte is read unchecked. A bad sequence uses up
// one byte, so decoding resumes right after it: C3 41 gives U+FFFD, then 'A'.
char32_t decode_utf8(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++at;
        return REPLACEMENT_CHARACTER;
    }
    if (at + length > text.size()) {
        ++at;
        return REPLACEMENT_CHARACTER;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return REPLACEMENT_CHARACTER;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++at;
        return REPLACEMENT_CHARACTER;
    }
    at += length;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_space_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (!is_unicode_space(decode_utf8(text, next))) break;
        at = next;
    }
    return text.substr(at);
}

std::string_view trim_space(std::string_view text) {
    text = trim_space_start(text);
    // Walk forward, remembering where the last non-space character ended.
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // The call has already moved `at` past the character when `end` takes it. For "a b " `end`
        // goes 1, 1, 3, 3, so the inner space stays and the last one is cut.
        if (!is_unicode_space(decode_utf8(text, at))) end = at;
    }
    return text.substr(0, end);
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 is one character. No
// decoding takes place, hence the need for valid input.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace studio_core::quality_reports
