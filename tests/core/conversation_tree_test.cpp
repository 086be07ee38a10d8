/*
 * Checks the file that keeps the history of one chat as a tree, with one JSON entry per line under
 * a session line. Lines are only appended: a changed, removed or restored message is written as an
 * update, and the current state is worked out by reading the lines in order. Sync compares a chat
 * with that state and appends the differences; return_to moves the chat to an earlier message, and
 * alternatives lists the ends of the branches left behind. The tests read the raw lines as well as
 * the loaded entries, since both are part of the contract.
 */
#include "studio-core/conversation_tree.hpp"

#include "studio-core/conversations.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using studio_core::Json;
using studio_core::conversation_tree::Tree;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace tree = studio_core::conversation_tree;
namespace conversations = studio_core::conversations;

namespace {

const std::string CHAT = "conversation-0f8fad5b-d9cb-469f-a165-70867728950e";

// The fixed time makes it possible to see later that sync takes the time of an entry from its
// message.
Json msg(const std::string& id, const std::string& role, const std::string& content) {
    return Json{{"id", id}, {"role", role}, {"content", content}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

// A last piece without a line end counts as a line too: "a\nb" gives two lines, "a\n" gives one.
// Without that a cut-off line would go unnoticed.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

Json line(const std::filesystem::path& path, std::size_t n) { return Json::parse(lines_of(path).at(n)); }

std::vector<std::string> ids_of(const std::vector<Json>& messages) {
    std::vector<std::string> ids;
    for (const Json& m : messages) ids.push_back(m["id"]);
    return ids;
}

// Only works out the paths. The folder is not created, so a test can see when the code under test
// makes it.
struct Store {
    TempDir dir;
    std::filesystem::path folder = dir / "conversations";
    std::filesystem::path path = tree::file(folder, CHAT);

    // Writes entries directly, past the code under test. The tail gets no line end, which imitates
    // a write that was interrupted.
    void write_lines(const std::vector<Json>& entries, std::string tail = "") {
        std::string text;
        for (const Json& e : entries) text += studio_core::dump_compact(e) + "\n";
        write_file(path, text + tail);
    }
    // Reports a failed load and goes on with an empty tree, so a test that expects an error calls
    // Tree::load itself.
    Tree load() {
        auto loaded = Tree::load(path, CHAT);
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
        return loaded.ok() ? std::move(loaded).value() : Tree{};
    }
};

// The parent is a Json so that null can mark a root. An entry of another type gets no message
// field.
Json node(const std::string& id, Json parent, std::string type = "message") {
    Json entry{{"type", type}, {"id", id}, {"parentId", parent}, {"timestamp", "t"}};
    if (type == "message") entry["message"] = msg(id, "user", "text " + id);
    return entry;
}

}  // namespace

// A missing file loads as an empty tree, and nothing is created until there is something to write.
TEST(ConversationTree, MissingFileThenFirstAppendWritesTheSessionLine) {
    Store s;
    Tree t = s.load();
    EXPECT_TRUE(t.entries.empty());
    EXPECT_FALSE(t.needs_newline);
    ASSERT_TRUE(t.append(CHAT, {}).ok());
    EXPECT_FALSE(std::filesystem::exists(s.folder));  // nothing made for an empty append

    ASSERT_TRUE(t.append(CHAT, {node("m1", nullptr)}).ok());
    auto lines = lines_of(s.path);
    ASSERT_EQ(lines.size(), 2u);
    Json session = Json::parse(lines[0]);
    EXPECT_EQ(session["type"], "session");
    EXPECT_EQ(session["version"], 3);
    EXPECT_EQ(session["id"], CHAT);
    // A conversation is private, so only the owner may read or write its file.
    EXPECT_EQ(test_support::mode_of(s.path), 0600u);
    // Compact lines with the keys in their order.
    EXPECT_EQ(lines[1].rfind(R"({"type":"message","id":"m1","parentId":null,)", 0), 0u) << lines[1];
    // The tree in memory follows the append, and the session line is not counted among its
    // entries.
    EXPECT_EQ(t.entries.size(), 1u);
}

TEST(ConversationTree, TimeStampsHaveMillisecondsAndZ) {
    std::string stamp = tree::timestamp();
    // The date, the "T" and the time take 19 characters; the dot, three digits and "Z" bring it to
    // 24.
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp.back(), 'Z');
}

TEST(ConversationTree, CutOffLastLineIsSkippedAndTheNextAppendStartsAfresh) {
    Store s;
    s.write_lines({Json{{"type", "session"}, {"version", 3}, {"id", CHAT}, {"timestamp", "t"}}, node("m1", nullptr)},
                  R"({"type":"message","id":"m2","par)");
    Tree t = s.load();
    ASSERT_EQ(t.entries.size(), 1u);
    // Load remembers that the file ends in the middle of a line, so the next append can put a line
    // end first. Otherwise m3 would be glued to the broken text and lost with it.
    EXPECT_TRUE(t.needs_newline);
    ASSERT_TRUE(t.append(CHAT, {node("m3", "m1")}).ok());
    EXPECT_FALSE(t.needs_newline);

    Tree again = s.load();
    // The broken piece of m2 stays in the file as a line of its own and is skipped at each load,
    // leaving m1 and m3.
    ASSERT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.entries[1]["id"], "m3");
    EXPECT_FALSE(again.needs_newline);
    // No second session line although the file was not empty.
    auto lines = lines_of(s.path);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("\"session\"") != std::string::npos; }),
              1);
}

TEST(ConversationTree, UnsafeOrForeignFilesAreRefused) {
    {
        Store s;
        // The target is an ordinary empty file, so only the link itself can be the reason for the
        // refusal.
        write_file(s.dir / "real.jsonl", "");
        std::filesystem::create_directories(s.path.parent_path());
        std::filesystem::create_symlink(s.dir / "real.jsonl", s.path);
        EXPECT_EQ(Tree::load(s.path, CHAT).error(), tree::TREE_UNSAFE);
        // This tree was never loaded, so the append has to notice the link on its own. A link
        // could also appear after a load.
        Tree empty;
        empty.path = s.path;
        EXPECT_EQ(empty.append(CHAT, {node("m", nullptr)}).error(), tree::TREE_UNAVAILABLE);
        // The refusal must come before the write, so the file behind the link is still empty.
        EXPECT_EQ(read_file(s.dir / "real.jsonl"), "");
    }
    {
        Store s;
        std::filesystem::create_directories(s.path);
        EXPECT_EQ(Tree::load(s.path, CHAT).error(), tree::TREE_UNSAFE);
    }
    {
        Store s;
        // A session line with another id at the top means the file belongs to a different chat,
        // and none of it is used.
        Json other{{"type", "session"}, {"version", 3}, {"id", "conversation-other"}, {"timestamp", "t"}};
        s.write_lines({other, node("m1", nullptr)});
        EXPECT_EQ(Tree::load(s.path, CHAT).error(), tree::TREE_OTHER_CHAT);
        // The same line further down is only dropped.
        s.write_lines({"not json", node("m1", nullptr), other});
        EXPECT_EQ(s.load().entries.size(), 1u);
    }
    {
        Store s;
        // A byte that is not valid UTF-8 makes the whole file unavailable, unlike a cut-off line,
        // which is merely skipped.
        write_file(s.path, "{\"type\":\"message\",\"id\":\"\xff\"}\n");
        EXPECT_EQ(Tree::load(s.path, CHAT).error(), tree::TREE_UNAVAILABLE);
    }
    {
        Store s;
        std::filesystem::create_directories(s.path.parent_path());
        write_file(s.path, "");
        // Truncate enlarges the file without writing data, so the limit can be tried cheaply. The
        // exact size loads and one byte more is refused.
        ASSERT_EQ(::truncate(s.path.c_str(), static_cast<off_t>(tree::MAX_TREE_BYTES)), 0);
        EXPECT_TRUE(Tree::load(s.path, CHAT).ok());
        ASSERT_EQ(::truncate(s.path.c_str(), static_cast<off_t>(tree::MAX_TREE_BYTES + 1)), 0);
        EXPECT_EQ(Tree::load(s.path, CHAT).error(), tree::TREE_UNSAFE);
        // Sync loads the file before it appends, so it is bound by the same limit.
        EXPECT_EQ(tree::sync(s.folder, CHAT, Json::array({msg("a", "user", "x")})).error(), tree::TREE_UNSAFE);
    }
}

// These functions work on a plain list of entries, so no file is needed here.
TEST(ConversationTree, ViewsOfTheEntries) {
    // Two lines for m1 (the later wins), an update that removes m2 and one that brings it back.
    Json m1_later = node("m1", nullptr);
    m1_later["message"]["content"] = "second m1";
    // An update names its message by targetId; its own id is only that of the line. It carries
    // either a removal or a whole new message.
    Json removed{{"type", "message_update"}, {"id", "u1"}, {"parentId", "m2"}, {"timestamp", "t"}, {"targetId", "m2"}, {"removed", true}};
    Json back{{"type", "message_update"}, {"id", "u2"}, {"parentId", "m2"}, {"timestamp", "t"}, {"targetId", "m2"}, {"message", msg("m2", "user", "m2 back")}};
    std::vector<Json> entries = {node("m1", nullptr), m1_later, node("m2", "m1"), removed, back, Json{{"type", "other"}}};

    // Lines are applied in order, so the update with a message cancels the removal before it, and
    // the removed set ends up empty.
    tree::Versions v = Tree::versions(entries);
    EXPECT_EQ(v.latest["m1"]["content"], "second m1");
    EXPECT_EQ(v.latest["m2"]["content"], "m2 back");
    EXPECT_TRUE(v.removed.empty());
    // The map points into the list it was given, so that list must outlive the map and stay
    // unchanged. The second line for m1 has taken the place of the first.
    EXPECT_EQ(Tree::nodes(entries).at("m1"), &entries[1]);
    EXPECT_EQ(Tree::leaf(entries), "m2");  // updates never move the leaf
    // The walk goes from the leaf up to the root, and the result is turned round to start at the
    // root.
    EXPECT_EQ(Tree::branch(entries, std::string("m2")), (std::vector<std::string>{"m1", "m2"}));

    // A loop of parents yields each node once.
    std::vector<Json> loop = {node("a", "c"), node("b", "a"), node("c", "b")};
    // From c it goes to b, then to a, whose parent c was already seen, so the walk ends. Without
    // that check it would never finish.
    EXPECT_EQ(Tree::branch(loop, std::string("c")), (std::vector<std::string>{"a", "b", "c"}));

    // A summary leaf lists its parent chain, not itself.
    std::vector<Json> summary = {node("a", nullptr), node("b", "a"), node("s", "a", "branch_summary")};
    EXPECT_EQ(Tree::leaf(summary), "s");
    // The summary hangs under a and not under b, so the branch is just a. That is how a return
    // leaves later messages behind.
    EXPECT_EQ(Tree::branch(summary, std::string("s")), (std::vector<std::string>{"a"}));
    // An unknown leaf and no leaf both give an empty branch and not an error.
    EXPECT_TRUE(Tree::branch(summary, std::string("missing")).empty());
    EXPECT_TRUE(Tree::branch(summary, std::nullopt).empty());
}

// Each sync is checked by the number of lines it adds, since a needless line would make the file
// grow with every save.
TEST(TreeSync, RecordsNewChangedDroppedAndRestoredMessages) {
    Store s;
    Json chat = Json::array({msg("m1", "user", "hi"), msg("m2", "assistant", "hel"), msg("m3", "user", "more")});
    ASSERT_TRUE(tree::sync(s.folder, CHAT, chat).ok());
    auto lines = lines_of(s.path);
    // One session line and three messages.
    ASSERT_EQ(lines.size(), 4u);
    // Parents come from the order in the chat: the first message is a root, and each later one
    // hangs under the one before.
    EXPECT_EQ(line(s.path, 1)["parentId"], nullptr);
    EXPECT_EQ(line(s.path, 2)["parentId"], "m1");
    EXPECT_EQ(line(s.path, 3)["parentId"], "m2");
    EXPECT_EQ(line(s.path, 1)["timestamp"], "2026-01-01T00:00:00Z");

    // The same task again, with its keys in another order, adds nothing.
    Json reordered = Json::array();
    for (const Json& m : chat) {
        // The keys are put in from last to first. The content is equal, so comparing the written
        // text would wrongly see a change.
        Json flipped;
        for (auto it = m.rbegin(); it != m.rend(); ++it) flipped[it.key()] = it.value();
        reordered.push_back(flipped);
    }
    ASSERT_TRUE(tree::sync(s.folder, CHAT, reordered).ok());
    EXPECT_EQ(lines_of(s.path).size(), 4u);

    // A reply that grew: one update with the whole message.
    chat[1]["content"] = "hello there";
    ASSERT_TRUE(tree::sync(s.folder, CHAT, chat).ok());
    // The old line of m2 stays where it is and the update is added below it, which makes five.
    ASSERT_EQ(lines_of(s.path).size(), 5u);
    Json update = line(s.path, 4);
    EXPECT_EQ(update["type"], "message_update");
    EXPECT_EQ(update["targetId"], "m2");
    EXPECT_EQ(update["message"], chat[1]);

    // m3 leaves the chat: removed once, then nothing more; back again: one update.
    Json shorter = Json::array({chat[0], chat[1]});
    ASSERT_TRUE(tree::sync(s.folder, CHAT, shorter).ok());
    // The second call finds m3 already marked as removed and writes nothing, so the count is six
    // and not seven.
    ASSERT_TRUE(tree::sync(s.folder, CHAT, shorter).ok());
    ASSERT_EQ(lines_of(s.path).size(), 6u);
    EXPECT_EQ(line(s.path, 5)["removed"], true);
    ASSERT_TRUE(tree::sync(s.folder, CHAT, chat).ok());
    ASSERT_EQ(lines_of(s.path).size(), 7u);
    // The restoring line holds the whole message, so the current state can be read without going
    // back to the first line of m3.
    EXPECT_EQ(line(s.path, 6)["message"]["id"], "m3");

    // Ids that are not texts of 1 to 128 bytes are not recorded; a value that is no list is left.
    ASSERT_TRUE(tree::sync(s.folder, CHAT, Json::array({chat[0], chat[1], chat[2], msg(std::string(129, 'x'), "user", "long"),
                                                         Json{{"id", 5}, {"role", "user"}}})).ok());
    // The id of 129 bytes is one over the limit and the other id is a number. Both are passed over
    // without failing the sync.
    EXPECT_EQ(lines_of(s.path).size(), 7u);
    // A value that is no list counts as success, so the caller needs no check of its own.
    ASSERT_TRUE(tree::sync(s.folder, CHAT, Json("x")).ok());
}

// Returning deletes nothing. It adds a summary line under the chosen message, and this becomes the
// new leaf.
TEST(TreeReturn, BranchAndRewind) {
    Store s;
    Json four = Json::array({msg("m1", "user", "one"), msg("m2", "assistant", "two"), msg("m3", "user", "three"),
                             msg("m4", "assistant", "four")});
    // No file exists yet, so the four messages are recorded first and the return is made after
    // that.
    auto back = tree::return_to(s.folder, CHAT, four, "m2");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(ids_of(*back), (std::vector<std::string>{"m1", "m2"}));
    Json summary = Json::parse(lines_of(s.path).back());
    EXPECT_EQ(summary["type"], "branch_summary");
    // The parent is the message returned to, and fromId keeps the leaf that was left, here m4.
    EXPECT_EQ(summary["parentId"], "m2");
    EXPECT_EQ(summary["fromId"], "m4");
    EXPECT_EQ(summary["summary"], tree::RETURN_SUMMARY);

    auto branches = tree::alternatives(s.folder, CHAT);
    ASSERT_TRUE(branches.ok());
    // The branch left behind is listed by its last message, with that message's text as the label.
    // The current branch is not listed.
    EXPECT_EQ(*branches, Json::parse(R"([{"id":"m4","label":"four"}])"));

    // A new message on the returned chat, then back to the old fourth message.
    Json next = Json::array({four[0], four[1], msg("n3", "user", "  new question  ")});
    auto old = tree::return_to(s.folder, CHAT, next, "m4");
    ASSERT_TRUE(old.ok());
    // The way up from m4 passes through m3 to m2 and m1, so the old messages come back although
    // the chat passed in no longer had them.
    EXPECT_EQ(ids_of(*old), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
    // The roles are swapped: n3 is now the end that was left, and its label is trimmed.
    EXPECT_EQ(*tree::alternatives(s.folder, CHAT), Json::parse(R"([{"id":"n3","label":"new question"}])"));

    // An id that is not in the tree is an error, and the chat is not returned to some other
    // message instead.
    auto gone = tree::return_to(s.folder, CHAT, Json(*old), "nope");
    EXPECT_EQ(gone.error(), tree::MESSAGE_GONE);
}

TEST(TreeReturn, EmptyTreeSummaryAndLabelLength) {
    Store s;
    // There is no file at this point, and that means no alternatives and not a failure.
    EXPECT_EQ(*tree::alternatives(s.folder, CHAT), Json::array());
    std::string arabic;
    // This letter takes two bytes in UTF-8, so counting bytes and counting characters give
    // different results.
    for (int i = 0; i < 100; ++i) arabic += "ع";
    Json chat = Json::array({msg("m1", "user", "start"), msg("m2", "assistant", arabic)});
    ASSERT_TRUE(tree::return_to(s.folder, CHAT, chat, "m1").ok());
    Json branches = *tree::alternatives(s.folder, CHAT);
    ASSERT_EQ(branches.size(), 1u);
    std::string expected;
    for (int i = 0; i < 96; ++i) expected += "ع";
    // The label is cut at 96 characters, which are 192 bytes here. A limit in bytes would give a
    // shorter text and could split a letter.
    EXPECT_EQ(branches[0]["label"], expected);
}
