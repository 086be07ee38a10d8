/*
 * Turns a review's first error-level issue into one extra line under the caller's message, and
 * returns the bare message once a required part is missing or fails its check. Later errors are
 * not tried in its place. The id and file must pass a strict ASCII check, while both message texts
 * are reduced to one trimmed, length-limited line. The studio method at the end drops a failed
 * review's error and keeps only a successful value.
 */
#include "studio-core/harness.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace studio_core {

namespace harness {

namespace {

const std::string* text_of(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool plain_name(std::string_view text) {
    return !text.empty() && text.size() <= MAX_ISSUE_TEXT &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_';
           });
}

// Compares whole path segments, so "a/../b" is refused while "a..b" passes.
bool safe_file(std::string_view file) {
    if (!plain_name(file) || file.front() == '/') return false;
    for (std::size_t start = 0; start <= file.size();) {
        std::size_t slash = std::min(file.find('/', start), file.size());
        if (file.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a replacement is never matched again; `from`
    // must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, so the cut falls before a lead byte: "aéb" with
        // limit 2 gives "aé", three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return text.substr(0, i);
    }
    return text;
}

// The first line, trimmed, non-empty, without a secret, " / " shown as " · ", cut to 240.
std::optional<std::string> clean(const std::string* text) {
    if (!text) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    constexpr std::string_view blank = " \t\r\f\v";
    std::size_t first = line.find_first_not_of(blank);
    if (first == std::string::npos) return std::nullopt;
    line = line.substr(first, line.find_last_not_of(blank) - first + 1);
    // Checked on the whole line before the cut, which could otherwise leave part of a secret
    // unrecognised. " / " is replaced because the caller joins the two messages with it.
    if (!files::no_secret(line)) return std::nullopt;
    return first_chars(replace_all(std::move(line), " / ", " · "), MAX_ISSUE_MESSAGE_CHARS);
}

}  // namespace

std::string approval_review_error(const Json& review, std::string_view message) {
    std::string base(message);
    const Json* introduced = member(review, "introduced");
    if (!introduced || !introduced->is_array()) return base;
    auto issue = std::find_if(introduced->begin(), introduced->end(), [](const Json& item) {
        const std::string* severity = text_of(item, "severity");
        return severity && *severity == "error";
    });
    if (issue == introduced->end()) return base;
    const std::string* id = text_of(*issue, "id");
    const std::string* file = text_of(*issue, "file");
    if (!id || !file || !plain_name(*id) || !safe_file(*file)) return base;
    std::string line;
    const Json* number = member(*issue, "line");
    // The line number is optional: 12 adds ":12", while a missing, negative or fractional one adds
    // nothing and the issue is still shown.
    if (number && (number->is_number_unsigned() ||
                   (number->is_number_integer() && number->get<std::int64_t>() >= 0))) {
        line = ":" + number->dump();
    }
    std::optional<std::string> arabic = clean(text_of(*issue, "message"));
    std::optional<std::string> english = clean(text_of(*issue, "messageEn"));
    if (!arabic || !english) return base;
    return base + "\n" + *file + line + " · " + *id + " — " + *arabic + " / " + *english;
}

}  // namespace harness

std::optional<Json> Studio::review_edits(std::string_view project_id, const Json& edits) {
    Result<Json> review = review_edits_checked(project_id, edits);
    if (!review) return std::nullopt;
    return std::move(*review);
}

}  // namespace studio_core
