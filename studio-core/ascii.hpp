// Finding the end of an ASCII run eight bytes at a time. Most text the studio scans (file
// names, messages, frames) is ASCII, where one byte is one character and nothing needs decoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace studio_core {

// The position of the first byte at or after `from` that is not ASCII, or the text's size.
inline std::size_t ascii_end(std::string_view text, std::size_t from = 0) {
    std::size_t at = from;
    std::uint64_t word;
    while (at + 8 <= text.size()) {
        std::memcpy(&word, text.data() + at, 8);
        if (word & 0x8080808080808080u) break;
        at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

// The position of the first byte at or after `from` that is not printable ASCII (0x20 to 0x7E),
// or the text's size.
inline std::size_t printable_end(std::string_view text, std::size_t from = 0) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH = 0x8080808080808080u;
    std::size_t at = from;
    std::uint64_t word;
    while (at + 8 <= text.size()) {
        std::memcpy(&word, text.data() + at, 8);
        // A byte below 0x20, or above 0x7E (adding 1 sets its high bit), or with the high bit set.
        std::uint64_t below = (word - ONES * 0x20) & ~word;
        std::uint64_t above = (word + ONES * 0x01) | word;
        if ((below | above) & HIGH) break;
        at += 8;
    }
    while (at < text.size() && text[at] >= 0x20 && text[at] < 0x7F) ++at;
    return at;
}

}  // namespace studio_core
