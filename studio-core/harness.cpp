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

enum class Match { contains, ends_with, exactly };

struct Rule {
    Match match;
    std::string_view text;
    std::string_view code;
};

// First match wins, in this order.
constexpr std::array<Rule, 20> RULES = {{
    {Match::contains, "Engine runtime is not configured", "runtime_unconfigured"},
    {Match::contains, "Engine resources are missing", "resources_missing"},
    {Match::contains, "Unable to start the local engine", "spawn_failed"},
    {Match::contains, "Local engine timed out", "timeout"},
    {Match::ends_with, "[MODULE]", "module_missing"},
    {Match::ends_with, "[ACCESS]", "access_denied"},
    {Match::ends_with, "[FILE]", "file_missing"},
    {Match::ends_with, "[ARGUMENT]", "bad_argument"},
    {Match::ends_with, "[EMPTY_EXIT]", "empty_exit"},
    {Match::ends_with, "[EMPTY]", "empty"},
    {Match::ends_with, "[TRUNCATED]", "truncated"},
    {Match::contains, "Unexpected local engine response", "invalid_response"},
    {Match::contains, "Engine response too large", "response_too_large"},
    {Match::exactly, "Local engine exited unsuccessfully after returning a result", "process_exit"},
    {Match::ends_with, "[INVALID_REQUEST]", "invalid_request"},
    {Match::ends_with, "[INVALID_THEME_ROOT]", "invalid_theme_root"},
    {Match::ends_with, "[THEME_CHANGED_DURING_READ]", "theme_changed_during_read"},
    {Match::ends_with, "[THEME_FILE_LIMIT]", "theme_inventory_limit"},
    {Match::ends_with, "[THEME_BYTE_LIMIT]", "theme_inventory_limit"},
    {Match::ends_with, "[INPUT_TOO_LARGE]", "input_too_large"},
}};

bool matches(const Rule& rule, std::string_view error) {
    switch (rule.match) {
    case Match::contains: return error.find(rule.text) != std::string_view::npos;
    case Match::ends_with: return error.ends_with(rule.text);
    case Match::exactly: return error == rule.text;
    }
    return false;
}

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
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    if (!files::no_secret(line)) return std::nullopt;
    return first_chars(replace_all(std::move(line), " / ", " · "), MAX_ISSUE_MESSAGE_CHARS);
}

}  // namespace

std::string_view engine_failure(std::string_view error) {
    for (const Rule& rule : RULES) {
        if (matches(rule, error)) return rule.code;
    }
    return "engine_request_failed";
}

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

Result<Json> Studio::review_edits_checked(std::string_view project_id, const Json& edits) {
    Json kept = Json::array();
    if (edits.is_array()) {
        std::size_t considered = 0;
        for (const Json& edit : edits) {
            if (considered++ == harness::MAX_REVIEW_EDITS) break;
            const Json* path = member(edit, "path");
            const Json* content = member(edit, "content");
            if (!path || !path->is_string() || !content || !content->is_string()) continue;
            kept.push_back(Json{{"path", *path}, {"content", *content}});
        }
    }
    if (kept.empty()) return fail(std::string(harness::NO_TEXT_EDITS));
    if (dump_compact(kept).size() > harness::MAX_REVIEW_BYTES) return fail(std::string(harness::TOO_LARGE));
    Result<Json> record = project(Json{{"projectId", std::string(project_id)}});
    if (!record) return fail(std::string(harness::PROJECT));

    Json input = Json::object();
    input["projectId"] = std::string(project_id);
    input["edits"] = std::move(kept);
    auto run = [&]() -> Result<Json> {
        Result<Json> reply = engine("review", &*record, input);
        if (!reply) return fail(std::string(harness::engine_failure(reply.error())));
        return reply;
    };
    Result<Json> first = run();
    const Json* unverified = first ? member(*first, "unverified") : nullptr;
    if (first && unverified && unverified->is_boolean() && !unverified->get<bool>()) return first;
    return run();
}

std::optional<Json> Studio::review_edits(std::string_view project_id, const Json& edits) {
    Result<Json> review = review_edits_checked(project_id, edits);
    if (!review) return std::nullopt;
    return std::move(*review);
}

}  // namespace studio_core
