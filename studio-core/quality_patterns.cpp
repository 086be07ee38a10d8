#define PCRE2_CODE_UNIT_WIDTH 8
#include "studio-core/quality_patterns.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace studio_core::quality_reports {

static_assert(sizeof(PCRE2_SIZE) == sizeof(std::size_t));

struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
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

Pattern::Pattern(std::string_view text, std::string_view failure) {
    // "$" means the very end of the text: a value with a trailing line break does not match.
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled_ = new Compiled();
    pcre2_code*& code_ = compiled_->code;
    pcre2_match_context*& context_ = compiled_->context;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                          nullptr);
    if (!code_) stop(failure);
    // Without JIT support the interpreter runs the same pattern; only speed differs.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    if (!context_) stop(failure);
    pcre2_set_match_limit(context_, MATCH_LIMIT);
    pcre2_set_depth_limit(context_, MATCH_LIMIT);
}

Pattern::~Pattern() {
    pcre2_match_context_free(compiled_->context);
    pcre2_code_free(compiled_->code);
    delete compiled_;
}

bool Pattern::matches(std::string_view subject) const {
    pcre2_match_data* data = thread_match_data();
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), 0, 0, data, compiled_->context);
    return rc >= 0;
}

std::optional<std::string> Pattern::replace(std::string_view subject,
                                            const Replacer& replacement) const {
    pcre2_match_data* data = thread_match_data();
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;  // subject bytes already in `out`
    std::size_t offset = 0;  // where the next search starts
    while (offset <= subject.size()) {
        int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, 0, data, compiled_->context);
        if (rc == PCRE2_ERROR_NOMATCH) break;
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

std::optional<std::string> Pattern::replace(std::string_view subject,
                                            std::string_view replacement) const {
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
    });
}

}  // namespace studio_core::quality_reports
