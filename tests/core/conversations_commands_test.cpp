/*
 * Runs the conversation commands through the studio's invoke entry point against a temporary
 * project, then checks the returned state, the stored index.json and the task files. Tests begin
 * with conversation_list, which gives a new project its first active chat, and later commands
 * build on the ids returned. A turn is imitated by putting the same task on disk and in the
 * in-memory table, since the commands work with both. Refusals are compared with the exact error,
 * and many are followed by a check that nothing was changed.
 */
#include "studio-core/conversations.hpp"

#include "core/conversations_fixture.hpp"
#include "studio-core/conversation_tree.hpp"

#include <gtest/gtest.h>

using conversation_test::message;
using conversation_test::new_id;
using conversation_test::Project;
using conversation_test::task_with;
using studio_core::Json;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

namespace {

const std::string NOT_IDLE(conversations::NOT_IDLE);

// Puts a chat into the active conversation's task, in memory and on disk, as a turn would.
void chat(Project& p, Json messages, std::string status = "complete") {
    // Starts from the task in memory, so its id and other fields survive and only messages and
    // status are replaced. A conversation command has to run first; from a null task the result
    // would hold just those two fields.
    Json task = p.memory_task();
    task["messages"] = std::move(messages);
    task["status"] = status;
    p.write_json(p.task_path(), task);
    // memory_task() takes this same lock and has released it on return, so the read must stay
    // ahead of this line. The guard is held until the function ends.
    auto table = p.studio.inner().task_table.lock();
    (*table)[p.id].document = task;
}

// Joins the write time and the content, so equal results mean the file was not written in between.
// A rewrite with identical bytes shows in the time, and a change too quick for the clock shows in
// the content.
std::string mtime_of(const fs::path& path) {
    return std::to_string(fs::last_write_time(path).time_since_epoch().count()) +
           test_support::read_file(path);
}

}  // namespace

TEST(ConversationCreate, ReusesEmptyChatsAndSkipsDrafts) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    // The active chat is empty: it is the answer, twice, and nothing is written.
    std::string index_before = mtime_of(p.store() / "index.json");
    EXPECT_EQ(p.run("conversation_create")["activeId"], first);
    EXPECT_EQ(p.run("conversation_create")["activeId"], first);
    EXPECT_EQ(mtime_of(p.store() / "index.json"), index_before);

    // Marked as holding a draft: another chat is made, then the first is entered again.
    std::string second = p.run("conversation_create", Json{{"draftConversationIds", Json::array({first, 5})}})["activeId"];
    // With the first chat marked as a draft there is no other empty one to reuse, so the id must
    // be new. The number 5 in the draft list is no id and must be passed over without an error.
    EXPECT_NE(second, first);
    // Drafts count for one call only: the first chat was skipped a moment ago, but now only the
    // second is listed, so the search returns to the first.
    EXPECT_EQ(p.run("conversation_create", Json{{"draftConversationIds", Json::array({second})}})["activeId"], first);

    // A chat with a message is not reused; a title always makes a new one.
    chat(p, Json::array({message("m", "user", "hello")}));
    // The first chat is active and now holds a message. The second is still empty and no longer
    // named as a draft, so it is entered.
    EXPECT_EQ(p.run("conversation_create")["activeId"], second);
    std::string titled = p.run("conversation_create", Json{{"title", "Launch"}})["activeId"];
    EXPECT_NE(titled, second);
    // First, second and titled: the calls that reused a chat added no record.
    EXPECT_EQ(p.index().items.size(), 3u);
    // An explicit null title is refused as the wrong type and not treated as absent, while a blank
    // string fails the title rules with a different error.
    EXPECT_EQ(p.refusal("conversation_create", Json{{"title", nullptr}}), conversations::INVALID_CONVERSATION_TITLE);
    EXPECT_EQ(p.refusal("conversation_create", Json{{"title", "  "}}), conversations::INVALID_TITLE);
}

TEST(ConversationCreate, LimitOfTwoThousand) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    conversations::Index index = p.index();
    // Fills the index in memory and saves it once, which avoids creating each chat by command. The
    // added records have no task files.
    while (index.items.size() < conversations::MAX_CONVERSATIONS) {
        index.items.push_back(conversation_test::record(p.id, new_id()));
    }
    ASSERT_TRUE(conversations::save_index(p.store(), index).ok());
    // A title rules out reuse, so this call needs a new record and meets the limit.
    EXPECT_EQ(p.refusal("conversation_create", Json{{"title", "One more"}}), conversations::LIMIT_REACHED);
    // Reuse of the empty active chat still works at the limit.
    EXPECT_EQ(p.run("conversation_create")["activeId"], first);
    EXPECT_EQ(p.index().items.size(), conversations::MAX_CONVERSATIONS);
}

TEST(ConversationSelect, ActiveArchivedAndUnknown) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    std::string second = p.run("conversation_create", Json{{"title", "Two"}})["activeId"];
    std::string index_before = mtime_of(p.store() / "index.json");
    EXPECT_EQ(p.run("conversation_select", Json{{"conversationId", second}})["activeId"], second);
    // Selecting the chat that is already active succeeds without rewriting the index.
    EXPECT_EQ(mtime_of(p.store() / "index.json"), index_before);

    // The first chat is not the active one, so archiving it leaves the second active.
    p.run("conversation_update", Json{{"conversationId", first}, {"archived", true}});
    // Archived, well formed but unlisted, and malformed ids share one error here, unlike
    // conversation_update, which tells the last two apart.
    for (Json id : {Json(first), Json(new_id()), Json("conversation-X")}) {
        EXPECT_EQ(p.refusal("conversation_select", Json{{"conversationId", id}}), conversations::NOT_SELECTABLE);
    }
    EXPECT_EQ(p.refusal("conversation_select"), "Missing input: conversationId");
    EXPECT_EQ(p.run("conversation_select", Json{{"conversationId", second}})["activeId"], second);
}

TEST(ConversationUpdate, RenamePinTouchAndArchive) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    std::string second = p.run("conversation_create", Json{{"title", "Two"}})["activeId"];

    // Touching the older chat moves it to the top of the list.
    Json state = p.run("conversation_update", Json{{"conversationId", first}});
    EXPECT_EQ(state["items"][0]["id"], first);

    // Renaming ends automatic titles for good.
    p.run("conversation_update", Json{{"conversationId", second}, {"title", " Kept "}, {"pinned", true}});
    // The message lands in the second chat, which is active. The next list call could derive a
    // title from "first words", and the chosen title has to survive it.
    chat(p, Json::array({message("m", "user", "first words")}));
    state = p.run("conversation_list");
    // The stored index keeps the order in which chats were added, so the second chat stays at
    // position 1. Sorting by time applies to the returned list only.
    EXPECT_EQ(p.index().items[1].title, "Kept");
    EXPECT_TRUE(p.index().items[1].pinned);

    struct Case {
        Json input;
        std::string_view error;
    };
    // The last row pairs a good title with a bad pin. Input has to be checked in full before any
    // of it is applied, or the title would already read "New" after the loop.
    std::vector<Case> cases = {
        {Json{{"conversationId", second}, {"title", 3}}, conversations::INVALID_CONVERSATION_TITLE},
        {Json{{"conversationId", second}, {"pinned", "yes"}}, conversations::INVALID_PIN},
        {Json{{"conversationId", second}, {"archived", 1}}, conversations::INVALID_ARCHIVE},
        {Json{{"conversationId", new_id()}}, conversations::NOT_IN_PROJECT},
        {Json{{"conversationId", "conversation-1"}}, conversations::INVALID_ID},
        {Json{{"conversationId", second}, {"title", "New"}, {"pinned", 1}}, conversations::INVALID_PIN},
    };
    for (const Case& c : cases) EXPECT_EQ(p.refusal("conversation_update", c.input), c.error) << c.input.dump();
    EXPECT_EQ(p.index().items[1].title, "Kept");  // a refused update changes nothing

    // Archiving the active chat enters the latest other one.
    state = p.run("conversation_update", Json{{"conversationId", second}, {"archived", true}});
    EXPECT_EQ(state["activeId"], first);
    // Leaving a chat moves its task out of the shared task.json into its own file, so the messages
    // remain readable after archiving.
    EXPECT_EQ(p.read_json(p.saved(second))["messages"][0]["content"], "first words");
}

TEST(ConversationUpdate, ArchivingTheOnlyChatMakesANewOne) {
    Project p;
    std::string only = p.run("conversation_list")["activeId"];
    Json state = p.run("conversation_update", Json{{"conversationId", only}, {"archived", true}});
    EXPECT_NE(state["activeId"], only);
    EXPECT_EQ(state["items"].size(), 2u);
    conversations::Index index = p.index();
    // The replacement is appended after the archived chat. It gets the Arabic default title
    // because this project has no language preference.
    EXPECT_EQ(index.items[1].title, conversations::DEFAULT_TITLE_AR);
    EXPECT_TRUE(index.items[0].archived);
}

TEST(ConversationUpdate, ArchivingWhileBusyIsRefusedWhole) {
    // Two separate things make a project busy: a task with status "running", or a pending entry in
    // approvals.json. Each pass gets its own project so one cannot hide the other.
    for (const char* busy : {"running", "approval"}) {
        Project p;
        std::string only = p.run("conversation_list")["activeId"];
        if (std::string(busy) == "running") {
            chat(p, Json::array(), "running");
        } else {
            p.write_json(p.root / ".kiv-studio/approvals.json", Json::parse(R"([{"id":"a","status":"pending"}])"));
        }
        // The title alone would be acceptable, but it comes with a refused archive, so the checks
        // below expect neither change to be stored.
        EXPECT_EQ(p.refusal("conversation_update", Json{{"conversationId", only}, {"archived", true}, {"title", "Renamed"}}),
                  NOT_IDLE) << busy;
        conversations::Index index = p.index();
        EXPECT_FALSE(index.items[0].archived) << busy;
        EXPECT_NE(index.items[0].title, "Renamed") << busy;
        // A titled create has to leave the active chat, so it is held back by the same busy state.
        EXPECT_EQ(p.refusal("conversation_create", Json{{"title", "x"}}), NOT_IDLE) << busy;
    }
}

TEST(ConversationUpdate, RewindToAnEarlierMessage) {
    Project p;
    std::string active = p.run("conversation_list")["activeId"];
    Json four = Json::array({message("m1", "user", "make the  header\nblue"), message("m2", "assistant", "done"),
                             message("m3", "user", "and the footer"), message("m4", "assistant", "footer done")});
    Json task = p.memory_task();
    task["title"] = "Colours";
    // Entries are expected to follow their request. Rewinding to m2 keeps m1, so its entry stays
    // although it is a shortened, single-spaced form of the message. The entry for m3 goes, and so
    // does the one whose request is not a string.
    task["workLog"] = Json::parse(R"([{"request":"make the header…"},{"request":"and the footer"},{"request":7}])");
    task["approvals"] = Json::parse(R"([{"id":"x","status":"granted"}])");
    task["messages"] = four;
    p.write_json(p.task_path(), task);
    {
        auto table = p.studio.inner().task_table.lock();
        (*table)[p.id].document = task;
    }
    p.run("conversation_list");  // records the chat in the tree

    Json state = p.run("conversation_update", Json{{"conversationId", active}, {"rewindTo", "m2"}, {"title", "ignored"}});
    Json rewound = p.read_json(p.task_path());
    // The target message is kept: rewinding to m2 leaves m1 and m2.
    EXPECT_EQ(rewound["messages"], Json::array({four[0], four[1]}));
    EXPECT_EQ(rewound["status"], "complete");
    EXPECT_EQ(rewound["phase"], "complete");
    EXPECT_EQ(rewound["title"], "Colours");
    EXPECT_EQ(rewound["approvals"], task["approvals"]);
    EXPECT_EQ(rewound["workLog"], Json::parse(R"([{"request":"make the header…"}])"));
    // The shortened chat counts as a new task, with an id of its own.
    EXPECT_NE(rewound["id"], task["id"]);
    // Json keeps insertion order, so this compares the order of the keys as well as their names.
    std::vector<std::string> keys;
    for (auto it = rewound.begin(); it != rewound.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "status", "phase", "messages", "costUsd",
                                              "attempt", "approvals", "workLog", "title"}));
    EXPECT_EQ(p.memory_task(), rewound);
    // The dropped messages are still reachable as a branch, named by its last message m4. This
    // works only because the earlier list call had recorded all four in the tree.
    EXPECT_EQ(state["items"][0]["branches"], Json::parse(R"([{"id":"m4","label":"footer done"}])"));
    EXPECT_NE(p.index().items[0].title, "ignored");

    struct Case {
        Json input;
        std::string_view error;
    };
    std::string other = new_id();
    // The first three rows fail on the form of the message id: 129 characters, empty and null. The
    // fourth names a chat that is not open, and the last has a valid form but matches no message.
    std::vector<Case> cases = {
        {Json{{"conversationId", active}, {"rewindTo", std::string(129, 'x')}}, conversations::INVALID_MESSAGE_ID},
        {Json{{"conversationId", active}, {"rewindTo", ""}}, conversations::INVALID_MESSAGE_ID},
        {Json{{"conversationId", active}, {"rewindTo", nullptr}}, conversations::INVALID_MESSAGE_ID},
        {Json{{"conversationId", other}, {"rewindTo", "m1"}}, conversations::OPEN_CHAT_FIRST},
        {Json{{"conversationId", active}, {"rewindTo", "nope"}}, studio_core::conversation_tree::MESSAGE_GONE},
    };
    Json before = p.read_json(p.task_path());
    for (const Case& c : cases) EXPECT_EQ(p.refusal("conversation_update", c.input), c.error) << c.input.dump();
    EXPECT_EQ(p.read_json(p.task_path()), before);
}

TEST(ConversationCommand, PrologueKeepsTheRecordInStepWithItsChat) {
    Project p;
    p.run("conversation_list");
    chat(p, Json::array({message("m1", "user", "  a   new\nbanner ", "2030-01-01T00:00:00+00:00")}));
    Json state = p.run("conversation_list");
    // The title comes from the user message with runs of whitespace collapsed and the ends
    // trimmed, and the record takes the message's time as its own update time.
    EXPECT_EQ(state["items"][0]["title"], "a new banner");
    EXPECT_EQ(state["items"][0]["updatedAt"], "2030-01-01T00:00:00+00:00");
    EXPECT_TRUE(fs::exists(studio_core::conversation_tree::file(p.store(), p.active())));

    // While a turn runs the tree is left alone.
    fs::remove(studio_core::conversation_tree::file(p.store(), p.active()));
    // The tree file was just removed, so only a new write could bring it back. Its absence after
    // the next list shows that the running status prevented that write.
    chat(p, Json::array({message("m1", "user", "x")}), "running");
    p.run("conversation_list");
    EXPECT_FALSE(fs::exists(studio_core::conversation_tree::file(p.store(), p.active())));

    // Unknown names still run the prologue.
    EXPECT_EQ(p.studio.conversation_command("conversation_delete", p.input()).error(),
              conversations::UNSUPPORTED_OPERATION);
    // The given projectId replaces the one that input() fills in, so the command sees an
    // unregistered project.
    EXPECT_EQ(p.refusal("conversation_list", Json{{"projectId", "nope"}}), "المشروع غير مسجل. / Project is not registered.");
}
