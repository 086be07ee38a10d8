/*
 * Checks a batch of proposed theme edits with the local engine and answers trouble with short
 * codes. review_edits_checked keeps the usable edits, bounds them, finds the project and then
 * calls run_review once or twice. run_review passes an engine error through engine_failure, so
 * callers see "timeout" and not the raw text. Nothing is kept between calls.
 */
#include "studio-core/review.hpp"

#include "studio-core/studio.hpp"

#include <array>

namespace studio_core {

namespace {

Result<Json> run_review(Studio& studio, const Json& project, const Json& input) {
    Result<Json> reply = studio.engine("review", &project, input);
    if (!reply) return fail(std::string(harness::engine_failure(reply.error())));
    return reply;
}

}  // namespace

// The returned view points at a literal, so it stays valid after `error` is gone.
std::string_view harness::engine_failure(std::string_view error) {
    enum class Test { contains, ends_with, equals };
    struct Rule {
        Test test;
        std::string_view needle;
        std::string_view code;
    };
    // The first rule that matches decides.
    static constexpr std::array<Rule, 20> RULES = {{
        {Test::contains, "Engine runtime is not configured", "runtime_unconfigured"},
        {Test::contains, "Engine resources are missing", "resources_missing"},
        {Test::contains, "Unable to start the local engine", "spawn_failed"},
        {Test::contains, "Local engine timed out", "timeout"},
        {Test::ends_with, "[MODULE]", "module_missing"},
        {Test::ends_with, "[ACCESS]", "access_denied"},
        {Test::ends_with, "[FILE]", "file_missing"},
        {Test::ends_with, "[ARGUMENT]", "bad_argument"},
        {Test::ends_with, "[EMPTY_EXIT]", "empty_exit"},
        {Test::ends_with, "[EMPTY]", "empty"},
        {Test::ends_with, "[TRUNCATED]", "truncated"},
        {Test::contains, "Unexpected local engine response", "invalid_response"},
        {Test::contains, "Engine response too large", "response_too_large"},
        {Test::equals, "Local engine exited unsuccessfully after returning a result", "process_exit"},
        {Test::ends_with, "[INVALID_REQUEST]", "invalid_request"},
        {Test::ends_with, "[INVALID_THEME_ROOT]", "invalid_theme_root"},
        {Test::ends_with, "[THEME_CHANGED_DURING_READ]", "theme_changed_during_read"},
        {Test::ends_with, "[THEME_FILE_LIMIT]", "theme_inventory_limit"},
        {Test::ends_with, "[THEME_BYTE_LIMIT]", "theme_inventory_limit"},
        {Test::ends_with, "[INPUT_TOO_LARGE]", "input_too_large"},
    }};
    // Order matters when a text fits two rules: "Local engine timed out [FILE]" gives "timeout",
    // because that rule stands before the "[FILE]" one.
    for (const Rule& rule : RULES) {
        bool match = rule.test == Test::contains    ? error.find(rule.needle) != error.npos
                     : rule.test == Test::ends_with ? error.ends_with(rule.needle)
                                                    : error == rule.needle;
        if (match) return rule.code;
    }
    return "engine_request_failed";
}

Result<Json> Studio::review_edits_checked(std::string_view project_id, const Json& edits) {
    Json kept = Json::array();
    if (edits.is_array()) {
        std::size_t considered = 0;
        for (const Json& edit : edits) {
            // Counts the entries looked at, not those kept. The loop stops at the 65th entry, and
            // malformed ones among the first 64 use up places too.
            if (considered++ == review::MAX_EDITS) break;
            const Json* path = member(edit, "path");
            const Json* content = member(edit, "content");
            if (!path || !path->is_string() || !content || !content->is_string()) continue;
            // Copies these two fields alone, so anything else in an edit does not reach the
            // engine.
            kept.push_back(Json{{"path", *path}, {"content", *content}});
        }
    }
    if (kept.empty()) return fail(std::string(review::NO_TEXT_EDITS));
    // Measures the serialized batch, with its field names, quotes and escapes: a line break in the
    // content counts as two bytes. A batch of exactly MAX_BATCH_BYTES passes.
    if (dump_compact(kept).size() > review::MAX_BATCH_BYTES) {
        return fail(std::string(review::TOO_LARGE));
    }
    Result<Json> project = this->project(Json{{"projectId", project_id}});
    // Whatever the lookup error was, the caller gets the code "project", in line with the other
    // failure codes here.
    if (!project) return fail(std::string(review::PROJECT));

    Json input = Json::object();
    input["projectId"] = std::string(project_id);
    input["edits"] = std::move(kept);
    Result<Json> first = run_review(*this, *project, input);
    if (first) {
        const Json* unverified = member(*first, "unverified");
        // Nothing but an explicit false ends the work after one run. If "unverified" is absent or
        // not a boolean, the batch is run again. The second reply is returned as it is, so callers
        // must still read its "unverified".
        if (unverified && unverified->is_boolean() && !unverified->get<bool>()) return first;
    }
    // An engine that failed or could not verify the batch gets exactly one more try.
    return run_review(*this, *project, input);
}

}  // namespace studio_core
