/*
 * Checks how a stored chat is shown without switching to it. preview_messages cuts a task's
 * messages down to the fields a reader needs and stops at the first invalid one; the
 * conversation_preview command puts request checks, the index lookup and guarded file reads in
 * front of it. The first test feeds messages in directly, while the others run the command on a
 * real project folder with one inactive and one active chat. Several cases carry two faults at
 * once, so the expected error also fixes the order of the checks.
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

// Holds nothing but the messages list, so a refusal can only come from the messages and not from
// other task fields.
Json one(Json message) { return Json{{"messages", Json::array({std::move(message)})}}; }

// A project with an older chat (inactive, with three messages) and a new active one.
struct WithHistory : Project {
    // older is the chat a preview may show; active is the one it must refuse.
    std::string older, active;
    WithHistory() {
        Json first = conversations::blank_task(id);
        // The three messages cover a bare one, one with optional fields plus cliActivity, which a
        // preview must drop, and one with an empty time, which is accepted.
        first["messages"] = Json::array({message("u", "user", "hello"),
                                         Json{{"id", "a"}, {"role", "assistant"}, {"content", "hi"}, {"createdAt", "t"},
                                              {"kind", "message"}, {"tool", "claude"}, {"proposalStatus", "proposed"},
                                              {"cliActivity", Json::array()}},
                                         Json{{"id", "s"}, {"role", "system"}, {"content", "note"}, {"createdAt", ""}}});
        // The task file has to exist before the first conversation_list, because that load turns
        // it into the first conversation. Creating "Now" afterwards makes the older chat inactive
        // and leaves its task in the saved file.
        write_json(task_path(), first);
        older = run("conversation_list")["activeId"];
        active = run("conversation_create", Json{{"title", "Now"}})["activeId"];
    }
    Json preview(const std::string& conversation) {
        return Json{{"projectId", id}, {"conversationId", conversation}};
    }
};

}  // namespace

TEST(PreviewMessages, ReducesEachMessageAndRefusesTheFirstBadOne) {
    Json full{{"id", "m"}, {"role", "assistant"}, {"content", "c"}, {"createdAt", "t"}, {"tool", "kimi"},
              {"kind", "plan"}, {"proposalStatus", "draft"}, {"storeAction", Json::object()}};
    EXPECT_EQ(*conversations::preview_messages(one(full)),
              Json::parse(R"([{"id":"m","role":"assistant","content":"c","createdAt":"t","proposalStatus":"draft","kind":"plan","tool":"kimi"}])"));

    struct Case {
        std::string name;
        Json message;
        Json shown;  // null when refused
        std::string_view error;
    };
    Json base{{"id", "m"}, {"role", "user"}, {"content", "c"}, {"createdAt", "t"}};
    // Works on a copy of the valid base message, so a case differs from it in one key only.
    auto with = [&](const char* key, Json value) {
        Json m = base;
        m[key] = std::move(value);
        return m;
    };
    auto without = [&](const char* key) {
        Json m = base;
        m.erase(key);
        return m;
    };
    // Optional fields are not treated alike: an unknown tool or status is silently left out, but
    // an unknown kind refuses the message. An id may have 128 bytes and not 129. A message that is
    // not an object fails on its id, the first field checked.
    std::vector<Case> cases = {
        {"no kind", base, base, {}},
        {"unknown tool left out", with("tool", "robot"), base, {}},
        {"allowed status left out", with("proposalStatus", "allowed"), base, {}},
        {"id of 128 bytes", with("id", std::string(128, 'i')), with("id", std::string(128, 'i')), {}},
        {"id of 129 bytes", with("id", std::string(129, 'i')), nullptr, conversations::MESSAGE_ID_INVALID},
        {"empty id", with("id", ""), nullptr, conversations::MESSAGE_ID_INVALID},
        {"tool role", with("role", "tool"), nullptr, conversations::MESSAGE_ROLE_INVALID},
        {"no content", without("content"), nullptr, conversations::MESSAGE_CONTENT_INVALID},
        {"time of 65 bytes", with("createdAt", std::string(65, '1')), nullptr, conversations::MESSAGE_TIME_INVALID},
        {"unknown kind", with("kind", "steer"), nullptr, conversations::MESSAGE_KIND_INVALID},
        {"kind not text", with("kind", 1), nullptr, conversations::MESSAGE_KIND_INVALID},
        {"not an object", Json("text"), nullptr, conversations::MESSAGE_ID_INVALID},
    };
    for (const Case& c : cases) {
        auto result = conversations::preview_messages(one(c.message));
        if (c.shown.is_null()) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        } else {
            // The assertion ends the test here on failure, so the dereference below never touches
            // a failed result.
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ((*result)[0], c.shown) << c.name;
        }
    }

    EXPECT_EQ(conversations::preview_messages(Json{{"messages", "x"}}).error(), conversations::MESSAGES_INVALID);
    Json many{{"messages", Json::array()}};
    // The same message repeated 10000 times passes, so equal ids are no ground for refusal and
    // 10000 is still within the limit.
    for (int i = 0; i < 10000; ++i) many["messages"].push_back(base);
    EXPECT_TRUE(conversations::preview_messages(many).ok());
    // Were this entry examined, the error would be the one for an invalid id. Getting the count
    // error instead shows that the length is checked before the messages.
    many["messages"].push_back(Json("never looked at"));
    EXPECT_EQ(conversations::preview_messages(many).error(), conversations::TOO_MANY_MESSAGES);
}

TEST(ConversationPreview, ShowsAnInactiveChatOnly) {
    WithHistory p;
    Json shown = p.studio.invoke("conversation_preview", p.preview(p.older)).value();
    EXPECT_EQ(shown["projectId"], p.id);
    EXPECT_EQ(shown["conversationId"], p.older);
    ASSERT_EQ(shown["messages"].size(), 3u);
    EXPECT_FALSE(shown["messages"][1].contains("cliActivity"));
    EXPECT_EQ(shown["messages"][1]["tool"], "claude");

    // An archived chat can be read; the active one cannot.
    p.run("conversation_update", Json{{"conversationId", p.older}, {"archived", true}});
    EXPECT_TRUE(p.studio.invoke("conversation_preview", p.preview(p.older)).ok());
    EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.active)).error(), conversations::NOT_READABLE_HERE);
    // An unknown but well-formed id gets the same answer as the active chat.
    EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(new_id())).error(), conversations::NOT_READABLE_HERE);

    struct Case {
        Json input;
        std::string_view error;
    };
    // The UUID is well formed except for its capital letters, so it fails the identifier check and
    // never reaches the index lookup.
    std::string upper = "conversation-" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E");
    // A request must be an object with exactly these two text fields: a wrong type, a missing key
    // and an extra key end in the same refusal. The identifier format and the project's
    // registration have errors of their own.
    std::vector<Case> cases = {
        {Json{{"projectId", 5}, {"conversationId", p.older}}, conversations::INVALID_PREVIEW_REQUEST},
        {Json{{"projectId", p.id}}, conversations::INVALID_PREVIEW_REQUEST},
        {Json{{"projectId", p.id}, {"conversationId", p.older}, {"extra", 1}}, conversations::INVALID_PREVIEW_REQUEST},
        {Json::array(), conversations::INVALID_PREVIEW_REQUEST},
        {Json{{"projectId", p.id}, {"conversationId", upper}}, conversations::INVALID_PREVIEW_ID},
        {Json{{"projectId", "nope"}, {"conversationId", p.older}}, "المشروع غير مسجل. / Project is not registered."},
    };
    for (const Case& c : cases) EXPECT_EQ(p.studio.invoke("conversation_preview", c.input).error(), c.error) << c.input.dump();

    // The invalid-identifier refusal comes before any lock.
    std::lock_guard held(p.studio.inner().task_lock);
    EXPECT_EQ(p.studio.conversation_preview(Json{{"projectId", p.id}, {"conversationId", upper}}).error(),
              conversations::INVALID_PREVIEW_ID);
}

TEST(ConversationPreview, UnsafeFoldersAndDamagedFiles) {
    {
        WithHistory p;
        // The folder is intact and reachable through the link, so the link itself is the only
        // reason to refuse.
        fs::rename(p.store(), p.dir / "moved");
        fs::create_directory_symlink(p.dir / "moved", p.store());
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), conversations::HISTORY_FOLDER_UNSAFE);
    }
    {
        WithHistory p;
        // A missing folder counts as a file failure, unlike a folder that is present but linked.
        fs::remove_all(p.store());
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), studio_core::files::FILE_FAILURE);
    }
    {
        WithHistory p;
        // This is valid JSON of the wrong shape, so parsing succeeds and the index check has to
        // catch it.
        p.write_json(p.store() / "index.json", Json::array());
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), conversations::INDEX_UNREADABLE);
    }
    {
        WithHistory p;
        Json task = p.read_json(p.saved(p.older));
        // The faults pile up in one file, and the newest is reported each time: first the bad
        // role, then the foreign projectId although the bad role is still there, then the second
        // hard link although both remain. The order is therefore file, task, messages.
        task["messages"].push_back(Json{{"id", "t"}, {"role", "tool"}, {"content", "x"}, {"createdAt", "t"}});
        p.write_json(p.saved(p.older), task);
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), conversations::MESSAGE_ROLE_INVALID);
        task["projectId"] = "other";
        p.write_json(p.saved(p.older), task);
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), conversations::STATE_INVALID);
        fs::create_hard_link(p.saved(p.older), p.dir / "second-link");
        EXPECT_EQ(p.studio.invoke("conversation_preview", p.preview(p.older)).error(), conversations::PREVIEW_LINKED);
    }
}
