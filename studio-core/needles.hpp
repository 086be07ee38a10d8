// Literal pieces looked for in one pass over a text. A table of first bytes says where a
// comparison is worth making, so a short text costs a few table reads whatever the number of
// pieces, and a long one a single walk instead of one search per piece. Read-only once built:
// safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace studio_core {

class Needles {
public:
    struct Needle {
        std::string_view text;  // not empty; in lower case when folded
        bool folded = false;    // ignores ASCII letter case
    };

    // At most 32 pieces.
    Needles(std::initializer_list<Needle> needles) {
        for (const Needle& needle : needles) add(needle);
    }
    template <std::size_t N>
    Needles(const std::array<std::string_view, N>& needles, bool folded) {
        static_assert(N <= 32);
        for (std::string_view text : needles) add(Needle{text, folded});
    }

    // Bit i is set when piece i stands somewhere in the text.
    std::uint32_t found(std::string_view text) const {
        std::uint32_t seen = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::uint32_t candidates = by_first_[static_cast<unsigned char>(text[at])] & ~seen;
            while (candidates) {
                auto i = static_cast<std::size_t>(__builtin_ctz(candidates));
                candidates &= candidates - 1;
                if (stands_at(text, at, needles_[i])) seen |= std::uint32_t{1} << i;
            }
            if (seen == all_) break;
        }
        return seen;
    }

    bool any(std::string_view text) const {
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::uint32_t candidates = by_first_[static_cast<unsigned char>(text[at])];
            while (candidates) {
                auto i = static_cast<std::size_t>(__builtin_ctz(candidates));
                candidates &= candidates - 1;
                if (stands_at(text, at, needles_[i])) return true;
            }
        }
        return false;
    }

private:
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    void add(const Needle& needle) {
        std::size_t i = count_++;
        needles_[i] = needle;
        all_ |= std::uint32_t{1} << i;
        auto first = static_cast<unsigned char>(needle.text[0]);
        by_first_[first] |= std::uint32_t{1} << i;
        if (needle.folded && first >= 'a' && first <= 'z') by_first_[first - 'a' + 'A'] |= std::uint32_t{1} << i;
    }

    static bool stands_at(std::string_view text, std::size_t at, const Needle& needle) {
        if (needle.text.size() > text.size() - at) return false;
        for (std::size_t k = 1; k < needle.text.size(); ++k) {
            char c = needle.folded ? lower(text[at + k]) : text[at + k];
            if (c != needle.text[k]) return false;
        }
        return true;
    }

    std::array<Needle, 32> needles_{};
    std::array<std::uint32_t, 256> by_first_{};  // bit i: piece i may begin with this byte
    std::uint32_t all_ = 0;
    std::size_t count_ = 0;
};

}  // namespace studio_core
