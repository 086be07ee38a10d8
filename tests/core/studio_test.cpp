/*
 * Exercises a Studio made on a temporary folder, through its public calls and through inner(),
 * whose task table, engine map and runtime slot sit behind locks. The tests put state straight
 * into those slots, call the studio, then read the slots or the folder back. Shutdown is checked
 * against real child processes, so it has something to kill. Guards from lock() are kept short,
 * and none is held across a call into the studio.
 */
#include "studio-core/studio.hpp"

#include "studio-core/files.hpp"
#include "studio-core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

using studio_core::Json;
using studio_core::Studio;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

namespace {

// EXPECT is used because ASSERT needs a function that returns void; after a failed create the code
// still goes on to value().
Studio make_studio(const std::filesystem::path& dir) {
    auto created = Studio::create(dir);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

// The child sleeps for 60 seconds, far longer than the 5-second waits below, so an exit seen there
// cannot be the sleep running out.
std::shared_ptr<studio_core::process::Child> sleeper() {
    studio_core::process::Spawn spawn;
    spawn.program = "/bin/sleep";
    spawn.args = {"60"};
    spawn.env = {"PATH=/usr/bin:/bin"};
    spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = false;
    auto child = studio_core::process::Child::spawn(spawn);
    EXPECT_TRUE(child.ok());
    return *child;
}

}  // namespace

TEST(StudioCreate, MakesTheDataFolderOwnerOnly) {
    TempDir dir;
    // Neither "new" nor "data" exists yet, so create has to make both levels.
    make_studio(dir / "new/data");
    EXPECT_EQ(mode_of(dir / "new/data"), 0700u);

    // A folder that already exists with mode 0755 must be tightened to 0700, not just accepted.
    std::filesystem::create_directory(dir / "wide");
    std::filesystem::permissions(dir / "wide", std::filesystem::perms(0755));
    make_studio(dir / "wide");
    EXPECT_EQ(mode_of(dir / "wide"), 0700u);
}

TEST(StudioCreate, FolderThatCannotBeMadeGivesFileFailure) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creation fails whatever the user's
    // permissions.
    test_support::write_file(dir / "file", "x");
    auto created = Studio::create(dir / "file/data");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), studio_core::files::FILE_FAILURE);
}

TEST(StudioEnsureIdle, OnlyARunningTaskRefuses) {
    TempDir dir;
    Studio studio = make_studio(dir.path());
    EXPECT_TRUE(studio.ensure_idle("never-had-a-task").ok());
    for (const char* status : {"idle", "complete", "failed", "cancelled", "interrupted", "running"}) {
        // The guard is a temporary that ends with this statement, so the lock is free again before
        // ensure_idle runs.
        studio.inner().task_table.lock()->operator[]("p").document = Json{{"status", status}};
        auto result = studio.ensure_idle("p");
        if (std::string(status) == "running") {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "أوقف المهمة قبل تعديل الملفات. / Stop the running task before editing files.");
        } else {
            EXPECT_TRUE(result.ok()) << status;
        }
    }
}

TEST(StudioRuntime, SecondRegistrationReplacesTheFirst) {
    TempDir dir;
    Studio studio = make_studio(dir.path());
    studio.set_runtime("/a/node", "/a/engine.mjs");
    studio.set_runtime("/b/node", "/b/engine.mjs");
    // Copies the value out under the lock, so the checks below need no guard.
    auto runtime = *studio.inner().runtime.lock();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(runtime->node, "/b/node");
    EXPECT_EQ(runtime->engine, "/b/engine.mjs");
}

TEST(StudioField, OnlyATextMemberIsRead) {
    Json input = {{"name", "x"}, {"count", 3}, {"nothing", nullptr}};
    EXPECT_EQ(*studio_core::field(input, "name"), "x");
    for (const char* name : {"count", "nothing", "absent"}) {
        auto result = studio_core::field(input, name);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), std::string("Missing input: ") + name);
    }
    // An array has no named members, and gives the same error as an absent one.
    EXPECT_EQ(studio_core::field(Json::array(), "name").error(), "Missing input: name");
}

TEST(StudioShutdown, WithNothingRunningWritesTheCleanExitMark) {
    TempDir dir;
    Studio studio = make_studio(dir.path());
    studio.shutdown();
    EXPECT_TRUE(studio.inner().quality_stopped.load());
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), "{\n  \"running\": false\n}");
}

TEST(StudioShutdown, EndsWorkersAndEnginesAndCancelsEveryTask) {
    TempDir dir;
    Studio studio = make_studio(dir.path());
    auto worker = sleeper();
    auto engine = sleeper();
    {
        // The enclosing braces release this guard before shutdown, which edits the same table.
        auto table = studio.inner().task_table.lock();
        (*table)["with-worker"].document = Json{
            {"status", "running"},
            {"messages", Json::array({Json{{"role", "assistant"}, {"proposalStatus", "draft"}},
                                      Json{{"role", "user"}, {"proposalStatus", "draft"}},
                                      Json{{"role", "assistant"}, {"proposalStatus", "applied"}}})}};
        (*table)["with-worker"].worker = worker;
        (*table)["idle"].document = Json{{"status", "idle"}};
    }
    studio.inner().engine_pids.lock()->emplace(engine->pid(), engine);

    studio.shutdown();

    EXPECT_TRUE(worker->wait_exit(std::chrono::seconds(5)));
    EXPECT_TRUE(engine->wait_exit(std::chrono::seconds(5)));
    // A sleep that ended by itself would give signal 0 here; SIGKILL shows it was killed.
    EXPECT_EQ(WTERMSIG(worker->reap()), SIGKILL);
    EXPECT_TRUE(studio.inner().engine_pids.lock()->empty());
    auto table = studio.inner().task_table.lock();
    // The idle task is covered too: cancelling is not limited to running ones.
    for (auto& [id, task] : *table) {
        EXPECT_EQ(task.document["status"], "cancelled") << id;
        EXPECT_EQ(task.worker, nullptr) << id;
    }
    // Only the assistant's draft changes; a user message marked draft and an applied proposal keep
    // their status. The reference stays valid while the table guard is held.
    const Json& messages = (*table)["with-worker"].document["messages"];
    EXPECT_EQ(messages[0]["proposalStatus"], "not-applied");
    EXPECT_EQ(messages[1]["proposalStatus"], "draft");
    EXPECT_EQ(messages[2]["proposalStatus"], "applied");
}

TEST(StudioShutdown, SecondRunIsHarmless) {
    TempDir dir;
    Studio studio = make_studio(dir.path());
    studio.shutdown();
    // With the first mark removed, the file read below can only come from the second shutdown.
    std::filesystem::remove(dir / "quality-lifecycle.json");
    studio.shutdown();
    EXPECT_EQ(read_file(dir / "quality-lifecycle.json"), "{\n  \"running\": false\n}");
}
