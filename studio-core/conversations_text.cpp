/*
 * Walks UTF-8 text by code point for the checks, trimming, counting and splitting done on
 * conversation text. The helpers decode through `next`, which moves a byte position forward and
 * yields U+FFFD for a malformed byte, so loops always advance and end even on broken input.
 * Lengths named as characters count code points, while positions and limits named as bytes count
 * bytes. Returned views point into the caller's text and must not outlive it.
 */
#include "studio-core/conversations_text.hpp"

#include "studio-core/ascii.hpp"

namespace studio_core::conversations::text {

// `at` must be below the text's size. For the bytes C3 A9 the lead gives 3, and 3 shifted by six
// bits plus 0x29 is 233, U+00E9, with `at` moved by two.
char32_t next(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++at;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text costs one byte, not the rest, so the bytes after
    // the lead are examined again on their own.
    if (at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char follow = byte(at + i);
        if ((follow & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        value = (value << 6) | (follow & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 would decode to 0, below
    // the two-byte minimum of 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += length;
    return value;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (is_control(next(text, at))) return true;
    }
    return false;
}

// Tells a bad byte from a genuine U+FFFD by how far `next` moved.
bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        char32_t c = next(text, at);
        // A real U+FFFD is three bytes long; the replacement for a bad byte is one.
        if (c == 0xFFFD && at - start == 1) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t at = begin;
        if (!is_space(next(text, at))) break;
        begin = at;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        // `end` moves only past a character that is not a space, so inner spaces stay and trailing
        // ones fall away. Text of spaces alone gives an empty view.
        if (!is_space(next(text, at))) end = at;
    }
    return text.substr(begin, end - begin);
}

namespace {
// One character forward; an ASCII byte is one character and needs no decoding.
void step(std::string_view text, std::size_t& at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
        ++at;
    } else {
        next(text, at);
    }
}
}  // namespace

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII runs are counted by length, and only the character after a run is decoded. `héllo`
        // counts 1, then 1 for the é, then 3, making 5.
        std::size_t run = ascii_end(text, at);
        count += run - at;
        at = run;
        if (at == text.size()) break;
        next(text, at);
        ++count;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) step(text, at);
    return text.substr(0, at);
}

// Finds the longest prefix within `max_bytes` that does not split a character. For `aé` with a
// limit of 2, the é ends at 3, so the result is 1.
std::size_t boundary_within(std::string_view text, std::size_t max_bytes) {
    std::size_t boundary = 0;
    for (std::size_t at = 0; at < text.size();) {
        next(text, at);
        if (at > max_bytes) break;
        boundary = at;
    }
    return boundary;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        // Remembers where the character starts, since `next` has already moved `at` beyond it and
        // a word must end before its space.
        std::size_t here = at;
        bool space = is_space(next(text, at));
        if (space && start != std::string_view::npos) {
            found.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) found.push_back(text.substr(start));
    return found;
}

// Leading and trailing spaces vanish, because a separator is added only between words.
std::string single_spaced(std::string_view text) {
    std::string joined;
    for (std::string_view word : words(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    return joined;
}

}  // namespace studio_core::conversations::text
