/*
 * Exercises the storage layer under the conversations: creating folders, guarding files, checking
 * a task's shape, choosing the current task and refreshing approvals. Two ways of reading are
 * compared: read and read_if_present accept an absent file, while preview_json treats it as a
 * failure and also refuses a file with a second hard link. Most tests work on a bare temporary
 * folder; those for the current task and the active conversation need a whole project, the former
 * also its in-memory task table. Size limits are tried at the exact byte and one past it.
 */
#include "studio-core/conversations.hpp"

#include "core/conversations_fixture.hpp"
#include "studio-core/studio.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using conversation_test::message;
using conversation_test::new_id;
using conversation_test::task_with;
using studio_core::Json;
using test_support::TempDir;
using test_support::write_file;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

namespace {

// truncate extends the empty file without writing its content, so reaching a large limit stays
// cheap. The result is zero bytes and not JSON, which suits only a check that looks at the size. A
// failed assertion leaves this helper but not the calling test.
void sized(const fs::path& path, std::uint64_t bytes) {
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
}

// A JSON document of exactly `bytes` bytes.
void json_of_size(const fs::path& path, std::size_t bytes) {
    // Spaces after a JSON value are legal, so the padded text still parses as [1]. The size must
    // be at least 3, or resize would cut into the value.
    std::string text = "[1]";
    text.resize(bytes, ' ');
    write_file(path, text);
}

}  // namespace

TEST(ConversationStore, FoldersAreMadeOneByOneAndMustBeReal) {
    TempDir dir;
    auto made = conversations::store(dir.path());
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(*made, dir / ".kiv-studio/conversations");
    EXPECT_TRUE(fs::is_directory(dir / ".kiv-studio/conversations/tasks"));
    // A second call finds the folders in place and must succeed as well.
    EXPECT_TRUE(conversations::store(dir.path()).ok());

    TempDir linked;
    fs::create_directories(linked / "elsewhere");
    // The link stands at the first folder to be made. The target staying empty shows that the link
    // is noticed before anything is created through it.
    fs::create_directory_symlink(linked / "elsewhere", linked / ".kiv-studio");
    EXPECT_EQ(conversations::store(linked.path()).error(), conversations::STORAGE_NOT_LOCAL);
    EXPECT_TRUE(fs::is_empty(linked / "elsewhere"));

    TempDir file;
    // A plain file where the folder belongs is refused in the same way as a link.
    write_file(file / ".kiv-studio/conversations", "x");
    EXPECT_EQ(conversations::store(file.path()).error(), conversations::STORAGE_NOT_LOCAL);

    TempDir missing;
    // Only the folders below the project root are created; a root that does not exist is a file
    // failure.
    EXPECT_EQ(conversations::store(missing / "no/such").error(), studio_core::files::FILE_FAILURE);
}

TEST(ConversationStore, FileGuardAtItsLimit) {
    TempDir dir;
    auto path = dir / "task.json";
    // An absent file passes the guard; otherwise a first write could never happen.
    EXPECT_TRUE(conversations::safe_file(path).ok());
    sized(path, conversations::MAX_STORE_FILE_BYTES);
    EXPECT_TRUE(conversations::safe_file(path).ok());
    sized(path, conversations::MAX_STORE_FILE_BYTES + 1);
    EXPECT_EQ(conversations::safe_file(path).error(), conversations::STORAGE_FILE_UNSAFE);

    write_file(dir / "valid.json", "{}");
    // The target is small and valid, so the link alone causes the refusals. Reading the target
    // afterwards shows that the refused write did not go through the link.
    fs::create_symlink(dir / "valid.json", dir / "link.json");
    EXPECT_EQ(conversations::read(dir / "link.json", Json()).error(), conversations::STORAGE_FILE_UNSAFE);
    EXPECT_EQ(conversations::write(dir / "link.json", Json()).error(), conversations::STORAGE_FILE_UNSAFE);
    EXPECT_EQ(test_support::read_file(dir / "valid.json"), "{}");

    // The fallback stands in for an absent file only. A file that exists but does not parse is an
    // error, so damage is never mistaken for a fresh start.
    EXPECT_EQ(*conversations::read(dir / "absent.json", Json("fallback")), "fallback");
    EXPECT_FALSE(conversations::read_if_present(dir / "absent.json")->has_value());
    write_file(dir / "broken.json", "{");
    EXPECT_EQ(conversations::read(dir / "broken.json", Json()).error(), studio_core::files::INVALID_STORED_DATA);
}

TEST(ConversationStore, TaskFilesAndTaskShape) {
    TempDir dir;
    std::string id = new_id();
    EXPECT_EQ(*conversations::task_file(dir.path(), id), dir / "tasks" / (id + ".json"));
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The first 13 characters are "conversation-"; they are kept in lower case so that only the
    // capital letters in the UUID can cause the refusal.
    EXPECT_EQ(conversations::task_file(dir.path(), "conversation-" + upper.substr(13)).error(),
              conversations::INVALID_ID);

    Json blank = conversations::blank_task("p");
    std::vector<std::string> keys;
    for (auto it = blank.begin(); it != blank.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "status", "phase", "messages", "costUsd", "attempt", "approvals"}));
    EXPECT_EQ(blank["attempt"], 1);
    // Two calls give different ids, so a blank task can be told apart from another one of the same
    // project.
    EXPECT_NE(conversations::blank_task("p")["id"], blank["id"]);

    EXPECT_TRUE(conversations::task_state(blank, "p").ok());
    // One fault is put into a fresh copy of the valid task each time: a foreign project, a missing
    // list, a list of the wrong type, a status that is not text, and a value that is no object.
    for (auto spoil : std::vector<std::function<void(Json&)>>{
             [](Json& t) { t["projectId"] = "q"; }, [](Json& t) { t.erase("messages"); },
             [](Json& t) { t["approvals"] = Json::object(); }, [](Json& t) { t["status"] = 1; },
             [](Json& t) { t = Json::array(); }}) {
        Json task = blank;
        spoil(task);
        EXPECT_EQ(conversations::task_state(task, "p").error(), conversations::STATE_INVALID);
    }
}

TEST(ConversationStore, CurrentTaskFromMemoryFileOrBlank) {
    conversation_test::Project p;
    // The table stays locked for the entire test because current_task works on the caller's locked
    // table.
    auto table = p.studio.inner().task_table.lock();

    fs::create_directories(p.root / ".kiv-studio");
    Json blank = *conversations::current_task(p.root, p.id, *table);
    EXPECT_EQ(blank["status"], "idle");
    EXPECT_EQ(blank["attempt"], 1);

    // The table has no entry for this project, so nothing in this process can be running the turn.
    // Loading therefore turns "running" into "interrupted" and marks the draft reply as not
    // applied.
    Json running = task_with(p.id, Json::array({message("u", "user", "go"),
                                                Json{{"id", "a"}, {"role", "assistant"}, {"content", "x"}, {"proposalStatus", "draft"}}}),
                             "running");
    p.write_json(p.task_path(), running);
    Json loaded = *conversations::current_task(p.root, p.id, *table);
    EXPECT_EQ(loaded["status"], "interrupted");
    EXPECT_EQ(loaded["error"], conversations::APP_CLOSED);
    EXPECT_EQ(loaded["messages"][1]["proposalStatus"], "not-applied");

    (*table)[p.id].document = running;
    // An entry in memory wins over the file and comes back unchanged: the status stays "running"
    // here, though the same content read from disk was interrupted.
    EXPECT_EQ(*conversations::current_task(p.root, p.id, *table), running);
}

TEST(ConversationStore, ApprovalRefresh) {
    Json task = task_with("p", Json::array(), "awaiting-approval");
    task["approvals"] = Json::parse(R"([{"id":"a1","status":"pending"},{"id":"a2","status":"pending"}])");
    std::vector<Json> granted = {Json::parse(R"({"id":"a1","status":"granted","path":"x"})"),
                                 Json::parse(R"({"id":"a2","status":"declined"})")};
    // Entries are matched by id and replaced whole, so a1 gains its path. With a1 granted and a2
    // declined nothing is pending, and the task moves on to complete; a refusal counts as a
    // decision too.
    conversations::reconcile_approvals(task, granted);
    EXPECT_EQ(task["approvals"][0], granted[0]);
    EXPECT_EQ(task["status"], "complete");
    EXPECT_EQ(task["phase"], "complete");

    Json waiting = task_with("p", Json::array(), "awaiting-approval");
    // a3 has no counterpart in the decided list, so it stays pending and one such entry is enough
    // to keep the task waiting.
    waiting["approvals"] = Json::parse(R"([{"id":"a1","status":"pending"},{"id":"a3","status":"pending"}])");
    conversations::reconcile_approvals(waiting, granted);
    EXPECT_EQ(waiting["status"], "awaiting-approval");

    // A missing list becomes an empty one, whereas approvals of the wrong type leave the waiting
    // status as it is.
    Json without = Json::object();
    conversations::reconcile_approvals(without, granted);
    EXPECT_EQ(without["approvals"], Json::array());
    Json odd{{"approvals", "x"}, {"status", "awaiting-approval"}};
    conversations::reconcile_approvals(odd, granted);
    EXPECT_EQ(odd["status"], "awaiting-approval");
}

TEST(ConversationStore, ActiveConversationNeverFails) {
    conversation_test::Project p;
    EXPECT_FALSE(conversations::active_conversation(p.root).has_value());
    // No index, an index that does not parse and one that lacks its other fields lead to the same
    // empty answer.
    write_file(p.store() / "index.json", "{");
    EXPECT_FALSE(conversations::active_conversation(p.root).has_value());
    write_file(p.store() / "index.json", R"({"activeId":"x"})");
    EXPECT_FALSE(conversations::active_conversation(p.root).has_value());
    // The damaged index has to go first, so that the load can build a new one.
    fs::remove(p.store() / "index.json");
    p.run("conversation_list");
    EXPECT_EQ(conversations::active_conversation(p.root), p.active());
}

TEST(GuardedReader, LimitsLinksAndContent) {
    TempDir dir;
    auto path = dir / "index.json";
    // The content must be real JSON here, since this reader parses what it accepts; a file of zero
    // bytes would fail even at a permitted size.
    json_of_size(path, conversations::MAX_PREVIEW_BYTES);
    auto at_limit = conversations::preview_json(path);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(*at_limit, Json::array({1}));
    json_of_size(path, conversations::MAX_PREVIEW_BYTES + 1);
    EXPECT_EQ(conversations::preview_json(path).error(), conversations::PREVIEW_UNSAFE_OR_LARGE);

    write_file(dir / "valid.json", R"({"a":1})");
    fs::create_symlink(dir / "valid.json", dir / "link.json");
    EXPECT_EQ(conversations::preview_json(dir / "link.json").error(), conversations::PREVIEW_UNSAFE_OR_LARGE);
    // The link count belongs to the file and not to a name, so the original name is refused as
    // soon as a second one exists.
    fs::create_hard_link(dir / "valid.json", dir / "second.json");
    EXPECT_EQ(conversations::preview_json(dir / "valid.json").error(), conversations::PREVIEW_LINKED);
    EXPECT_EQ(conversations::preview_json(dir / "absent.json").error(), studio_core::files::FILE_FAILURE);
    fs::create_directories(dir / "folder.json");
    EXPECT_EQ(conversations::preview_json(dir / "folder.json").error(), conversations::PREVIEW_UNSAFE_OR_LARGE);

    // Any JSON value is accepted at the top level; whether it is an index or a task is for the
    // caller to check.
    for (const char* text : {R"({"a":[1,2]})", "[true]", "42", "\"text\""}) {
        write_file(dir / "any.json", text);
        EXPECT_EQ(*conversations::preview_json(dir / "any.json"), Json::parse(text)) << text;
    }
    write_file(dir / "bad.json", "{\"a\":");
    EXPECT_EQ(conversations::preview_json(dir / "bad.json").error(), conversations::HISTORY_INVALID);
}
