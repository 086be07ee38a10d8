// Regular expressions of the quality reports: each is compiled once per process, on first use
// (hold a `Pattern` in a function-local static), JIT-compiled with Unicode semantics, and then
// shared read-only by every thread. Matching runs under a match limit, so no input can make a
// match run away.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

// One match of a pattern: the whole match is group 0.
class Match {
public:
    Match(std::string_view subject, const std::size_t* ovector, int groups)
        : subject_(subject), ovector_(ovector), groups_(groups) {}
    // The text of a capture group, or nothing when the group did not take part.
    std::optional<std::string_view> group(int index) const;
    std::string_view text() const { return *group(0); }
    // Where the match begins in the subject, in bytes.
    std::size_t start() const { return ovector_[0]; }
    std::string_view subject() const { return subject_; }

private:
    std::string_view subject_;
    const std::size_t* ovector_;  // start and end offset of each group
    int groups_;
};

// How a pattern reads its subject. `unicode`: UTF-8, with Unicode word boundaries, white
// space, digits and case folding (a subject that is not valid UTF-8 never matches). `ascii`:
// byte by byte, with the ASCII meaning of those classes; on ASCII text both readings agree,
// and the byte reading is several times faster.
enum class Subject { unicode, ascii };

// Whether a subject's UTF-8 is checked before a Unicode pattern reads it. `verify`: an invalid
// subject never matches. `trusted`: no check, for text this module made itself (the output of
// `bounded` and of the rules after it is always valid UTF-8); checking costs as much as a
// simple search, once for every pattern.
enum class Utf { verify, trusted };

// Whether a subject is the whole text or only its beginning. `beginning`: a replacement fails
// (gives nothing) when a match there could change with more text after the subject, so that
// its result is known to begin the replacement of any longer text with the same beginning.
enum class Ending { whole, beginning };

class Pattern {
public:
    // A pattern that does not compile is a programming error and stops the process with
    // `failure`. `ending` Ending::beginning: the pattern also replaces over beginnings of texts
    // and is compiled for that too (otherwise such a replacement runs uncompiled, only slower).
    explicit Pattern(std::string_view text, std::string_view failure = "owned scrub pattern",
                     Subject subject = Subject::unicode, Ending ending = Ending::whole);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // True when the pattern matches anywhere in the subject (anchors make it a whole-text
    // test). A match that runs out of its limit counts as no match.
    bool matches(std::string_view subject, Utf utf = Utf::verify) const;

    // Every non-overlapping match, left to right, replaced by what `replacement` appends to
    // the output. A match that `accept` refuses is no match: the search goes on from the
    // character after its start. Nothing when matching failed (the match limit was reached).
    using Replacer = std::function<void(const Match&, std::string& out)>;
    using Accept = std::function<bool(const Match&)>;
    std::optional<std::string> replace(std::string_view subject, const Replacer& replacement,
                                       Utf utf = Utf::verify, const Accept& accept = {},
                                       Ending ending = Ending::whole) const;
    // The same with a fixed replacement text in which "$1".."$9" stand for capture groups.
    std::optional<std::string> replace(std::string_view subject, std::string_view replacement,
                                       Utf utf = Utf::verify, const Accept& accept = {},
                                       Ending ending = Ending::whole) const;

private:
    struct Compiled;
    Compiled* compiled_ = nullptr;
};

// The whole-text test of the quality module: `text` against a pattern compiled once into the
// caller's static slot. Use as `static const Pattern slot(...); matches(slot, value)`.
inline bool matches(const Pattern& slot, std::string_view text) { return slot.matches(text); }

}  // namespace studio_core::quality_reports
