// Secret detection: does a text look as if it holds a credential? Only the shape of the text is
// judged. Patterns are built on first need, once per process, and shared read-only by all
// threads; match data is per call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "studio-core/files.hpp"
#include "studio-core/ascii.hpp"
#include "studio-core/needles.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace studio_core::files {

namespace {

// ---- UTF-8 ------------------------------------------------------------------------------

// Length of the well-formed sequence starting at `at`, or 0 when it is ill-formed; then
// `subpart` is the length of the maximal ill-formed subpart there (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& subpart) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    subpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return 0;
        unsigned char next = byte(at + i);
        bool fits = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
        if (!fits) return 0;
        subpart = i + 1;
    }
    return length;
}

// ---- Patterns ---------------------------------------------------------------------------

// One authored pattern, JIT-compiled when the platform allows (the interpreter serves
// otherwise), matched with bounded effort.
class Pattern {
public:
    explicit Pattern(std::string_view text) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                              PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
        context_ = pcre2_match_context_create(nullptr);
        if (!code_ || !context_) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(PATTERN_MUST_COMPILE.size()),
                         PATTERN_MUST_COMPILE.data());
            std::abort();
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        pcre2_set_match_limit(context_, MATCH_LIMIT);
        pcre2_set_depth_limit(context_, DEPTH_LIMIT);
    }
    ~Pattern() {
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    enum class Outcome { found, none, limit };

    // Whether the pattern matches anywhere.
    Outcome any(std::string_view text) const {
        Match match(code_, 1);
        return match.next(text, 0, context_) ? Outcome::found : match.outcome();
    }

    // Goes through the matches from left to right; `counts(text of group 0 or 1)` decides
    // whether a match is a secret. The first match that counts ends the scan.
    template <class Counts>
    Outcome first_counting(std::string_view text, int group, Counts&& counts) const {
        Match match(code_, 0);
        std::size_t from = 0;
        while (match.next(text, from, context_)) {
            if (counts(match.group(text, group))) return Outcome::found;
            std::size_t end = match.end();
            if (end <= from) return Outcome::none;  // an empty match cannot occur; never loop
            from = end;
        }
        return match.outcome();
    }

private:
    // Generous for any real text; a subject that needs more is not scanned further.
    static constexpr uint32_t MATCH_LIMIT = 10'000'000;
    static constexpr uint32_t DEPTH_LIMIT = 10'000;

    class Match {
    public:
        Match(const pcre2_code* code, uint32_t pairs)
            : code_(code),
              data_(pairs ? pcre2_match_data_create(pairs, nullptr)
                          : pcre2_match_data_create_from_pattern(code, nullptr)) {
            if (!data_) std::abort();
        }
        ~Match() { pcre2_match_data_free(data_); }
        Match(const Match&) = delete;
        Match& operator=(const Match&) = delete;

        // The caller has checked the text is UTF-8, so the engine does not check it on every
        // call of the scan again.
        bool next(std::string_view text, std::size_t from, pcre2_match_context* context) {
            rc_ = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                              PCRE2_NO_UTF_CHECK, data_, context);
            return rc_ > 0;
        }
        Outcome outcome() const {
            return rc_ == PCRE2_ERROR_NOMATCH ? Outcome::none : Outcome::limit;
        }
        std::size_t end() const { return pcre2_get_ovector_pointer(data_)[1]; }
        std::string_view group(std::string_view text, int index) const {
            if (index >= rc_) return {};
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            PCRE2_SIZE begin = ovector[2 * index], stop = ovector[2 * index + 1];
            if (begin == PCRE2_UNSET) return {};
            return text.substr(begin, stop - begin);
        }

    private:
        const pcre2_code* code_;
        pcre2_match_data* data_;
        int rc_ = PCRE2_ERROR_NOMATCH;
    };

    pcre2_code* code_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

bool has_ascii(std::string_view text, char low, char high) {
    for (char c : text) {
        if (c >= low && c <= high) return true;
    }
    return false;
}

// A scan the engine had to give up counts as a secret: a text too tangled to scan is not let
// through unscanned.
bool secret(Pattern::Outcome outcome) { return outcome != Pattern::Outcome::none; }

}  // namespace

bool detail::utf8_valid(std::string_view bytes) {
    std::size_t subpart = 0;
    for (std::size_t at = ascii_end(bytes); at < bytes.size(); at = ascii_end(bytes, at)) {
        std::size_t length = sequence_at(bytes, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t subpart = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = sequence_at(bytes, at, subpart);
        if (length == 0) {
            out += "\uFFFD";
            at += subpart;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

// Literal pieces that every match of a pattern holds: a text without them cannot match, so the
// pattern is not run on it. Most texts hold none, and one walk finds them all. No character
// outside ASCII matches the letters of "bearer" when case is ignored, so the folded piece holds
// for every match of that pattern's word.
enum Piece : std::uint32_t {
    KEY_PIECE = 1u << 0,
    TOKEN_PIECES = 0x7fu << 1,  // bits 1 to 7
    SK_PIECE = 1u << 8,
    BEARER_PIECE = 1u << 9,
    SIGN_PIECES = 3u << 10,
    QUOTE_PIECES = 3u << 12,
};

std::uint32_t pieces_in(std::string_view text) {
    static const Needles PIECES{{"-----BEGIN "},
                                {"gh"}, {"github_pat_"}, {"AKIA"}, {"AIza"}, {"sk_"}, {"rk_"}, {"xox"},
                                {"sk-"},
                                {"bearer", true},
                                {":"}, {"="},
                                {"\""}, {"'"}};
    return PIECES.found(text);
}

bool has_secret(std::string_view text) {
    if (!detail::utf8_valid(text)) return has_secret(utf8_lossy(text));
    const std::uint32_t pieces = pieces_in(text);

    // Each pattern is built the first time a scan reaches its step, and never again.
    static const Pattern KEY(
        R"(-----BEGIN (?:(?:RSA|EC|OPENSSH|DSA|ENCRYPTED) )?PRIVATE KEY-----)");
    if ((pieces & KEY_PIECE) && secret(KEY.any(text))) return true;

    static const Pattern TOKEN(
        R"(\b(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})"
        R"(|github_pat_[A-Za-z0-9_]{20,})"
        R"(|AKIA[A-Z0-9]{16})"
        R"(|AIza[A-Za-z0-9_-]{26,})"
        R"(|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})"
        R"(|xox[abposr]-[A-Za-z0-9-]{10,})\b)");
    if ((pieces & TOKEN_PIECES) && secret(TOKEN.any(text))) {
        return true;
    }

    static const Pattern SK(R"(\bsk-[A-Za-z0-9_-]{16,}\b)");
    if ((pieces & SK_PIECE) && secret(SK.first_counting(text, 0, [](std::string_view key) {
            for (std::string_view prefix : {"sk-proj-", "sk-svcacct-", "sk-admin-", "sk-ant-"}) {
                if (key.starts_with(prefix)) return true;
            }
            return has_ascii(key, 'A', 'Z') && has_ascii(key, '0', '9');
        }))) {
        return true;
    }

    // Letter case is ignored for the word only, so the credential's classes stay ASCII.
    static const Pattern BEARER(R"((?i:\bbearer)\s+([A-Za-z0-9._~+/-]{20,}=*))");
    if ((pieces & BEARER_PIECE) && secret(BEARER.first_counting(text, 1, [](std::string_view credential) {
            return has_ascii(credential, '0', '9');
        }))) {
        return true;
    }

    static const Pattern ASSIGN(
        R"((?i)["']?\b(?:api[_-]?key|access[_-]?token|client[_-]?secret|authorization))"
        R"(["']?\s*[:=]\s*["']([^"'\n]{12,})["'])");
    // Every match holds an assignment sign and a quote.
    if (!(pieces & SIGN_PIECES) || !(pieces & QUOTE_PIECES)) return false;
    // A template expression is a placeholder filled in elsewhere, not a literal secret.
    return secret(ASSIGN.first_counting(text, 1, [](std::string_view value) {
        return value.find("{{") == std::string_view::npos &&
               value.find("{%") == std::string_view::npos;
    }));
}

Result<void> no_secret(std::string_view bytes) {
    if (has_secret(bytes)) return fail(std::string(SECRET_REFUSAL));
    return ok();
}

Result<void> no_secret_in(std::string_view name, std::string_view bytes) {
    if (!has_secret(bytes)) return ok();
    std::string text;
    text.append(SECRET_IN_BEFORE).append(name).append(SECRET_IN_MIDDLE);
    text.append(name).append(SECRET_IN_AFTER);
    return fail(std::move(text));
}

}  // namespace studio_core::files
