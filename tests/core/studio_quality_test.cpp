#include "studio-core/app_quality.hpp"
#include "studio-core/files.hpp"
#include "studio-core/process.hpp"
#include "studio-core/quality_reports.hpp"
#include "studio-core/studio.hpp"

#include "fakes/quality_ingest.hpp"
#include "fakes/quality_memory.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace studio_core;
using namespace studio_core::quality_reports;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

constexpr const char* RUNNING = "{\n  \"running\": true\n}";
constexpr const char* STOPPED = "{\n  \"running\": false\n}";
constexpr const char* ID = "123e4567-e89b-42d3-a456-426614174000";

struct Reporter : quality_test::MemoryReporter {
    // The quality context of every event sent, as compact JSON with component and operation.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const Json& event : events()) {
            Json shown = event["contexts"]["quality"];
            shown["component"] = event["tags"]["component"];
            shown["operation"] = event["tags"]["operation"];
            out.push_back(dump_compact(shown));
        }
        return out;
    }
};

Studio studio_on(const fs::path& dir) {
    auto created = Studio::create(dir);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

EventInput failure(std::string step = "io") { return quality_test::save_failure(step); }

// Starts the crash-test child on `dir` and waits until it is ready.
std::shared_ptr<process::Child> start_child(const fs::path& dir, const std::string& mode,
                                            const std::string& dsn = "") {
    process::Spawn spawn;
    spawn.program = test_support::binary_dir() / "tests" / "quality_child";
    spawn.args = {dir.string(), mode};
    if (!dsn.empty()) spawn.args.push_back(dsn);
    spawn.pipe_stdin = false;
    spawn.pipe_stderr = false;
    auto child = process::Child::spawn(spawn);
    EXPECT_TRUE(child.ok());
    if (!child) return nullptr;
    int out = (*child)->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    EXPECT_EQ(line, "ready");
    return *child;
}

// Crash and exit modes end by themselves; the others are killed with SIGKILL.
void run_child(const fs::path& dir, const std::string& mode, const std::string& dsn = "") {
    auto child = start_child(dir, mode, dsn);
    if (!child) return;
    if (mode == "idle" || mode == "turn") child->kill_tree();
    EXPECT_TRUE(child->wait_exit(std::chrono::seconds(30))) << mode;
    child->reap();
}

// The events a fresh start of the studio on `dir` reports about the previous run.
std::vector<std::string> next_start(const fs::path& dir) {
    Reporter reporter;
    Studio studio = studio_on(dir);
    studio.attach_quality_reports(reporter.reports);
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), RUNNING);
    return reporter.sent();
}

}  // namespace

TEST(StudioQuality, CleanExitThenStartReportsNothing) {
    TempDir dir;
    EXPECT_TRUE(next_start(dir.path()).empty());  // first start of a new installation
    Studio studio = studio_on(dir.path());
    studio.shutdown();
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), STOPPED);
    EXPECT_TRUE(next_start(dir.path()).empty());
}

TEST(StudioQuality, MarkerStatesAtTheNextStart) {
    struct Case {
        const char* marker;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {R"({"running": false})", {}},
        {R"({"running": "true"})", {}},
        {"not json", {}},
        {R"({"running": true})",
         {R"({"code":"UNCLEAN_EXIT","outcome":"unclean-exit","component":"native","operation":"startup"})"}},
        {R"({"running": true, "activity": "during-ai-turn"})",
         {R"({"code":"UNCLEAN_EXIT","outcome":"unclean-exit","step":"during-ai-turn","component":"native","operation":"startup"})"}},
        {R"({"running": true, "panic": "studio-core-app-quality"})",
         {R"({"appCode":"PANIC","code":"UNCLEAN_EXIT","outcome":"crashed","step":"studio-core-app-quality","component":"native","operation":"startup"})"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "quality-lifecycle.json", c.marker);
        EXPECT_EQ(next_start(dir.path()), c.events) << c.marker;
    }
}

TEST(StudioQuality, AttachReadsTheMarkerOncePerProcessAndClearsTheReportsFolder) {
    TempDir dir;
    write_file(dir / "quality-lifecycle.json", R"({"running": true})");
    write_file(dir / "quality-reports" / "old.json", "{}");
    Reporter reporter;
    Studio studio = studio_on(dir.path());
    studio.attach_quality_reports(reporter.reports);
    EXPECT_FALSE(fs::exists(dir / "quality-reports"));
    write_file(dir / "quality-lifecycle.json", R"({"running": true})");
    studio.attach_quality_reports(reporter.reports);
    EXPECT_EQ(reporter.sent().size(), 1u);
}

TEST(StudioQuality, ActivityIsRecordedOnlyWhileArmedAndOpen) {
    TempDir dir;
    Studio studio = studio_on(dir.path());
    studio.mark_activity(app_quality::DURING_AI_TURN);
    EXPECT_FALSE(fs::exists(dir / "quality-lifecycle.json"));  // not attached yet

    Reporter reporter;
    studio.attach_quality_reports(reporter.reports);
    studio.mark_activity(app_quality::DURING_AI_TURN);
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"),
              "{\n  \"running\": true,\n  \"activity\": \"during-ai-turn\"\n}");
    studio.mark_activity(std::nullopt);
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), RUNNING);

    ASSERT_TRUE(studio.erase_quality().ok());
    studio.mark_activity(app_quality::DURING_AI_TURN);
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), STOPPED);
}

TEST(StudioQuality, EraseClosesReportingUntilTheNextAttach) {
    TempDir dir;
    Reporter reporter;
    Studio studio = studio_on(dir.path());
    studio.attach_quality_reports(reporter.reports);
    ASSERT_TRUE(studio.report_terminal_quality(std::string("task:") + ID, failure()));
    write_file(dir / "quality-reports" / "x", "x");

    ASSERT_TRUE(studio.erase_quality().ok());
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), STOPPED);
    EXPECT_TRUE(reporter.reports.paused());
    EXPECT_TRUE(studio.inner().recent_failures.lock()->empty());
    EXPECT_FALSE(fs::exists(dir / "quality-reports"));
    EXPECT_FALSE(studio.report_quality(failure("after")));

    // The data erase's re-attach: reporting resumes, no unclean exit is reported.
    studio.inner().lifecycle_armed.store(false);
    studio.attach_quality_reports(reporter.reports);
    EXPECT_FALSE(reporter.reports.paused());
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), RUNNING);
    EXPECT_TRUE(studio.report_quality(failure("after")));
    EXPECT_EQ(reporter.sent().size(), 2u);
}

TEST(StudioQuality, ReportQualityNeedsAnOpenAttachedReporter) {
    TempDir dir;
    Studio studio = studio_on(dir.path());
    EXPECT_FALSE(studio.report_quality(failure()));
    Reporter reporter;
    studio.attach_quality_reports(reporter.reports);
    EXPECT_TRUE(studio.report_quality(failure()));
    studio.shutdown();
    EXPECT_FALSE(studio.report_quality(failure("later")));
    EXPECT_EQ(reporter.sent().size(), 1u);
}

TEST(StudioQuality, TerminalFailuresAreReportedOnce) {
    TempDir dir;
    Reporter reporter;
    Studio studio = studio_on(dir.path());
    studio.attach_quality_reports(reporter.reports);
    const std::string key = std::string("task:") + ID;

    EXPECT_TRUE(studio.report_terminal_quality(key, failure("first")));
    EXPECT_FALSE(studio.report_terminal_quality(key, failure("second")));
    EXPECT_FALSE(studio.report_terminal_quality("task:not-a-uuid", failure("third")));
    EXPECT_FALSE(studio.report_terminal_quality(std::string("job:") + ID, failure("third")));
    EXPECT_EQ(reporter.sent().size(), 1u);

    // A record that fails forgets its key, so the failure is tried again later.
    const std::string image = std::string("image:") + ID;
    reporter.reports.pause();
    EXPECT_FALSE(studio.report_terminal_quality(image, failure("paused")));
    EXPECT_TRUE(studio.inner().recent_failures.lock()->size() == 1);
    reporter.reports.resume();
    EXPECT_TRUE(studio.report_terminal_quality(image, failure("paused")));

    // 512 newer keys push the first one out.
    for (int i = 0; i < 512; ++i) {
        char id[37];
        std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", i);
        ASSERT_TRUE(studio.report_terminal_quality(std::string("task-save:") + id, failure("n" + std::to_string(i))));
    }
    EXPECT_EQ(studio.inner().recent_failures.lock()->size(), 512u);
    EXPECT_TRUE(studio.report_terminal_quality(key, failure("again")));

    studio.shutdown();
    const std::string late = std::string("image-save:") + ID;
    EXPECT_FALSE(studio.report_terminal_quality(late, failure("late")));
    auto recent = studio.inner().recent_failures.lock();
    EXPECT_EQ(std::find(recent->begin(), recent->end(), late), recent->end());
}

TEST(StudioQuality, InterfaceCommands) {
    TempDir dir;
    Studio studio = studio_on(dir.path());
    EXPECT_EQ(dump_compact(*studio.invoke("quality_status", Json::object())),
              R"({"automatic":true,"usageAnalytics":false,"configured":false,"service":"sentry","sent":0})");
    Json refused = {{"component", "ui"}, {"operation", "ipc-input"}, {"code", "IPC_INPUT_REFUSED"},
                    {"command", "chat_attach"}, {"fields", {"data"}}};
    EXPECT_EQ(dump_compact(*studio.invoke("quality_report", refused)), R"({"queued":false})");

    Reporter reporter;
    studio.attach_quality_reports(reporter.reports);
    EXPECT_EQ(dump_compact(*studio.invoke("quality_report", refused)), R"({"queued":true})");
    auto invalid = studio.invoke("quality_report", Json{{"component", "native"}});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), QUALITY_EVENT_INVALID);
    EXPECT_EQ((*studio.invoke("quality_status", Json::object()))["configured"], true);

    // A failed command reaches the caller unchanged and is reported once.
    auto open = studio.invoke("project_open", Json{{"projectId", "nope"}});
    ASSERT_FALSE(open.ok());
    auto sent = reporter.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].find(R"("code":"IPC_FAILURE")") != std::string::npos) << sent[1];
    EXPECT_TRUE(sent[1].find(R"("operation":"open-project")") != std::string::npos) << sent[1];

    studio.shutdown();
    EXPECT_EQ(dump_compact(*studio.invoke("quality_report", Json("not a report"))), R"({"queued":false})");
}

TEST(StudioQualityCrash, KilledWhileIdle) {
    TempDir dir;
    run_child(dir.path(), "idle");
    EXPECT_EQ(next_start(dir.path()),
              (std::vector<std::string>{
                  R"({"code":"UNCLEAN_EXIT","outcome":"unclean-exit","component":"native","operation":"startup"})"}));
}

TEST(StudioQualityCrash, KilledDuringATurn) {
    TempDir dir;
    run_child(dir.path(), "turn");
    EXPECT_EQ(next_start(dir.path()),
              (std::vector<std::string>{
                  R"({"code":"UNCLEAN_EXIT","outcome":"unclean-exit","step":"during-ai-turn","component":"native","operation":"startup"})"}));
}

TEST(StudioQualityCrash, CleanChildExit) {
    TempDir dir;
    run_child(dir.path(), "exit");
    EXPECT_TRUE(next_start(dir.path()).empty());
}

TEST(StudioQualityCrash, CrashesMarkTheFileAndEscapingExceptionsAreSent) {
    struct Case {
        const char* mode;
        const char* slug;
    };
    for (Case c : {Case{"throw", "terminate"}, Case{"caught", "quality-child"}, Case{"segv", "signal-segv"}}) {
        TempDir dir;
        quality_test::Ingest ingest;
        run_child(dir.path(), c.mode, ingest.dsn());
        EXPECT_EQ(next_start(dir.path()),
                  (std::vector<std::string>{std::string(R"({"appCode":"PANIC","code":"UNCLEAN_EXIT","outcome":"crashed","step":")") +
                                            c.slug + R"(","component":"native","operation":"startup"})"}))
            << c.mode;
        if (std::string(c.mode) == "segv") continue;  // a signal only marks the file

        auto requests = ingest.requests();
        ASSERT_EQ(requests.size(), 1u) << c.mode;
        auto event = sentry::envelope_event(requests[0].substr(requests[0].find('\n') + 1));
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["level"], "fatal");
        const Json& exception = (*event)["exception"]["values"][0];
        EXPECT_EQ(exception["mechanism"]["handled"], std::string(c.mode) == "caught");
        if (std::string(c.mode) == "throw") {
            EXPECT_EQ(exception["type"], "std::runtime_error");
            EXPECT_EQ(exception["value"], "theme at theme.liquid broke");
        }
    }
}
