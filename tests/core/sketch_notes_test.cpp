#include "studio-core/sketch_notes.hpp"

#include "core/conversations_fixture.hpp"

#include <gtest/gtest.h>

using conversation_test::Project;
using studio_core::Json;
namespace conversations = studio_core::conversations;

namespace {

std::string letters(int count) { return std::string(static_cast<std::size_t>(count), 'x'); }

struct Sketch : Project {
    std::string active;
    Sketch() { active = run("conversation_list")["activeId"]; }
    Json note(Json extra = Json::object()) {
        Json in{{"conversationId", active}, {"request", "  a hero with a sale  "}, {"reply", "Here is a hero."}};
        for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = *it;
        return in;
    }
};

}  // namespace

TEST(SketchNote, RecordsTheExchangeInBothTaskFiles) {
    Sketch p;
    Json question{{"prompt", "  Which colour?  "}, {"choices", {" Teal ", "Sand"}}};
    Json answer = p.run("sketch_note", p.note(Json{{"question", question}}));
    ASSERT_EQ(answer.size(), 2u);
    Json asked = answer[0], replied = answer[1];
    EXPECT_EQ(asked["role"], "user");
    EXPECT_EQ(asked["content"], "a hero with a sale");
    EXPECT_EQ(asked["kind"], "message");
    EXPECT_EQ(replied["role"], "assistant");
    EXPECT_LE(replied["createdAt"].get<std::string>(), asked["createdAt"].get<std::string>());
    Json card = replied["questions"];
    EXPECT_EQ(card["items"], Json::parse(R"([{"id":"sketch","prompt":"Which colour?","choices":[" Teal ","Sand"]}])"));
    std::vector<std::string> keys;
    for (auto it = replied.begin(); it != replied.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "createdAt", "kind", "questions"}));

    for (const auto& path : {p.task_path(), p.saved(p.active)}) {
        Json messages = p.read_json(path)["messages"];
        ASSERT_EQ(messages.size(), 2u) << path;
        EXPECT_EQ(messages[0], asked);
        EXPECT_EQ(messages[1], replied);
    }
    // The request gave the chat its title.
    EXPECT_EQ(p.index().items[0].title, "a hero with a sale");
    EXPECT_FALSE(p.run("sketch_note", p.note())[1].contains("questions"));
}

TEST(SketchNote, RefusalsWriteNothing) {
    Sketch p;
    Json before = p.read_json(p.task_path());
    struct Case {
        std::string name;
        Json input;
        std::string_view error;
    };
    std::vector<Case> cases = {
        {"reply of 2001", p.note(Json{{"reply", " " + letters(2001) + " "}}), conversations::SKETCH_OUT_OF_LIMIT},
        {"request of spaces", p.note(Json{{"request", "   "}}), conversations::SKETCH_OUT_OF_LIMIT},
        {"secret reply", p.note(Json{{"reply", "ghp_" + letters(30)}}), conversations::SKETCH_OUT_OF_LIMIT},
        {"reply missing", Json{{"conversationId", p.active}, {"request", "r"}}, "Missing input: reply"},
        {"other chat", p.note(Json{{"conversationId", conversation_test::new_id()}}), conversations::CHAT_CHANGED},
        {"no chat id", Json{{"request", "r"}, {"reply", "s"}}, "Missing input: conversationId"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.refusal("sketch_note", c.input), c.error) << c.name;
        EXPECT_EQ(p.read_json(p.task_path()), before) << c.name;
    }
    EXPECT_TRUE(p.studio.invoke("sketch_note", p.input(p.note(Json{{"reply", letters(2000)}}))).ok());
}

TEST(SketchNote, WaitsForARunningReply) {
    for (const char* status : {"running", "complete", "idle"}) {
        Sketch p;
        {
            auto table = p.studio.inner().task_table.lock();
            (*table)[p.id].document["status"] = status;
        }
        auto result = p.studio.invoke("sketch_note", p.input(p.note()));
        if (std::string(status) == "running") {
            EXPECT_EQ(result.error(), conversations::WAIT_FOR_REPLY);
        } else {
            EXPECT_TRUE(result.ok()) << status;
        }
    }
}

TEST(SketchQuestion, Rules) {
    struct Case {
        std::string name;
        Json question;
        bool ok;
    };
    std::vector<Case> cases = {
        {"three choices", Json{{"prompt", "Pick"}, {"choices", {"a", "b", "c"}}}, true},
        {"no choices", Json{{"prompt", "Pick"}, {"choices", Json::array()}}, true},
        {"prompt of 300", Json{{"prompt", letters(300)}, {"choices", Json::array()}}, true},
        {"choice of 80", Json{{"prompt", "Pick"}, {"choices", Json::array({letters(80)})}}, true},
        {"four choices", Json{{"prompt", "Pick"}, {"choices", {"a", "b", "c", "d"}}}, false},
        {"prompt of 301", Json{{"prompt", letters(301)}, {"choices", Json::array()}}, false},
        {"choice of 81", Json{{"prompt", "Pick"}, {"choices", Json::array({letters(81)})}}, false},
        {"prompt ends in a line break", Json{{"prompt", "Pick\n"}, {"choices", Json::array()}}, false},
        {"choice with a tab", Json{{"prompt", "Pick"}, {"choices", Json::array({"a\tb"})}}, false},
        {"blank choice", Json{{"prompt", "Pick"}, {"choices", Json::array({"  "})}}, false},
        {"choice not text", Json{{"prompt", "Pick"}, {"choices", Json::array({1})}}, false},
        {"no choices key", Json{{"prompt", "Pick"}}, false},
        {"prompt a number", Json{{"prompt", 3}, {"choices", Json::array()}}, false},
        {"secret prompt", Json{{"prompt", "ghp_" + letters(30)}, {"choices", Json::array()}}, false},
        {"not an object", Json("Pick"), false},
    };
    for (const Case& c : cases) {
        auto card = conversations::sketch_question(&c.question);
        if (c.ok) {
            ASSERT_TRUE(card.ok()) << c.name;
            EXPECT_TRUE(card->has_value()) << c.name;
        } else {
            ASSERT_FALSE(card.ok()) << c.name;
            EXPECT_EQ(card.error(), conversations::INVALID_SKETCH_QUESTION) << c.name;
        }
    }
    Json null_question(nullptr);
    EXPECT_FALSE(conversations::sketch_question(&null_question)->has_value());
    EXPECT_FALSE(conversations::sketch_question(nullptr)->has_value());
}
