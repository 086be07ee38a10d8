#define PCRE2_CODE_UNIT_WIDTH 8
#include "studio-core/quality_patterns.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace studio_core::quality_reports {

static_assert(sizeof(PCRE2_SIZE) == sizeof(std::size_t));

struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool utf = true;
};

namespace {

// Generous for the short, simple patterns of the module; reached only by hostile input.
constexpr std::uint32_t MATCH_LIMIT = 5'000'000;
constexpr std::uint32_t MAX_GROUPS = 16;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match block per thread, large enough for every pattern of the module.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(MAX_GROUPS, nullptr));
    return data.get();
}

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

[[noreturn]] void stop(std::string_view failure) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(failure.size()), failure.data());
    std::abort();
}

}  // namespace

std::optional<std::string_view> Match::group(int index) const {
    if (index < 0 || index >= groups_) return std::nullopt;
    PCRE2_SIZE start = ovector_[2 * index];
    PCRE2_SIZE end = ovector_[2 * index + 1];
    if (start == static_cast<std::size_t>(PCRE2_UNSET) || end < start) return std::nullopt;
    return subject_.substr(start, end - start);
}

Pattern::Pattern(std::string_view text, std::string_view failure, Subject subject, Ending ending) {
    compiled_ = new Compiled();
    compiled_->utf = subject == Subject::unicode;
    // "$" means the very end of the text: a value with a trailing line break does not match.
    std::uint32_t options = PCRE2_DOLLAR_ENDONLY;
    if (compiled_->utf) options |= PCRE2_UTF | PCRE2_UCP;
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    options, &error, &offset, nullptr);
    if (!compiled_->code) stop(failure);
    // Without JIT support the interpreter runs the same pattern; only speed differs.
    (void)pcre2_jit_compile(compiled_->code, ending == Ending::beginning ? PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD
                                                                        : PCRE2_JIT_COMPLETE);
    compiled_->context = pcre2_match_context_create(nullptr);
    if (!compiled_->context) stop(failure);
    pcre2_set_match_limit(compiled_->context, MATCH_LIMIT);
    pcre2_set_depth_limit(compiled_->context, MATCH_LIMIT);
}

Pattern::~Pattern() {
    pcre2_match_context_free(compiled_->context);
    pcre2_code_free(compiled_->code);
    delete compiled_;
}

bool Pattern::matches(std::string_view subject, Utf utf) const {
    pcre2_match_data* data = thread_match_data();
    std::uint32_t options = compiled_->utf && utf == Utf::trusted ? PCRE2_NO_UTF_CHECK : 0;
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), 0, options, data, compiled_->context);
    return rc >= 0;
}

std::optional<std::string> Pattern::replace(std::string_view subject, const Replacer& replacement,
                                            Utf utf, const Accept& accept, Ending ending) const {
    pcre2_match_data* data = thread_match_data();
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;  // subject bytes already in `out`
    std::size_t offset = 0;  // where the next search starts
    // The subject's UTF-8 is checked by the first search only: the check covers the whole
    // subject, and repeating it for every match would make a replacement quadratic.
    // A hard partial match is reported as soon as any attempt reaches the end of the subject
    // while more text could change its outcome.
    const std::uint32_t partial = ending == Ending::beginning ? PCRE2_PARTIAL_HARD : 0;
    std::uint32_t options = (compiled_->utf && utf == Utf::trusted ? PCRE2_NO_UTF_CHECK : 0) | partial;
    while (offset <= subject.size()) {
        int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, options, data, compiled_->context);
        options = (compiled_->utf ? PCRE2_NO_UTF_CHECK : 0) | partial;
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc == PCRE2_ERROR_PARTIAL && pcre2_get_ovector_pointer(data)[0] >= subject.size()) {
            break;  // an attempt that starts where the subject ends: a match after the beginning
        }
        if (rc < 0) return std::nullopt;
        // The replacement may match other patterns on this thread's match block, so the
        // offsets are copied out first.
        std::array<std::size_t, 2 * MAX_GROUPS> ovector{};
        const std::size_t* found = pcre2_get_ovector_pointer(data);
        int groups = rc == 0 ? static_cast<int>(MAX_GROUPS) : rc;
        std::copy(found, found + 2 * groups, ovector.begin());
        std::size_t start = ovector[0];
        std::size_t end = ovector[1];
        if (end < start) return std::nullopt;  // \K tricks; none of our patterns use them
        if (accept && !accept(Match(subject, ovector.data(), groups))) {
            if (start >= subject.size()) break;
            offset = start + std::min(utf8_length(static_cast<unsigned char>(subject[start])),
                                      subject.size() - start);
            continue;
        }
        out.append(subject, copied, start - copied);
        replacement(Match(subject, ovector.data(), groups), out);
        copied = end;
        if (end > start) {
            offset = end;
            continue;
        }
        // An empty match: step over one character so the search always moves on.
        if (end >= subject.size()) break;
        std::size_t step = utf8_length(static_cast<unsigned char>(subject[end]));
        if (end + step > subject.size()) step = subject.size() - end;
        out.append(subject, end, step);
        copied = end + step;
        offset = end + step;
    }
    if (copied < subject.size()) out.append(subject, copied, std::string_view::npos);
    return out;
}

std::optional<std::string> Pattern::replace(std::string_view subject, std::string_view replacement,
                                            Utf utf, const Accept& accept, Ending ending) const {
    return replace(subject, [replacement](const Match& match, std::string& out) {
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
                replacement[i + 1] <= '9') {
                if (auto group = match.group(replacement[i + 1] - '0')) out.append(*group);
                ++i;
            } else {
                out.push_back(c);
            }
        }
    }, utf, accept, ending);
}

}  // namespace studio_core::quality_reports
