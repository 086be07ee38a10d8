/*
 * Tests how failures of the application become quality events made of fixed codes and short slugs.
 * The functions take a command with its error text, a task, image or saved record, a source path,
 * or the marker left by the last run, and return an event or nothing. Tasks, images and failed
 * saves also get a key built from the record's UUID. Free text that is not recognised never
 * reaches the event: it becomes "unclassified" or is dropped. The tables compare the events as
 * compact JSON, so each row shows the whole result.
 */
#include "studio-core/app_quality.hpp"

#include <gtest/gtest.h>

using namespace studio_core::app_quality;
using namespace studio_core::quality_reports;
using studio_core::Json;

namespace {

// A well-formed UUID. Failures of tasks and images are reported only for ids of this form, so the
// tests need a valid one.
constexpr const char* ID = "123e4567-e89b-42d3-a456-426614174000";

// The event's JSON form, or "none": compares every field at once.
std::string shown(const std::optional<EventInput>& event) {
    // Comparing text also pins the order of the members and shows that unset ones, such as step or
    // appCode, are left out.
    return event ? studio_core::dump_compact(to_json(*event)) : "none";
}

// Joins the key and the event with one blank, as in "task:<ID> {...}".
std::string shown(const std::optional<TerminalFailure>& failure) {
    return failure ? failure->key + " " + studio_core::dump_compact(to_json(failure->event)) : "none";
}

// Builds a failed task with a valid id. The given members are written over these defaults, so
// {"status", "done"} turns it into one that did not fail.
Json task(Json members) {
    Json task = {{"status", "failed"}, {"id", ID}};
    for (auto& [key, value] : members.items()) task[key] = value;
    return task;
}

}  // namespace

// The command chooses component and operation, the error text chooses code, step and appCode. Some
// commands, such as project_list, are never reported in these rows, whatever went wrong.
TEST(AppQuality, CommandFailure) {
    struct Case {
        const char* command;
        // Without a text the event carries neither step nor appCode, as the project_check row
        // shows.
        std::optional<std::string> error;
        const char* event;
    };
    // Expected outcomes such as AUTH-E13 or the request to finish the current task first give no
    // event. An application code is taken over after trimming, but "IMAGE_Quota" has lower case
    // letters and ends as "unclassified". For tool_task_start a text about the worker gives
    // WORKER_EXIT and other text IPC_FAILURE. For voice the rejected call names the step:
    // thread/start gives "thread-start-rejected", or "thread-start-sandbox" when the text has the
    // tag [sandbox], while [auth] after account/read changes nothing.
    const Case cases[] = {
        {"project_open", "AUTH-E14: session ended",
         R"({"component":"native","operation":"open-project","code":"IPC_FAILURE","outcome":"failed","appCode":"AUTH-E14"})"},
        {"project_open", "AUTH-E13: signed out", "none"},
        {"voice_session_say", "AUTH-E13", "none"},
        {"file_read", "No space left on device",
         R"({"component":"native","operation":"save-project","code":"IPC_FAILURE","outcome":"failed","step":"io-disk-full"})"},
        {"project_check", std::nullopt,
         R"({"component":"native","operation":"check-theme","code":"THEME_CHECK_FAILED","outcome":"failed"})"},
        {"image_job_start", "  IMAGE_QUOTA_EXCEEDED \n",
         R"({"component":"image","operation":"image-generation","code":"IMAGE_JOB_FAILED","outcome":"failed","appCode":"IMAGE_QUOTA_EXCEEDED"})"},
        {"image_job_start", "IMAGE_Quota",
         R"({"component":"image","operation":"image-generation","code":"IMAGE_JOB_FAILED","outcome":"failed","step":"unclassified"})"},
        {"tool_task_start", "طلب قيد التنفيذ / Finish or cancel the current request first.", "none"},
        {"tool_task_start", "Worker input failed: broken pipe",
         R"({"component":"worker","operation":"generate-theme","code":"WORKER_EXIT","outcome":"failed","step":"network-reset"})"},
        {"tool_task_start", "the authored agent worker ended",
         R"({"component":"worker","operation":"generate-theme","code":"WORKER_EXIT","outcome":"failed","step":"unclassified"})"},
        {"tool_task_start", "something else",
         R"({"component":"worker","operation":"generate-theme","code":"IPC_FAILURE","outcome":"failed","step":"unclassified"})"},
        {"voice_session_start", "Tool rejected thread/start; bad [sandbox]",
         R"({"component":"voice","operation":"voice-session","code":"VOICE_FAILED","outcome":"failed","step":"thread-start-sandbox"})"},
        {"voice_session_start", "Tool rejected thread/start; bad",
         R"({"component":"voice","operation":"voice-session","code":"VOICE_FAILED","outcome":"failed","step":"thread-start-rejected"})"},
        {"voice_session_start", "Tool rejected thread/realtime/start; no",
         R"({"component":"voice","operation":"voice-session","code":"VOICE_FAILED","outcome":"failed","step":"realtime-start-rejected"})"},
        {"voice_session_start", "Tool rejected account/read; no [auth]",
         R"({"component":"voice","operation":"voice-session","code":"VOICE_FAILED","outcome":"failed","step":"account-read-rejected"})"},
        {"voice_session_start", "request timed out",
         R"({"component":"voice","operation":"voice-session","code":"VOICE_FAILED","outcome":"failed","step":"timeout"})"},
        {"chat_history", "failed", "none"},
        {"quality_report", "failed", "none"},
        {"quality_status", "failed", "none"},
        {"project_list", "failed", "none"},
    };
    for (const Case& c : cases) {
        // The error joins the failure message because several rows share one command; a missing
        // error prints as "-".
        EXPECT_EQ(shown(command_failure(c.command, c.error)), c.event) << c.command << " " << c.error.value_or("-");
    }
}

// A task is reported when its status is failed, its id is a UUID and its error is not the
// provider's rate limit.
TEST(AppQuality, TaskFailure) {
    struct Case {
        const char* what;
        // Where both are present, executionBackend wins over tool as the provider. A task without
        // an errorCode counts as WORKER_EXIT and takes errorCause as its step when that is a slug.
        Json task;
        // A known errorCode appears in upper case as appCode, so "timeout" gives "TIMEOUT". An
        // unknown one, such as "Odd-Code", gives AI_TURN_FAILED and is not passed on.
        std::string failure;
    };
    const std::string key = std::string("task:") + ID + " ";
    // The staging row shows how a step is put together: the reason "staging", the cause
    // "Missing_Schema" and the issue id "S1" are lowered, the underscore becomes a hyphen, and the
    // parts are joined to "staging-missing-schema-s1". In the source check row the reason "engine"
    // follows the fixed word "unavailable".
    const Case cases[] = {
        {"rate limit", task({{"errorCode", "provider_rate_limit"}}), "none"},
        {"not failed", task({{"status", "done"}}), "none"},
        {"id not a uuid", task({{"id", "task-1"}}), "none"},
        {"timeout on codex", task({{"errorCode", "timeout"}, {"tool", "codex"}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"TASK_TIMEOUT","outcome":"failed","provider":"codex","appCode":"TIMEOUT"})"},
        {"no code", task({{"tool", "gemini"}, {"errorCause", "network-dns"}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"WORKER_EXIT","outcome":"failed","provider":"gemini","step":"network-dns"})"},
        {"hermes backend wins", task({{"errorCode", "worker_killed"}, {"tool", "claude"}, {"executionBackend", "hermes"}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"WORKER_EXIT","outcome":"failed","provider":"hermes","appCode":"WORKER_KILLED"})"},
        {"staging refusal", task({{"errorCode", "proposal_review"},
                                  {"proposalRefusal", {{"reason", "staging"},
                                                       {"detail", {{"cause", "Missing_Schema"}, {"issues", {{{"id", "S1"}}}}}}}}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"PROPOSAL_INVALID","outcome":"failed","appCode":"PROPOSAL_REVIEW","step":"staging-missing-schema-s1"})"},
        {"source check", task({{"errorCode", "source_check_unavailable"}, {"sourceCheckUnavailable", {{"reason", "engine"}}}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"THEME_CHECK_FAILED","outcome":"failed","appCode":"SOURCE_CHECK_UNAVAILABLE","step":"unavailable-engine"})"},
        {"unknown code, cause not a slug", task({{"errorCode", "Odd-Code"}, {"errorCause", "Not A Slug"}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"AI_TURN_FAILED","outcome":"failed"})"},
        {"save unconfirmed", task({{"errorCode", "save_unconfirmed"}}),
         key + R"({"component":"worker","operation":"ai-turn","code":"LOCAL_IO_FAILURE","outcome":"failed","appCode":"SAVE_UNCONFIRMED"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(task_failure(c.task)), c.failure) << c.what;
}

TEST(AppQuality, RefusalStepLimits) {
    // A reason of 49 characters is too long, and without a reason there is no step at all.
    Json long_reason = task({{"errorCode", "proposal_review"}, {"proposalRefusal", {{"reason", std::string(49, 'a')}}}});
    EXPECT_EQ(refusal_step(long_reason), std::nullopt);
    // An issue id of 17 characters is too long as well, but only that part is dropped, so the step
    // shrinks to "schema".
    Json long_issue = task({{"errorCode", "proposal_review"},
                            {"proposalRefusal", {{"reason", "schema"}, {"detail", {{"issues", {{{"id", std::string(17, 'x')}}}}}}}}});
    EXPECT_EQ(refusal_step(long_issue), "schema");
    // A timeout has no refusal to describe, so no step is made.
    EXPECT_EQ(refusal_step(task({{"errorCode", "timeout"}})), std::nullopt);
    EXPECT_EQ(task_app_code("provider_authentication"), "PROVIDER_AUTHENTICATION");
    // Codes of 41 characters or with a digit are refused, not shortened.
    EXPECT_EQ(task_app_code(std::string(41, 'a')), std::nullopt);
    EXPECT_EQ(task_app_code("code1"), std::nullopt);
}

TEST(AppQuality, ImageAndPersistenceFailures) {
    std::string id = ID;
    EXPECT_EQ(shown(image_failure({{"phase", "failed"}, {"id", id}, {"errorCode", "IMAGE_SAFETY"}})),
              "image:" + id + R"( {"component":"image","operation":"image-generation","code":"IMAGE_JOB_FAILED","outcome":"failed","appCode":"IMAGE_SAFETY"})");
    // The id "x" is no UUID, so no key can be formed and the failure is not reported. The next row
    // has a valid id but has not failed.
    EXPECT_EQ(shown(image_failure({{"phase", "failed"}, {"id", "x"}})), "none");
    EXPECT_EQ(shown(image_failure({{"phase", "generating"}, {"id", id}})), "none");
    // The prefix differs from the plain "task:" key, so a failed task and a failed save of the
    // same task stay two separate reports.
    EXPECT_EQ(shown(persistence_failure("task", {{"id", id}})),
              "task-save:" + id + R"( {"component":"native","operation":"save-project","code":"LOCAL_IO_FAILURE","outcome":"failed"})");
    EXPECT_EQ(shown(persistence_failure("image", {{"id", id}})),
              "image-save:" + id + R"( {"component":"image","operation":"image-generation","code":"LOCAL_IO_FAILURE","outcome":"failed"})");
    // Only tasks and images are reported here; a conversation that could not be saved gives
    // nothing.
    EXPECT_EQ(shown(persistence_failure("conversation", {{"id", id}})), "none");
    EXPECT_EQ(image_app_code("IMAGE"), std::nullopt);
    // The prefix has 6 characters and the rest 35, which makes 41, one of the lengths that are too
    // long.
    EXPECT_EQ(image_app_code("IMAGE_" + std::string(35, 'A')), std::nullopt);
}

TEST(AppQuality, TerminalKeys) {
    std::string id = ID;
    // The last key shows that the UUID may also be written in upper case and without hyphens.
    for (const std::string& key : {"task:" + id, "image:" + id, "task-save:" + id, "image-save:" + id,
                                   std::string("task:123E4567E89B42D3A456426614174000")}) {
        EXPECT_TRUE(terminal_key(key)) << key;
    }
    // One fault each: an unknown kind, an id that is no UUID, a missing colon and an empty id.
    for (const std::string& key : {"job:" + id, std::string("task:x"), "task" + id, std::string("task:")}) {
        EXPECT_FALSE(terminal_key(key)) << key;
    }
}

// Turns a source path into a slug of package and file name, or into nothing when no valid slug
// results.
TEST(AppQuality, PanicModule) {
    struct Case {
        const char* file;
        std::optional<std::string> slug;
    };
    // "crates/studio-core/src/app_quality.cpp" joins the folder before src with the file name and
    // turns the underscore into a hyphen. "parser-2.1.0" loses its version. Without a src folder
    // the file name stands alone. Headers give nothing, and neither does a name that starts with a
    // digit or has no usable character. In "--a--" only the hyphens at the end are cut, so "pkg",
    // the joining hyphen and "--a" make "pkg---a".
    const Case cases[] = {
        {"crates/studio-core/src/app_quality.cpp", "studio-core-app-quality"},
        {"/opt/deps/parser-2.1.0/src/lib.cpp", "parser-lib"},
        {"/build/lib/core/src/fault.cpp", "fault"},
        {"src/main.cpp", "main"},
        {"tools/gen.cpp", "gen"},
        {"C:\\x\\src\\y.cpp", "y"},
        {"studio-core/tasks/worker_turn.cpp", "worker-turn"},
        {"studio-core/quality.hpp", std::nullopt},
        {".cpp", std::nullopt},
        {"src/9lives.cpp", std::nullopt},
        {"src/$$$.cpp", std::nullopt},
        {"", std::nullopt},
        {"pkg/src/--a--.cpp", "pkg---a"},
    };
    for (const Case& c : cases) EXPECT_EQ(panic_module(c.file), c.slug) << c.file;
    std::string long_package(60, 'p');
    // The package has 62 characters here, and the slug is cut to 48.
    EXPECT_EQ(panic_module(long_package + "-x/src/m.cpp")->size(), 48u);
    // Cutting can leave a hyphen at the end: 47 letters plus "-m" make 49, the cut to 48 leaves
    // the bare hyphen, and that is removed too.
    EXPECT_EQ(panic_module(std::string(47, 'p') + "/src/m.cpp"), std::string(47, 'p'));
}

// Reads the marker of the previous run. Only the boolean true counts as still running, so an empty
// marker, false and the string "true" give no event.
TEST(AppQuality, UncleanExit) {
    struct Case {
        const char* marker;
        const char* event;
    };
    // The activity becomes the step if it is a slug; "During AI" is dropped while the event stays.
    // A panic given as a string changes the outcome to "crashed" and supplies the step, whereas
    // the number 5 is ignored and the exit counts as merely unclean.
    const Case cases[] = {
        {R"({})", "none"},
        {R"({"running": false})", "none"},
        {R"({"running": "true"})", "none"},
        {R"({"running": true})",
         R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT","outcome":"unclean-exit"})"},
        {R"({"running": true, "activity": "during-ai-turn"})",
         R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT","outcome":"unclean-exit","step":"during-ai-turn"})"},
        {R"({"running": true, "activity": "During AI"})",
         R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT","outcome":"unclean-exit"})"},
        {R"({"running": true, "panic": "studio-core-app-quality"})",
         R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT","outcome":"crashed","appCode":"PANIC","step":"studio-core-app-quality"})"},
        {R"({"running": true, "panic": 5})",
         R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT","outcome":"unclean-exit"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(unclean_exit(*studio_core::parse_json(c.marker))), c.event) << c.marker;
}
