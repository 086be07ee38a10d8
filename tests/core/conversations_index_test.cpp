/*
 * Checks the rules beneath the conversation commands: ids, titles, clipping, the stored index and
 * the making of a new record. Most tests are tables of inputs with expected results and call the
 * functions directly on values in memory. Index tests start from a valid index and spoil one thing
 * at a time, so a refusal can have only that cause. Only the last test needs a project on disk,
 * because the default title depends on the stored language preference.
 */
#include "studio-core/conversations.hpp"

#include "core/conversations_fixture.hpp"

#include <gtest/gtest.h>

using conversation_test::new_id;
using conversation_test::Project;
using conversation_test::record;
using studio_core::Json;
namespace conversations = studio_core::conversations;

namespace {

const std::string INVALID_TITLE(conversations::INVALID_TITLE);
const std::string SECRET_REFUSAL(studio_core::files::SECRET_REFUSAL);
// A prefix and 36 letters, which the title rules take for a secret.
const std::string TOKEN = "ghp_" + std::string(36, 'a');

// Appends whole pieces, so a letter of several bytes is never split.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Builds a valid index whose first item is active. The count must be at least 1, because front()
// on an empty list is undefined.
conversations::Index index_of(const std::string& project_id, std::size_t count) {
    conversations::Index index{1, project_id, "", {}};
    for (std::size_t i = 0; i < count; ++i) index.items.push_back(record(project_id, new_id()));
    index.active_id = index.items.front().id;
    return index;
}

}  // namespace

TEST(ConversationIds, OnlyThePrefixedCanonicalFormIsValid) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string id;
        bool valid;
    };
    // Upper case, missing dashes, braces and the urn form are other spellings of the same UUID.
    // Refusing them leaves each id with one text form, which matters because ids are compared as
    // text and used in file names.
    std::vector<Case> cases = {
        {"conversation-" + uuid, true},
        {"conversation-0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"conversation-0f8fad5bd9cb469fa16570867728950e", false},
        {"conversation-{" + uuid + "}", false},
        {"conversation-urn:uuid:" + uuid, false},
        {uuid, false},
        {"conversation-", false},
        {"Conversation-" + uuid, false},
        {"conversation-" + uuid + " ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(conversations::valid_id(c.id), c.valid) << c.id;
}

TEST(ConversationTitles, RulesOfATitle) {
    struct Case {
        std::string input;
        std::string expected;  // the title, or the refusal
        bool ok;
    };
    // The limit counts characters, not bytes: 120 Arabic letters take 240 bytes and pass, while
    // 121 are refused. Control characters inside a title, including U+0085 and U+007F, are
    // refused. Unicode spaces at the ends, such as U+00A0 and U+3000, are trimmed like ordinary
    // ones.
    std::vector<Case> cases = {
        {"  Summer sale  ", "Summer sale", true},
        {repeat("ب", 120), repeat("ب", 120), true},
        {repeat("ب", 121), INVALID_TITLE, false},
        {"   ", INVALID_TITLE, false},
        {"", INVALID_TITLE, false},
        {"a\tb", INVALID_TITLE, false},
        {"a\u0085b", INVALID_TITLE, false},
        {"a\u007fb", INVALID_TITLE, false},
        {"\u00a0Sale\u3000", "Sale", true},
        {"key " + TOKEN, SECRET_REFUSAL, false},
    };
    for (const Case& c : cases) {
        auto result = conversations::title(c.input);
        // Stops on a mismatch, because the next line reads either the value or the error and only
        // one of them exists.
        ASSERT_EQ(result.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? result.value() : result.error(), c.expected) << c.input;
    }
}

TEST(ConversationTitles, TitleFromTheFirstMerchantMessage) {
    struct Case {
        Json messages;
        std::optional<std::string> title;
    };
    // Only the first user message counts. When its content is not a string there is no title, and
    // the search does not move on to "later text". A message with a secret gives none either. Long
    // text is cut to 80 characters with no ellipsis.
    std::vector<Case> cases = {
        {Json::array({conversation_test::message("s", "system", "note"),
                      conversation_test::message("u", "user", "  make   the\n header\tblue ")}),
         "make the header blue"},
        {Json::array({Json{{"role", "user"}, {"content", Json::array({"part"})}},
                      conversation_test::message("u2", "user", "later text")}),
         std::nullopt},
        {Json::array({conversation_test::message("u", "user", "my token " + TOKEN)}), std::nullopt},
        {Json::array({conversation_test::message("a", "assistant", "hello")}), std::nullopt},
        {Json::array({conversation_test::message("u", "user", repeat("x", 100))}), repeat("x", 80)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversations::prompt_title(Json{{"messages", c.messages}}), c.title) << c.messages.dump();
    }
}

TEST(ConversationClip, CutsAtACharacterBoundary) {
    EXPECT_EQ(conversations::clip("  short  ", 10), "short");
    // "abc" then two-byte letters: a limit of 4 falls inside the first of them.
    EXPECT_EQ(conversations::clip("abcبب", 4), "abc…");
    // The three ASCII letters and one two-byte letter make exactly 5 bytes. The ellipsis is added
    // on top and does not count towards the limit.
    EXPECT_EQ(conversations::clip("abcبب", 5), "abcب…");
    // The whole text is 7 bytes, so it fits and gets no ellipsis.
    EXPECT_EQ(conversations::clip("abcبب", 7), "abcبب");
}

TEST(ConversationIndex, ValidationLimitsAndOrder) {
    const std::string project = "p";
    EXPECT_TRUE(conversations::validate_index(index_of(project, 1), project).ok());
    EXPECT_TRUE(conversations::validate_index(index_of(project, 2000), project).ok());

    struct Case {
        std::string name;
        std::function<void(conversations::Index&)> spoil;
        std::string error;
    };
    const std::string invalid(conversations::INDEX_INVALID);
    // Two errors are told apart: INDEX_INVALID for a broken structure or value, and ACTIVE_MISSING
    // for a sound index whose active id is archived or not listed. A malformed active id belongs
    // to the first kind.
    std::vector<Case> cases = {
        {"2001 items", [&](auto& i) { i.items.push_back(record(project, new_id())); }, invalid},
        {"no items", [](auto& i) { i.items.clear(); }, invalid},
        {"version 2", [](auto& i) { i.version = 2; }, invalid},
        {"other project", [](auto& i) { i.project_id = "q"; }, invalid},
        {"duplicate id", [](auto& i) { i.items[1].id = i.items[0].id; }, invalid},
        {"item of another project", [](auto& i) { i.items[1].project_id = "q"; }, invalid},
        {"bad item id", [](auto& i) { i.items[1].id = "conversation-1"; }, invalid},
        {"stored title now a secret", [](auto& i) { i.items[1].title = TOKEN; }, invalid},
        {"bad active id", [](auto& i) { i.active_id = "x"; }, invalid},
        {"archived active", [](auto& i) { i.items[0].archived = true; }, std::string(conversations::ACTIVE_MISSING)},
        {"active not listed", [](auto& i) { i.active_id = new_id(); }, std::string(conversations::ACTIVE_MISSING)},
    };
    for (const Case& c : cases) {
        // The size case starts at the permitted 2000 and adds one. The others need a second item
        // to spoil, and three are enough.
        conversations::Index index = index_of(project, c.name == "2001 items" ? 2000 : 3);
        c.spoil(index);
        auto result = conversations::validate_index(index, project);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(ConversationIndex, ReadingAStoredIndex) {
    conversations::Index index = index_of("p", 2);
    Json stored = conversations::to_json(index);
    // A missing autoTitle is accepted and reads as false, and an unknown key is ignored. The other
    // keys are required, as the loops below show.
    stored["items"][0].erase("autoTitle");
    stored["items"][0]["extra"] = "ignored";
    auto read = conversations::index_from_json(stored);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->items[0].auto_title);

    // The damage is to the second item while the first stays whole, so one bad item must reject
    // the entire index.
    for (const char* key : {"id", "projectId", "title", "pinned", "archived", "createdAt", "updatedAt"}) {
        Json broken = conversations::to_json(index);
        broken["items"][1].erase(key);
        EXPECT_FALSE(conversations::index_from_json(broken).has_value()) << key;
    }
    for (const char* key : {"version", "projectId", "activeId", "items"}) {
        Json broken = conversations::to_json(index);
        broken.erase(key);
        EXPECT_FALSE(conversations::index_from_json(broken).has_value()) << key;
    }
}

TEST(ConversationIndex, ListViewIsNewestFirstWithoutAutoTitle) {
    conversations::Index index{1, "p", "", {}};
    auto add = [&](std::string title, std::string created, std::string updated) {
        conversations::Conversation item = record("p", new_id());
        item.title = title;
        item.created_at = created;
        item.updated_at = updated;
        // Set to true so that its absence from the view shows the field is left out, whatever its
        // value.
        item.auto_title = true;
        index.items.push_back(item);
    };
    add("old", "2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00+00:00");
    add("tie-first-made", "2026-01-01T00:00:01+00:00", "2026-01-03T00:00:00+00:00");
    add("tie-later-made", "2026-01-01T00:00:02+00:00", "2026-01-03T00:00:00+00:00");
    add("same-as-tie", "2026-01-01T00:00:02+00:00", "2026-01-03T00:00:00+00:00");
    index.active_id = index.items[0].id;

    Json state = conversations::public_state(index);
    std::vector<std::string> titles;
    for (const Json& item : state["items"]) titles.push_back(item["title"]);
    // Later updates come first, then later creation. "tie-later-made" and "same-as-tie" are equal
    // in both, so they keep their stored order, which requires a stable sort.
    EXPECT_EQ(titles, (std::vector<std::string>{"tie-later-made", "same-as-tie", "tie-first-made", "old"}));
    std::vector<std::string> keys;
    for (auto it = state["items"][0].begin(); it != state["items"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "title", "pinned", "archived", "createdAt", "updatedAt"}));
    EXPECT_EQ(state["activeId"], index.active_id);
}

TEST(ConversationIndex, LatestOtherPrefersTheLaterItemOnEqualTimes) {
    conversations::Index index{1, "p", "", {}};
    index.items = {record("p", new_id(), "2026-01-02"), record("p", new_id(), "2026-01-02"),
                   record("p", new_id(), "2026-01-03")};
    index.items[2].archived = true;
    // The third item is newest but archived, so it is out. The first two have equal times and the
    // later one wins, the reverse of how the list view treats full ties. The result points into
    // index.items and holds only while that vector is unchanged.
    EXPECT_EQ(conversations::latest_other(index), &index.items[1]);
    for (auto& item : index.items) item.archived = true;
    // With everything archived there is nothing to enter, and callers get a null pointer.
    EXPECT_EQ(conversations::latest_other(index), nullptr);
}

TEST(NewConversation, DefaultTitleFollowsTheLanguagePreference) {
    struct Case {
        std::optional<Json> preferences;
        std::string title;
    };
    // Only the exact value "en" selects English. Upper case, a missing key and a missing file all
    // fall back to Arabic.
    std::vector<Case> cases = {
        {Json{{"language", "en"}}, "New chat"},
        {Json{{"language", "ar"}}, "محادثة جديدة"},
        {Json{{"language", "EN"}}, "محادثة جديدة"},
        {Json::object(), "محادثة جديدة"},
        {std::nullopt, "محادثة جديدة"},
    };
    for (const Case& c : cases) {
        Project p;
        // Written after the studio was created and still expected to count, so the preference has
        // to be read when the conversation is made.
        if (c.preferences) p.write_json(p.dir / "data/preferences.json", *c.preferences);
        auto made = p.studio.new_conversation(p.id, std::nullopt);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(made->title, c.title);
        EXPECT_TRUE(made->auto_title);
        EXPECT_TRUE(conversations::valid_id(made->id));
        // Both times must come from a single reading of the clock, or they could differ.
        EXPECT_EQ(made->created_at, made->updated_at);
    }
    Project p;
    auto named = p.studio.new_conversation(p.id, std::string_view("  Launch  "));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->title, "Launch");
    // A title given by the caller is trimmed and turns automatic titles off, so later messages do
    // not replace it.
    EXPECT_FALSE(named->auto_title);
    auto refused = p.studio.new_conversation(p.id, std::string_view(" "));
    EXPECT_EQ(refused.error(), INVALID_TITLE);
}
