/*
 * Checks that switching or deleting a conversation ends in one complete state, even after a crash,
 * and is refused while work is pending. The command records the intended index in switch.json;
 * from then on a later load finishes the change, or refuses and leaves the journal where it is.
 * The tests reach such states by killing a child process after a given step or by writing the
 * journal by hand, and then load the project through a new or the same Studio. The rest covers the
 * first load, the idle check and the gates that other commands pass.
 */
#include "studio-core/conversations.hpp"

#include "core/conversations_fixture.hpp"
#include "studio-core/process.hpp"
#include "studio-core/store_offer.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using conversation_test::message;
using conversation_test::new_id;
using conversation_test::Project;
using conversation_test::task_with;
using studio_core::Json;
using studio_core::Studio;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

namespace {

const std::string NOT_IDLE(conversations::NOT_IDLE);

// Two conversations: A (inactive, its saved task left "running" by a crash) and B (active,
// holding a sketch exchange).
struct TwoChats : Project {
    std::string a, b;
    // These hold what was on disk before the switch, and recovery is measured against them.
    Json a_task, b_task;

    TwoChats() {
        // Written before the first load, which adopts an existing task file as conversation A.
        // Creating B then moves A's task to its saved file.
        Json first = task_with(id, Json::array({message("a1", "user", "make it teal")}));
        first["title"] = "Teal";
        write_json(task_path(), first);
        a = run("conversation_list")["activeId"];
        b = run("conversation_create", Json{{"title", "Second"}})["activeId"];
        run("sketch_note", Json{{"conversationId", b}, {"request", "sketch a hero"}, {"reply", "here it is"}});
        // B is active, so its task is in the project's task file, while A's is read from the saved
        // file below.
        b_task = read_json(task_path());

        a_task = read_json(saved(a));
        // Changed on disk only, after the commands have run, as a process that died in the middle
        // of a turn would leave it. The appended draft becomes message 1, which the recovery test
        // inspects.
        a_task["status"] = "running";
        a_task["messages"].push_back(Json{{"id", "a2"}, {"role", "assistant"}, {"content", "drafting"},
                                          {"createdAt", "2026-01-01T00:00:01+00:00"}, {"proposalStatus", "draft"}});
        write_json(saved(a), a_task);
    }

    // A fresh process's view of the project: a new Studio on the same data folder.
    Json reload() {
        // A new Studio starts with no tasks in memory, so what it reports has to come from the
        // files, including the recovery of a journal left behind.
        Studio fresh = std::move(Studio::create(dir / "data")).value();
        auto state = fresh.invoke("conversation_list", input());
        EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
        return state.ok() ? *state : Json();
    }
};

// Runs one command in a process of its own, since a SIGKILL in the test process would end the
// whole test. The step is passed as the last argument. The result is the raw wait status, to be
// read with WIFEXITED and WIFSIGNALED, or -1 when the child could not be started.
int run_child(const fs::path& data, const std::string& command, const Json& input, int step) {
    studio_core::process::Spawn spawn;
    spawn.program = test_support::binary_dir() / "tests" / "conversation_switch_child";
    spawn.args = {data.string(), command, input.dump(), std::to_string(step)};
    spawn.env = {"PATH=/usr/bin:/bin"};
    spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = false;
    auto child = studio_core::process::Child::spawn(spawn);
    EXPECT_TRUE(child.ok());
    return child.ok() ? (*child)->reap() : -1;
}

}  // namespace

TEST(ConversationSwitch, KilledAtEachStepEndsInOneWholeState) {
    // Step 0 lets the command finish and serves as the reference; steps 1 to 9 end in a kill.
    for (int step = 0; step <= 9; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        TwoChats p;
        int status = run_child(p.dir / "data", "conversation_select", p.input(Json{{"conversationId", p.a}}), step);
        if (step == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        // The journal is the turning point. A kill after step 3 leaves no journal, and the reload
        // stays on B; after step 4 the journal exists, and the reload finishes the switch to A.
        bool journal_written = step == 0 || step >= 4;
        // The journal is on disk only for kills after steps 4 to 7. From step 8 it has been
        // removed again, and an unbroken run leaves none either.
        EXPECT_EQ(fs::exists(p.store() / "switch.json"), journal_written && step != 0 && step < 8);

        Json state = p.reload();
        EXPECT_FALSE(fs::exists(p.store() / "switch.json"));
        Json task = p.read_json(p.task_path());
        if (journal_written) {
            EXPECT_EQ(state["activeId"], p.a);
            EXPECT_EQ(task["id"], p.a_task["id"]);
            // A was saved as "running", so activating it also applies the repair for turns cut
            // short, and the draft is marked as not applied.
            EXPECT_EQ(task["status"], "interrupted");
            EXPECT_EQ(task["error"], conversations::APP_CLOSED);
            EXPECT_EQ(task["messages"][1]["proposalStatus"], "not-applied");
        } else {
            EXPECT_EQ(state["activeId"], p.b);
            // Without a journal the old task must be exactly as it was, not a mixture of both
            // chats.
            EXPECT_EQ(task, p.b_task);
        }
        // B's saved copy is complete from step 2, before the journal appears at step 4. Recovery
        // can therefore replace the task file with A's without losing B's work. After step 1
        // nothing is promised about the copy.
        if (step >= 2 || step == 0) {
            EXPECT_EQ(p.read_json(p.saved(p.b)), p.b_task);
        }
    }
}

TEST(ConversationSwitch, ReplayNeverPutsAnOlderSavedTaskOverNewerWork) {
    TwoChats p;
    p.run("conversation_select", Json{{"conversationId", p.a}});
    // The switch has already finished, so this journal names the index that is in force and
    // replaying it has nothing left to change.
    Json journal{{"version", 1}, {"nextIndex", conversations::to_json(p.index())}};

    // The journal stayed behind (its removal failed) and work went on in the task file.
    Json newer = p.read_json(p.task_path());
    // The added message exists only in the task file; A's saved copy is older. Restoring that copy
    // during the replay would lose the message.
    newer["messages"].push_back(message("a3", "user", "newer work"));
    p.write_json(p.task_path(), newer);
    // The second round repeats the same journal to show that replaying it again changes nothing.
    for (int replay = 0; replay < 2; ++replay) {
        p.write_json(p.store() / "switch.json", journal);
        p.reload();
        EXPECT_FALSE(fs::exists(p.store() / "switch.json"));
        EXPECT_EQ(p.read_json(p.task_path()), newer) << "replay " << replay;
        EXPECT_EQ(p.active(), p.a);
    }
}

TEST(ConversationSwitch, RecoveryRefusalsKeepTheJournal) {
    TwoChats p;
    conversations::Index next = p.index();
    // The index on disk still names B, so this journal describes a switch to A that has yet to be
    // carried out.
    next.active_id = p.a;
    auto journal = [&](const conversations::Index& index, Json extra = Json::object()) {
        Json value{{"version", 1}, {"nextIndex", conversations::to_json(index)}};
        for (auto it = extra.begin(); it != extra.end(); ++it) value[it.key()] = *it;
        p.write_json(p.store() / "switch.json", value);
    };

    // A turn of this process is running: every load is refused until it ends.
    journal(next);
    {
        // The inner scope releases the table before the refusals below run commands that have to
        // consult it.
        auto table = p.studio.inner().task_table.lock();
        (*table)[p.id].document["status"] = "running";
    }
    EXPECT_EQ(p.refusal("conversation_list"), conversations::FINISH_TURN_FIRST);
    // Asking for the task status is refused as well, so the pending switch cannot be bypassed by a
    // command that only reads.
    EXPECT_EQ(p.refusal("task_status"), conversations::FINISH_TURN_FIRST);
    {
        auto table = p.studio.inner().task_table.lock();
        (*table)[p.id].document["status"] = "complete";
    }
    // The journal survived both refusals, and once the turn has ended the next load completes the
    // switch.
    EXPECT_EQ(p.run("conversation_list")["activeId"], p.a);

    struct Case {
        std::string name;
        Json journal;
        std::string error;
    };
    // With both chats archived, the index names an active chat that may not be active.
    conversations::Index archived = p.index();
    archived.items[0].archived = true;
    archived.items[1].archived = true;
    // This id is still in the next index, so a journal that also wants it deleted contradicts
    // itself.
    std::string listed = p.index().items[1].id;
    std::vector<Case> cases = {
        {"no index", Json{{"version", 1}}, std::string(conversations::JOURNAL_INVALID)},
        {"archived active", Json{{"version", 1}, {"nextIndex", conversations::to_json(archived)}},
         std::string(conversations::ACTIVE_MISSING)},
        {"deleted still listed", Json{{"version", 1}, {"nextIndex", conversations::to_json(p.index())}, {"deleteId", listed}},
         std::string(conversations::INVALID_DELETION_JOURNAL)},
        {"deleted id malformed", Json{{"version", 1}, {"nextIndex", conversations::to_json(p.index())}, {"deleteId", 7}},
         std::string(conversations::INVALID_DELETION_JOURNAL)},
    };
    for (const Case& c : cases) {
        p.write_json(p.store() / "switch.json", c.journal);
        EXPECT_EQ(p.refusal("conversation_list"), c.error) << c.name;
        // The journal must outlast the refusal: removing it would lose the only record of the
        // unfinished change.
        EXPECT_TRUE(fs::exists(p.store() / "switch.json")) << c.name;
    }
    fs::remove(p.store() / "switch.json");
}

TEST(ConversationSwitch, DeletionJournalCompletes) {
    TwoChats p;
    // Creating a third chat makes it the active one, so B can be deleted without touching the task
    // file.
    p.run("conversation_create", Json{{"title", "Third"}});
    conversations::Index index = p.index();
    std::string doomed = p.b;
    // Only this copy loses the chat; the index on disk still lists it, and the journal alone
    // carries the deletion.
    conversations::remove(index, doomed);
    p.write_json(p.store() / "switch.json", Json{{"version", 1}, {"nextIndex", conversations::to_json(index)}, {"deleteId", doomed}});
    Json active_before = p.read_json(p.task_path());
    Json state = p.reload();
    EXPECT_EQ(state["items"].size(), 2u);
    EXPECT_FALSE(fs::exists(p.saved(doomed)));
    EXPECT_FALSE(fs::exists(p.store() / "switch.json"));
    EXPECT_EQ(p.read_json(p.task_path()), active_before);  // the active chat did not change

    // Its saved task already gone: still completes.
    index = p.index();
    std::string second = index.items[0].id;
    conversations::remove(index, second);
    // Stands for a deletion that stopped after removing the file but before clearing the journal.
    // The replay must accept the absent file, or it could never finish.
    fs::remove(p.saved(second));
    p.write_json(p.store() / "switch.json", Json{{"version", 1}, {"nextIndex", conversations::to_json(index)}, {"deleteId", second}});
    EXPECT_EQ(p.reload()["items"].size(), 1u);
}

TEST(ConversationLoad, FirstLoadMakesTheFirstConversation) {
    struct Case {
        // Empty when the project has no task file at all, which differs from a task without
        // messages.
        std::optional<Json> task;
        std::string title;
        bool auto_title;
    };
    Json titled = task_with("", Json::array({message("u", "user", "from the chat")}));
    titled["title"] = "Stored title";
    // Spaces at the ends are trimmed and inner runs reduced to one, so "  from   the chat " gives
    // "from the chat".
    Json untitled = task_with("", Json::array({message("u", "user", "  from   the chat ")}));
    Json secret_title = untitled;
    // A stored title that looks like a token is ignored. The title then comes from the first
    // message and counts as automatic, as if none had been stored.
    secret_title["title"] = "ghp_" + std::string(30, 'z');
    std::vector<Case> cases = {
        {titled, "Stored title", false},
        {untitled, "from the chat", true},
        {secret_title, "from the chat", true},
        {task_with("", Json::array()), "محادثة جديدة", true},
        {std::nullopt, "محادثة جديدة", true},
    };
    for (const Case& c : cases) {
        Project p;
        if (c.task) {
            Json task = *c.task;
            // The project id is known only now, and a task that carries another id would be
            // refused as invalid.
            task["projectId"] = p.id;
            p.write_json(p.task_path(), task);
        }
        Json state = p.run("conversation_list");
        ASSERT_EQ(state["items"].size(), 1u);
        EXPECT_EQ(state["items"][0]["title"], c.title);
        conversations::Index index = p.index();
        EXPECT_EQ(index.items[0].auto_title, c.auto_title);
        // After the first load the saved copy, the task file and the task in memory have to agree,
        // so a later switch starts from one common state.
        EXPECT_EQ(p.read_json(p.saved(index.active_id)), p.read_json(p.task_path()));
        EXPECT_EQ(p.memory_task(), p.read_json(p.task_path()));
        if (!c.task) {
            EXPECT_EQ(p.read_json(p.task_path())["status"], "idle");
        }
    }
}

TEST(ConversationSwitch, SelectingAChatWithoutSavedTaskKeepsTheOldOne) {
    TwoChats p;
    // The index still lists A but its content is gone. The refusal must come before the journal is
    // written; otherwise later loads would try to finish a switch that cannot succeed.
    fs::remove(p.saved(p.a));
    EXPECT_EQ(p.refusal("conversation_select", Json{{"conversationId", p.a}}), conversations::STATE_INVALID);
    EXPECT_EQ(p.active(), p.b);
    EXPECT_FALSE(fs::exists(p.store() / "switch.json"));
    EXPECT_EQ(p.read_json(p.task_path()), p.b_task);
}

TEST(ConversationIdle, EachBusyStateRefusesTheSwitch) {
    struct Case {
        std::string name;
        // A case brings about one reason for being busy, in the task passed in, in the table or on
        // disk, so that the refusal can be traced to it.
        std::function<void(Project&, Json&, Studio::TaskTable&)> busy;
    };
    std::vector<Case> cases = {
        {"worker", [](Project& p, Json&, Studio::TaskTable& t) {
             studio_core::process::Spawn spawn;
             spawn.program = "/bin/true";
             spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = false;
             // The program may already have ended when the check runs, so a worker that is still
             // entered in the table has to count as busy whether or not it is alive.
             t[p.id].worker = std::move(studio_core::process::Child::spawn(spawn)).value();
         }},
        {"running", [](Project&, Json& task, Studio::TaskTable&) { task["status"] = "running"; }},
        {"awaiting", [](Project&, Json& task, Studio::TaskTable&) { task["status"] = "awaiting-approval"; }},
        {"task approval", [](Project&, Json& task, Studio::TaskTable&) {
             task["approvals"] = Json::parse(R"([{"id":"x","status":"pending"}])");
         }},
        {"approvals file", [](Project& p, Json&, Studio::TaskTable&) {
             // The task itself has no pending approval here; the entry exists only in the
             // project's approvals file, which the check must read as well.
             p.write_json(p.root / ".kiv-studio/approvals.json", Json::parse(R"([{"id":"x","status":"pending"}])"));
         }},
        {"bundle offer", [](Project& p, Json&, Studio::TaskTable&) {
             studio_core::store_offer::active()->insert(studio_core::store_offer::offer_key(p.id, "o1"));
         }},
    };
    for (const Case& c : cases) {
        Project p;
        p.run("conversation_list");
        Json task = p.memory_task();
        {
            auto table = p.studio.inner().task_table.lock();
            // The project is idle before the change, so the refusal that follows can only come
            // from what the case did.
            EXPECT_TRUE(p.studio.require_conversation_idle(p.root, p.id, task, *table).ok()) << c.name;
            c.busy(p, task, *table);
            auto refused = p.studio.require_conversation_idle(p.root, p.id, task, *table);
            ASSERT_FALSE(refused.ok()) << c.name;
            EXPECT_EQ(refused.error(), NOT_IDLE) << c.name;
            (*table)[p.id].worker.reset();
        }
        // The set of offers is shared by the whole process, so an entry left in it would outlive
        // this case.
        studio_core::store_offer::active()->clear();
    }
}

TEST(ConversationGates, ReadyAndTaskReadGates) {
    Project p;
    // Nothing has been loaded for this project yet, so the open offer is enough to close the ready
    // gate.
    studio_core::store_offer::active()->insert(studio_core::store_offer::offer_key(p.id, "o1"));
    EXPECT_EQ(p.studio.ensure_conversations_ready(p.input()).error(), conversations::BUNDLES_BUSY);
    // The routes that start or resume a turn pass the ready gate first.
    EXPECT_EQ(p.refusal("tool_task_start"), conversations::BUNDLES_BUSY);
    EXPECT_EQ(p.refusal("task_resume_signed_in"), conversations::BUNDLES_BUSY);
    studio_core::store_offer::active()->clear();
    ASSERT_TRUE(p.studio.ensure_conversation_task_read(p.input()).ok());
    // The read gate carried out the first load itself: the index is now on disk and the task in
    // memory.
    EXPECT_TRUE(fs::exists(p.store() / "index.json"));
    EXPECT_FALSE(p.memory_task().is_null());

    // With the task in memory and no journal there is nothing to do; a journal loads again.
    std::string first = p.active();
    std::string second = p.run("conversation_create", Json{{"title", "Two"}})["activeId"];
    conversations::Index back = p.index();
    // The second chat is active, while the journal points back to the first. The task is already
    // in memory, so only the journal's presence can make the gate load again.
    back.active_id = first;
    p.write_json(p.store() / "switch.json", Json{{"version", 1}, {"nextIndex", conversations::to_json(back)}});
    ASSERT_TRUE(p.studio.ensure_conversation_task_read(p.input()).ok());
    EXPECT_EQ(p.active(), first);
    EXPECT_NE(second, first);
    EXPECT_EQ(p.studio.ensure_conversation_task_read(Json::object()).error(), "Missing input: projectId");
}
