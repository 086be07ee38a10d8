/*
 * Checks the JSON helpers behind a task: building fresh tasks and messages, naming the tool of a
 * reply, picking one language out of a note and settling draft messages. These cases work on
 * values held in memory, several as tables that are run against a fresh copy. The store offer test
 * at the end differs, as it changes a set shared by the process and has to empty it again.
 */
#include "studio-core/tasks/task_file.hpp"

#include "studio-core/store_offer.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
namespace tasks = studio_core::tasks;

TEST(TaskFile, FreshTasksAndMessages) {
    Json a = tasks::empty_task("p1");
    Json b = tasks::empty_task("p1");
    EXPECT_NE(a["id"], b["id"]);
    // With the random part made equal, the comparison shows that nothing but the id varies between
    // two fresh tasks.
    b["id"] = a["id"];
    EXPECT_EQ(a, b);
    // Comparing text also pins the order of the keys and the form of the numbers: a cost of 0.0
    // would equal 0 as JSON but print differently.
    EXPECT_EQ(a.dump(), R"({"id":")" + a["id"].get<std::string>() +
                            R"(","projectId":"p1","status":"idle","phase":"plan","messages":[],"costUsd":0,"attempt":1,"approvals":[]})");

    Json m = tasks::message("system", " / note ", "plan");
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "createdAt", "kind"}));
    EXPECT_EQ(m["content"], " / note ");
    EXPECT_EQ(m["id"].get<std::string>().size(), 36u);
}

TEST(TaskFile, ReplyNamesOnlyKnownTools) {
    struct Case {
        Json tool;
        bool named;
    };
    // "Claude" and "pi " show that names match exactly, with no case folding or trimming; 5 and
    // null show that a tool that is not text is dropped without an error.
    for (const Case& c : {Case{"claude", true}, Case{"antigravity", true}, Case{"kimi", true}, Case{"grok-build", true},
                          Case{"Claude", false}, Case{"robot", false}, Case{"pi ", false}, Case{5, false}, Case{nullptr, false}}) {
        Json reply = tasks::reply("hi", c.tool);
        EXPECT_EQ(reply["role"], "assistant");
        EXPECT_EQ(reply["kind"], "message");
        EXPECT_EQ(reply.contains("tool"), c.named) << c.tool.dump();
    }
    EXPECT_EQ(tasks::tool_name(Json{{"tool", "codex"}}), "codex");
    EXPECT_EQ(tasks::tool_name(Json{{"tool", 1}}), "");
    EXPECT_EQ(tasks::tool_name(Json::array()), "");
}

TEST(TaskFile, LanguageHalfOfANote) {
    // Without a separator the text comes back whole, outer spaces included. Otherwise the first
    // slash divides it and each half is trimmed, so the second half here keeps its own slash.
    EXPECT_EQ(tasks::note_in("  no separator  ", true), "  no separator  ");
    EXPECT_EQ(tasks::note_in(" عربي / English / more ", true), "عربي");
    EXPECT_EQ(tasks::note_in(" عربي / English / more ", false), "English / more");
}

TEST(TaskFile, SettlingDraftMessages) {
    Json task = Json::parse(R"({"extra":{"kept":true},"messages":[
        {"role":"assistant","proposalStatus":"draft","content":"a"},
        {"role":"user","proposalStatus":"draft"},
        {"role":"assistant","proposalStatus":"proposed"},
        {"role":"assistant"}]})");
    struct Case {
        std::string word;
        Json first;  // the first message afterwards
    };
    // "normal" removes the status, the next two words replace it in place, and "expired" is not
    // accepted, so the draft stays as it was.
    for (const Case& c : {Case{"normal", Json::parse(R"({"role":"assistant","content":"a"})")},
                          Case{"not-applied", Json::parse(R"({"role":"assistant","proposalStatus":"not-applied","content":"a"})")},
                          Case{"proposed", Json::parse(R"({"role":"assistant","proposalStatus":"proposed","content":"a"})")},
                          Case{"expired", task["messages"][0]}}) {
        Json settled = task;
        tasks::settle_draft_messages(settled, c.word);
        EXPECT_EQ(settled["messages"][0], c.first) << c.word;
        // Only an assistant message still in draft may change: this one is a draft of the user,
        // the next is already proposed.
        EXPECT_EQ(settled["messages"][1], task["messages"][1]) << c.word;
        EXPECT_EQ(settled["messages"][2], task["messages"][2]) << c.word;
        EXPECT_EQ(settled["extra"], task["extra"]) << c.word;
        EXPECT_EQ(settled.begin().key(), "extra");
    }
    Json odd{{"messages", "x"}};
    tasks::settle_draft_messages(odd, "normal");
    EXPECT_EQ(odd["messages"], "x");
}

TEST(StoreOffer, ApplyingMatchesTheWholeProjectId) {
    namespace offer = studio_core::store_offer;
    // "p1" is a prefix of "p10", so a match on the bare start of the key would report the wrong
    // project.
    offer::active()->insert(offer::offer_key("p10", "o1"));
    EXPECT_FALSE(offer::applying("p1"));
    EXPECT_TRUE(offer::applying("p10"));
    offer::active()->clear();
    EXPECT_FALSE(offer::applying("p10"));
}
