/*
 * Checks the digest of earlier chats that project_memory builds for a project: which chats are
 * read, which messages pair up into exchanges, where long texts are cut, and when a record is left
 * out for its size or for a credential. The fixture writes the index and the saved tasks straight
 * to disk, so no conversation command runs and a test decides the dates, owners and archive flags
 * itself. A test adds its chats first and asks for the digest afterwards, then compares the
 * records, their order and their texts.
 */
#include "studio-core/conversations.hpp"

#include "core/conversations_fixture.hpp"

#include <gtest/gtest.h>

using conversation_test::message;
using conversation_test::new_id;
using conversation_test::Project;
using studio_core::Json;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

namespace {

// A project whose index is written directly: an active chat and any number of others, each
// with its saved task.
struct Chats : Project {
    // The active id starts empty because no item exists yet; the constructor sets it once the
    // first chat has an id.
    conversations::Index index{1, id, "", {}};

    Chats() {
        fs::create_directories(store() / "tasks");
        // Added first so that it holds slot 0, and dated later than the other chats here: if the
        // active chat were not left out, it would rank as the most recent one.
        add("Active", Json::array({message("x", "user", "active chat")}), "2026-09-01");
        index.active_id = index.items[0].id;
        // add has already saved the index, but with an empty active id, so it has to be written
        // again.
        save();
    }
    // The owner goes only into the saved task; the index still lists the chat under this project.
    // That is how a test plants a task belonging to another project. An empty owner means the
    // fixture's own project.
    std::string add(std::string title, Json messages, std::string updated, bool archived = false,
                    std::string owner = "") {
        conversations::Conversation item = conversation_test::record(id, new_id(), updated);
        item.title = title;
        item.archived = archived;
        index.items.push_back(item);
        Json task = conversations::blank_task(owner.empty() ? id : owner);
        task["messages"] = std::move(messages);
        write_json(saved(item.id), task);
        save();
        return item.id;
    }
    void save() { write_json(store() / "index.json", conversations::to_json(index)); }
    Json memory() { return conversations::project_memory(root, id); }
};

// Builds alternating requests and replies: pairs(2) gives "q question 1", "answer 1", "q question
// 2", "answer 2". The prefix changes the requests only.
Json pairs(int count, std::string prefix = "q") {
    Json messages = Json::array();
    for (int i = 1; i <= count; ++i) {
        messages.push_back(message(prefix + std::to_string(i), "user", prefix + " question " + std::to_string(i)));
        messages.push_back(message("a" + std::to_string(i), "assistant", "answer " + std::to_string(i)));
    }
    return messages;
}

// Keeps the order of the records, so comparing the names also checks how the digest is sorted.
std::vector<std::string> chats_of(const Json& memory) {
    std::vector<std::string> names;
    for (const Json& record : memory) names.push_back(record["chat"]);
    return names;
}

}  // namespace

TEST(EarlierChats, LastFourExchangesAndTheFirstRequest) {
    Chats p;
    p.add("Six pairs", pairs(6), "2026-08-01");
    Json memory = p.memory();
    ASSERT_EQ(memory.size(), 1u);
    Json record = memory[0];
    EXPECT_EQ(record["chat"], "Six pairs");
    EXPECT_EQ(record["updatedAt"], "2026-08-01");
    // Of six pairs the last four remain, so entry 0 is pair 3. Request 1 has dropped out of that
    // window, which is why it is carried separately as the original request.
    ASSERT_EQ(record["exchanges"].size(), 4u);
    EXPECT_EQ(record["exchanges"][0], Json::parse(R"({"request":"q question 3","reply":"answer 3"})"));
    EXPECT_EQ(record["originalRequest"], "q question 1");
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also pins the order in which the keys are
    // written.
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chat", "updatedAt", "exchanges", "originalRequest"}));
}

TEST(EarlierChats, WhichMessagesBecomeExchanges) {
    Chats p;
    Json draft = message("d", "assistant", "draft reply");
    draft["proposalStatus"] = "draft";
    Json unapplied = message("n", "assistant", "not applied");
    unapplied["proposalStatus"] = "not-applied";
    Json tool = message("t", "system", "tool note");
    Json plan = message("p", "assistant", "plan");
    plan["kind"] = "plan";
    // The draft, the unapplied reply, the plan and the tool note are passed over without closing
    // the first request, so it still pairs with "real reply". A second reply finds no open
    // request, and a blank request opens none. The last request has no answer, so its exchange has
    // no reply key at all.
    Json messages = Json::array({message("early", "assistant", "before any request"), message("u1", "user", "first"),
                                 draft, unapplied, plan, tool, message("r1", "assistant", "real reply"),
                                 message("r2", "assistant", "second reply dropped"), message("b", "user", "   "),
                                 message("u2", "user", "second")});
    p.add("Mixed", messages, "2026-08-01");
    Json exchanges = p.memory()[0]["exchanges"];
    EXPECT_EQ(exchanges, Json::parse(R"([{"request":"first","reply":"real reply"},{"request":"second"}])"));
}

TEST(EarlierChats, WhichChatsAreRead) {
    Chats p;
    p.add("Archived", pairs(1), "2026-08-05", true);
    p.add("Other project", pairs(1), "2026-08-04", false, "someone-else");
    for (int i = 1; i <= 6; ++i) p.add("Recent " + std::to_string(i), pairs(1), "2026-07-0" + std::to_string(i));
    // By date the candidates are Other project, Empty, then Recent 6 down to Recent 1. Those are
    // eight chats, and the two that yield no record still use up their places, so Ninth stays out
    // although only six names appear.
    p.add("Empty", Json::array(), "2026-07-08");
    p.add("Ninth", pairs(1), "2026-06-01");
    // The active and archived chats never appear, the chat of another project neither, and the
    // ninth most recent is not read although one of the first eight gave nothing.
    EXPECT_EQ(chats_of(p.memory()),
              (std::vector<std::string>{"Recent 1", "Recent 2", "Recent 3", "Recent 4", "Recent 5", "Recent 6"}));

    Chats broken;
    broken.add("Fine", pairs(1), "2026-08-01");
    // An index that cannot be parsed gives an empty digest, not an error.
    test_support::write_file(broken.store() / "index.json", "{");
    EXPECT_EQ(broken.memory(), Json::array());
}

TEST(EarlierChats, ClipsAndTheSizeBudget) {
    Chats p;
    std::string long_first(3000, 'x');
    p.add("Long", Json::array({message("u1", "user", long_first), message("a1", "assistant", std::string(1000, 'y'))}), "2026-08-01");
    Json record = p.memory()[0];
    // The original request is limited to 2048 bytes with the ellipsis counted in: 2045 letters
    // plus the 3 bytes of "…" in UTF-8. The 600 and 900 limits below do not count it, so those
    // texts end up at 603 and 903 bytes.
    EXPECT_EQ(record["originalRequest"], std::string(2045, 'x') + "…");
    EXPECT_EQ(record["exchanges"][0]["request"], std::string(600, 'x') + "…");
    EXPECT_EQ(record["exchanges"][0]["reply"], std::string(900, 'y') + "…");

    Chats exact;
    // The raw text has 2052 bytes. Trimming comes before the limit, so the remaining 2048 fit
    // exactly and no ellipsis is added.
    exact.add("Exact", Json::array({message("u1", "user", "  " + std::string(2048, 'z') + "  ")}), "2026-08-01");
    EXPECT_EQ(exact.memory()[0]["originalRequest"], std::string(2048, 'z'));

    // Records of about 5 KiB each: the budget keeps the two most recent, listed oldest first.
    Chats budget;
    // After clipping, a record holds 2048 bytes of original request and two exchanges of 603 +
    // 903, together 5060 bytes before keys and punctuation.
    for (int i = 1; i <= 4; ++i) {
        char letter = static_cast<char>('a' + i);
        budget.add("Big " + std::to_string(i),
                   Json::array({message("u1", "user", std::string(2100, letter)), message("r1", "assistant", std::string(1000, 'b')),
                                message("u2", "user", std::string(700, letter)), message("r2", "assistant", std::string(1000, 'b'))}),
                   "2026-08-0" + std::to_string(i));
    }
    Json memory = budget.memory();
    EXPECT_EQ(chats_of(memory), (std::vector<std::string>{"Big 3", "Big 4"}));
    // The budget is measured on the compact JSON of the whole array, so keys, quotes and brackets
    // count too.
    EXPECT_LE(studio_core::dump_compact(memory).size(), conversations::MEMORY_BUDGET_BYTES);
}

TEST(EarlierChats, FirstRecordBeyondTheBudgetGivesNothing) {
    Chats p;
    Json messages = Json::array();
    // Quotes take two bytes each once written as JSON.
    for (int i = 0; i < 4; ++i) {
        // Four exchanges hold 4 × 1500 quotes and the original request 2048, about 8 KB of text
        // but about 16 KB once escaped. Unescaped it would be smaller than the two records kept in
        // the previous test, so the escaping is what breaks the budget.
        messages.push_back(message("u" + std::to_string(i), "user", std::string(600, '"')));
        messages.push_back(message("a" + std::to_string(i), "assistant", std::string(900, '"')));
    }
    messages[0]["content"] = std::string(2048, '"');
    p.add("Heavy", messages, "2026-08-01");
    EXPECT_EQ(p.memory(), Json::array());
}

TEST(EarlierChats, SecretsAreJudgedOnWholeTexts) {
    std::string token = "ghp_" + std::string(36, 'k');
    // The token sits past the clip limit of a reply: the clipped text would still carry its start.
    Chats clipped;
    // The reply has 880 + 1 + 40 characters, so a cut at 900 would keep the first 19 of the token,
    // too few to be recognised. Judging the full text first drops the entire exchange, its
    // harmless request included.
    clipped.add("Clipped", Json::array({message("u1", "user", "fine question"),
                                        message("a1", "assistant", std::string(880, 'y') + " " + token),
                                        message("u2", "user", "next question"), message("a2", "assistant", "next answer")}),
                "2026-08-01");
    Json exchanges = clipped.memory()[0]["exchanges"];
    EXPECT_EQ(exchanges, Json::parse(R"([{"request":"next question","reply":"next answer"}])"));

    // A first request holding a secret is not sent as the original request.
    Chats original;
    // The only request is rejected both as an exchange and as original request, and a chat with
    // nothing left gives no record.
    original.add("Original", Json::array({message("u1", "user", "my key " + token)}), "2026-08-01");
    EXPECT_EQ(original.memory(), Json::array());

    // A credential split over a request and its reply passes piece by piece, not as a whole.
    Chats split;
    split.add("Split", Json::array({message("u1", "user", "send it with bearer"),
                                    message("a1", "assistant", "abcdefghijklmnopqrstuvwxyz123")}),
              "2026-08-01");
    // This chat is older and so comes after the rejected one; its presence shows that one rejected
    // chat does not end the scan.
    split.add("Clean", pairs(1), "2026-07-01");
    EXPECT_EQ(chats_of(split.memory()), (std::vector<std::string>{"Clean"}));
}
