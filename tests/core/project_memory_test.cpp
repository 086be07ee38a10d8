/*
 * Tests a project's remembered facts, kept as dated lines in .kiv-studio/memory.md. Text goes in
 * through memory::command, which tidies and checks it before rewriting the file; it comes back
 * through list for display and for_turn for sending, and section turns sent facts into a prompt
 * block. The file may also be edited by hand, so parsing has to leave foreign lines alone and cope
 * with struck or expired ones. Several tests compare the file before and after a call, since a
 * refused command must change nothing on disk.
 */
#include "studio-core/project_memory.hpp"

#include "core/conversations_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <ctime>

using studio_core::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace memory = studio_core::project_memory;

namespace {

// Text holding this value counts as a secret: add refuses it with FACT_SECRET, and for_turn leaves
// it out when it was written into the file by hand.
const std::string TOKEN = "ghp_" + std::string(36, 'b');

// Gives the local calendar date so many days from now, negative for the past, in the form used for
// "until". Dates close to today are computed because a fixed one would pass from future to past as
// time goes on.
std::string day_offset(int days) {
    std::time_t when = std::time(nullptr) + days * 86400;
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// Repeats a whole piece rather than one char, which a letter of several UTF-8 bytes needs.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A project folder with the .kiv-studio directory already in place but no memory file yet. The
// members depend on one another in order: root is taken from dir and file from root, so they must
// stay declared this way.
struct Folder {
    TempDir dir;
    std::filesystem::path root = dir.path();
    std::filesystem::path file = root / ".kiv-studio" / "memory.md";
    Folder() { std::filesystem::create_directories(root / ".kiv-studio"); }

    Json run(Json input) {
        auto result = memory::command(root, input);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
        return result.ok() ? std::move(result).value() : Json();
    }
    // Returns "<ok>" when the command unexpectedly succeeds, so that the caller's comparison with
    // an error text fails as well.
    std::string refusal(Json input) {
        auto result = memory::command(root, input);
        EXPECT_FALSE(result.ok());
        return result.ok() ? "<ok>" : result.error();
    }
    // Leaves "source" out when none is given, which is how the tests reach the default of
    // merchant.
    Json add(std::string text, Json source = nullptr) {
        Json input{{"action", "add"}, {"text", text}};
        if (!source.is_null()) input["source"] = source;
        return run(input);
    }
    // Goes through list, so the order is the display order and not the order of lines in the file.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        Json view = memory::list(root);
        for (const Json& entry : view["entries"]) out.push_back(entry["text"]);
        return out;
    }
};

}  // namespace

TEST(ProjectMemory, FirstFactWritesTheHeaderAndOneLine) {
    Folder f;
    Json view = f.add("  Brand   colour\nis  teal  ");
    // Runs of spaces and the line break become single spaces and the ends are trimmed. The header
    // is written because the file did not exist.
    EXPECT_EQ(read_file(f.file), std::string(memory::HEADER) + "- " + memory::today() +
                                     " · from merchant · Brand colour is teal\n");
    ASSERT_EQ(view["entries"].size(), 1u);
    Json entry = view["entries"][0];
    EXPECT_EQ(entry["text"], "Brand colour is teal");
    EXPECT_EQ(entry["source"], "merchant");
    EXPECT_EQ(entry["until"], nullptr);
    EXPECT_EQ(entry["active"], true);
    // The view carries the identifier computed from the tidied text, which is what a later remove
    // has to send back.
    EXPECT_EQ(entry["id"], memory::id("Brand colour is teal"));
    EXPECT_EQ(view["limits"], Json::parse(R"({"chars":300,"facts":40})"));

    // The same fact with other spacing and without its full stop is not stored twice.
    std::string before = read_file(f.file);
    // The different source does not matter either: the stored line keeps its date and its merchant
    // source, and the file stays byte for byte the same.
    f.add("Brand  colour is teal.", "chat");
    EXPECT_EQ(read_file(f.file), before);
    f.add("Tone is warm", "chat");
    EXPECT_NE(read_file(f.file).find(" · from chat · Tone is warm\n"), std::string::npos);
    f.add("Prices in SAR", "Chat");  // only "chat" exactly names a chat
    EXPECT_NE(read_file(f.file).find(" · from merchant · Prices in SAR\n"), std::string::npos);
}

TEST(ProjectMemory, RefusedFactsLeaveTheFileAlone) {
    Folder f;
    f.add("Kept fact");
    std::string before = read_file(f.file);
    struct Case {
        Json input;
        std::string_view error;
    };
    // Whitespace alone is tidied to nothing and so counts as empty. " · " separates the parts of a
    // line and "~~" marks a struck fact, so text holding them could not be read back as it was
    // written.
    std::vector<Case> cases = {
        {Json{{"action", "add"}, {"text", 5}}, memory::INVALID_FACT},
        {Json{{"action", "add"}}, memory::INVALID_FACT},
        {Json{{"action", "add"}, {"text", " \n\t "}}, memory::FACT_EMPTY},
        {Json{{"action", "add"}, {"text", repeat("ب", 301)}}, memory::FACT_TOO_LONG},
        {Json{{"action", "add"}, {"text", "a · b"}}, memory::FACT_RESERVED},
        {Json{{"action", "add"}, {"text", "a ~~b"}}, memory::FACT_RESERVED},
        {Json{{"action", "add"}, {"text", "key " + TOKEN}}, memory::FACT_SECRET},
        {Json{{"action", "remove"}, {"id", 3}}, memory::INVALID_FACT},
        {Json{{"action", "forget"}}, memory::UNKNOWN_ACTION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.refusal(c.input), c.error) << c.input.dump();
        EXPECT_EQ(read_file(f.file), before) << c.input.dump();
    }
    // Length is counted in characters, not bytes: this letter takes two bytes in UTF-8, so 300 of
    // them are 600 bytes and still fit, while the 301 above were refused.
    f.add(repeat("ب", 300));
    EXPECT_EQ(f.texts().front(), repeat("ب", 300));
    // Missing or non-text actions list.
    EXPECT_EQ(f.run(Json::object())["entries"].size(), 2u);
    EXPECT_EQ(f.run(Json{{"action", 1}})["entries"].size(), 2u);
}

TEST(ProjectMemory, ParsingHandWrittenLines) {
    std::string past = day_offset(-2), future = day_offset(2);
    // A line with the entry it should give, or nullopt where it is not a fact. The entry's values
    // are date, source, text, until and struck.
    struct Case {
        std::string line;
        std::optional<memory::Entry> entry;
    };
    // An "until" part counts only with a real date after it; "2026-13-01" and "soon" stay in the
    // text. The line's own date must exist too, which rules out 30 February, and be written in
    // full. Separators need exactly one space on each side, and a struck line with nothing between
    // its marks is no fact.
    std::vector<Case> cases = {
        {"- 2026-02-03 · from merchant · Teal", memory::Entry{"2026-02-03", "merchant", "Teal", std::nullopt, false}},
        {"- 2026-02-03 · Teal · until " + future, memory::Entry{"2026-02-03", "", "Teal", future, false}},
        {"- 2026-02-03 · from chat · Sale · until 2026-13-01", memory::Entry{"2026-02-03", "chat", "Sale · until 2026-13-01", std::nullopt, false}},
        {"- 2026-02-03 · Sale · until soon", memory::Entry{"2026-02-03", "", "Sale · until soon", std::nullopt, false}},
        {"- 2026-02-03 · ~~Old slogan~~", memory::Entry{"2026-02-03", "", "Old slogan", std::nullopt, true}},
        {"- 2026-02-03 · from me · ~~~~Gone~~ ", memory::Entry{"2026-02-03", "me", "Gone", std::nullopt, true}},
        {"- 2026-02-30 · Not a day", std::nullopt},
        {"- 2026-2-3 · Short date", std::nullopt},
        {"- 2026-02-03 ·Tight", std::nullopt},
        {"- 2026-02-03  · Spaced", std::nullopt},
        {"* 2026-02-03 · Other bullet", std::nullopt},
        {"- 2026-02-03 · ~~ ~~", std::nullopt},
    };
    for (const Case& c : cases) {
        auto entry = memory::parse_line(c.line);
        // Stops the test on a mismatch, because the lines below read through both optionals.
        ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.line;
        if (!entry) continue;
        EXPECT_EQ(entry->date, c.entry->date) << c.line;
        EXPECT_EQ(entry->source, c.entry->source) << c.line;
        EXPECT_EQ(entry->text, c.entry->text) << c.line;
        EXPECT_EQ(entry->until, c.entry->until) << c.line;
        EXPECT_EQ(entry->struck, c.entry->struck) << c.line;
    }
    memory::Entry expired{"2026-02-03", "", "x", past, false};
    EXPECT_FALSE(memory::live(expired, memory::today()));
    memory::Entry today{"2026-02-03", "", "x", memory::today(), false};
    // The last day is included: a fact "until" today is still live, and it lapses the day after.
    EXPECT_TRUE(memory::live(today, memory::today()));
}

TEST(ProjectMemory, IdentityAndIdentifier) {
    struct Case {
        std::string text;
        std::string id;
    };
    // Spacing and full stops at the end do not count, so "abc", "abc ..", and "  abc  " share one
    // identifier. This is what lets add find a duplicate and remove find other spellings.
    for (const Case& c : {Case{"abc", "ba7816bf8f01"}, Case{"abc.", "ba7816bf8f01"}, Case{"abc ..", "ba7816bf8f01"},
                          Case{"  abc  ", "ba7816bf8f01"}, Case{"a b c", "0e9f64031fcb"}, Case{"a  b\nc", "0e9f64031fcb"}}) {
        EXPECT_EQ(memory::id(c.text), c.id) << c.text;
    }
    EXPECT_NE(memory::id("ABC"), memory::id("abc"));  // letter case is kept
}

TEST(ProjectMemory, ListOrderLimitAndRemoval) {
    Folder f;
    std::string past = day_offset(-3);
    // Mixes what a hand-edited file may hold: a free note, a Windows line ending, struck and
    // expired facts, a line with a short date and a last line without a line break.
    std::string text = std::string(memory::HEADER) + "A hand-written note\n" +
                       "- 2026-01-01 · from merchant · First\r\n" +
                       "- 2026-01-02 · ~~Struck~~\n" +
                       "- 2026-01-03 · Expired · until " + past + "\n" +
                       "- 2026-1-04 · Not a fact\n" +
                       "- 2026-01-05 · from chat · Second";
    write_file(f.file, text);
    // Live facts come first and the others after them, both groups from the bottom of the file
    // upwards. "Second" therefore leads, and "Expired" comes before "Struck".
    EXPECT_EQ(f.texts(), (std::vector<std::string>{"Second", "First", "Expired", "Struck"}));
    Json listed = memory::list(f.root)["entries"];
    EXPECT_EQ(listed[2]["until"], past);
    EXPECT_EQ(listed[2]["active"], false);
    EXPECT_EQ(listed[3]["active"], false);

    // Adding a fact that is only struck replaces its old line by a fresh one at the end.
    f.add("Struck");
    std::string now = read_file(f.file);
    EXPECT_EQ(now.find("~~Struck~~"), std::string::npos);
    // Rewriting keeps the note and the order of the lines but drops the carriage return after
    // "First".
    EXPECT_NE(now.find("A hand-written note\n- 2026-01-01 · from merchant · First\n"), std::string::npos);
    EXPECT_NE(now.find("- 2026-1-04 · Not a fact\n"), std::string::npos);
    // The former last line had no line break, so one has to be put in before the new fact or the
    // two would run together.
    EXPECT_TRUE(now.ends_with(" · from merchant · Struck\n"));

    // Removing by identifier takes every line of that identity, a struck copy included.
    test_support::write_file(f.file, now + "- 2026-01-06 · ~~Second.~~\n");
    f.run(Json{{"action", "remove"}, {"id", memory::id("Second")}});
    EXPECT_EQ(read_file(f.file).find("Second"), std::string::npos);
    std::string kept = read_file(f.file);
    // An identifier that matches nothing is accepted and leaves the file as it was.
    f.run(Json{{"action", "remove"}, {"id", "000000000000"}});
    EXPECT_EQ(read_file(f.file), kept);
}

TEST(ProjectMemory, FortyLiveFactsAtMost) {
    Folder f;
    std::string text;
    // These lines have no header, and they still count as facts.
    for (int i = 0; i < 40; ++i) text += "- 2026-01-01 · Fact " + std::to_string(i) + "\n";
    write_file(f.file, text);
    EXPECT_EQ(f.refusal(Json{{"action", "add"}, {"text", "One more"}}), memory::MEMORY_FULL_FACTS);
    // A live copy of an existing fact is no new fact.
    EXPECT_EQ(f.run(Json{{"action", "add"}, {"text", "Fact 3."}})["entries"].size(), 40u);
    // Strikes Fact 0 by swapping the first line, which leaves 39 live facts. Struck facts do not
    // count towards the 40, so there is room for one more.
    write_file(f.file, "- 2026-01-01 · ~~Fact 0~~\n" + text.substr(text.find('\n') + 1));
    f.add("One more");
    EXPECT_EQ(f.texts().front(), "One more");
}

TEST(ProjectMemory, FileLimitsAndUnsafeFolders) {
    {
        Folder f;
        // The first line is 8 bytes and the last line break is 1, so MAX_FILE_BYTES - 9 filler
        // bytes hit the limit exactly. Such a file can be read but not added to.
        std::string fill = "# notes\n" + std::string(memory::MAX_FILE_BYTES - 9, 'x') + "\n";
        ASSERT_EQ(fill.size(), memory::MAX_FILE_BYTES);
        write_file(f.file, fill);
        EXPECT_TRUE(memory::read_checked(f.root).ok());
        EXPECT_EQ(f.refusal(Json{{"action", "add"}, {"text", "Tiny"}}), memory::MEMORY_FULL);
        write_file(f.file, fill + "x");
        // With one byte more the file counts as unreadable. Changes are refused, while list shows
        // no entries instead of failing.
        EXPECT_EQ(f.refusal(Json{{"action", "add"}, {"text", "Tiny"}}), memory::NOT_READABLE);
        EXPECT_EQ(f.refusal(Json{{"action", "remove"}, {"id", "x"}}), memory::NOT_READABLE);
        EXPECT_TRUE(memory::list(f.root)["entries"].empty());
        EXPECT_EQ(read_file(f.file).size(), memory::MAX_FILE_BYTES + 1);
    }
    {
        Folder f;
        std::filesystem::create_directories(f.dir / "elsewhere");
        // remove deletes a directory only when it is empty, which holds because nothing has been
        // written to this one yet.
        std::filesystem::remove(f.root / ".kiv-studio");
        std::filesystem::create_directory_symlink(f.dir / "elsewhere", f.root / ".kiv-studio");
        // The app folder is now a link to another directory. Both changes are refused, and the
        // check below shows that nothing was written through the link.
        EXPECT_EQ(f.refusal(Json{{"action", "add"}, {"text", "x"}}), memory::NEEDS_APP_FOLDER);
        EXPECT_EQ(f.refusal(Json{{"action", "remove"}, {"id", "x"}}), memory::NEEDS_APP_FOLDER);
        EXPECT_TRUE(memory::list(f.root)["entries"].empty());
        EXPECT_FALSE(std::filesystem::exists(f.dir / "elsewhere" / "memory.md"));
    }
    {
        Folder f;
        write_file(f.dir / "real.md", "- 2026-01-01 · Linked\n");
        std::filesystem::create_symlink(f.dir / "real.md", f.file);
        // A linked memory file is refused too, even though its target holds a valid fact.
        EXPECT_EQ(f.refusal(Json{{"action", "add"}, {"text", "x"}}), memory::NOT_READABLE);
    }
}

TEST(ProjectFacts, OnlyLiveSafeShortFactsAreSent) {
    Folder f;
    // With no memory file the answer is an empty array, not an error.
    EXPECT_EQ(memory::for_turn(f.root), Json::array());
    // Of these five lines only the first may be sent. The others are expired, struck, secret or
    // one character too long, as can happen in a file edited by hand.
    std::string text = "- 2026-01-01 · Live one\n"
                       "- 2026-01-01 · Expired · until " + day_offset(-1) + "\n"
                       "- 2026-01-01 · ~~Struck~~\n"
                       "- 2026-01-01 · key " + TOKEN + "\n"
                       "- 2026-01-01 · " + repeat("x", 301) + "\n";
    for (int i = 0; i < 45; ++i) text += "- 2026-01-01 · Fact " + std::to_string(i) + "\n";
    write_file(f.file, text);
    Json facts = memory::for_turn(f.root);
    ASSERT_EQ(facts.size(), 40u);
    EXPECT_EQ(facts[0], "Live one");
    // 46 facts qualify and 40 are sent, in file order rather than newest first: "Live one"
    // followed by Fact 0 to Fact 38.
    EXPECT_EQ(facts[39], "Fact 38");
}

TEST(ProjectFacts, PromptBlock) {
    // A missing, empty or non-array value gives an empty block, so a request without facts adds
    // nothing to the prompt.
    EXPECT_EQ(*memory::section(Json::object()), "");
    EXPECT_EQ(*memory::section(Json{{"projectFacts", Json::array()}}), "");
    EXPECT_EQ(*memory::section(Json{{"projectFacts", "x"}}), "");
    // The line break inside a fact becomes a space, so one fact cannot spread over several lines
    // of the block.
    EXPECT_EQ(*memory::section(Json{{"projectFacts", {"Teal", "two\nlines"}}}),
              std::string(memory::FACTS_OPENING) + "\n- Teal\n- two lines\nEND PROJECT FACTS\n\n");
    Json too_many = Json::array();
    for (int i = 0; i < 41; ++i) too_many.push_back("f");
    // Too many facts, one that is too long and one that is not text share a single error. The
    // valid "ok" does not save its list, since nothing is dropped silently.
    for (Json facts : {too_many, Json::array({repeat("x", 301)}), Json::array({"ok", 3})}) {
        EXPECT_EQ(memory::section(Json{{"projectFacts", facts}}).error(), memory::FACTS_TOO_LARGE);
    }
}

TEST(ProjectMemory, CommandThroughTheRouter) {
    conversation_test::Project p;
    std::filesystem::create_directories(p.root / ".kiv-studio");
    Json view = p.run("project_memory", Json{{"action", "add"}, {"text", "Ships from Riyadh"}});
    EXPECT_EQ(view["entries"][0]["text"], "Ships from Riyadh");
    // A command with no action lists the facts, and here it reads back what the call before it
    // stored.
    EXPECT_EQ(p.run("project_memory")["entries"].size(), 1u);
    EXPECT_EQ(p.refusal("project_memory", Json{{"projectId", "nope"}}), "المشروع غير مسجل. / Project is not registered.");
}
