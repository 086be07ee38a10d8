/*
 * Follows the studio_feedback command from a call to the drawing side, and a press from there back
 * to the page, with a headless application and no real drawing. call() passes record() as the
 * drawing function, and record() leaves what it was given in `drawn`. Both `drawn` and the
 * application outlive a single test, so a test resets the part it is going to count before it
 * acts.
 */
#include "desktop-app/feedback.hpp"

#include "app/headless_app.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
namespace feedback = kiv_studio::feedback;
using test_support::HeadlessApp;
using test_support::PendingCall;

namespace {

// What the drawing side was handed.
struct Drawn {
    int calls = 0;
    std::string json;
    kiv_studio::feedback_view::Press press = nullptr;
};
Drawn drawn;

// Takes no context argument, which is why the result goes to a global. The JSON is copied into a
// string, so tests can read it after the command has returned.
void record(GtkWindow*, const char* json, kiv_studio::feedback_view::Press press) {
    ++drawn.calls;
    drawn.json = json;
    drawn.press = press;
}

// The hand-over keeps the first application for the process; every test here shares it.
HeadlessApp& app() {
    // Allocated once and not destroyed at exit, because feedback::native::APP holds this address
    // beyond the end of a test.
    static HeadlessApp* shared = new HeadlessApp();
    return *shared;
}

// rtl and dark have opposite values, so mixing them up would show in the expected JSON.
Json request(const Json& cards, int revision = 7) {
    return Json{{"input", {{"revision", revision}, {"rtl", true}, {"dark", false}, {"cards", cards}}}};
}

// The pending call lives only until this function returns, so the answer is taken directly from
// the command's return value.
feedback::Result<Json> call(const Json& payload, std::string webview = "main") {
    PendingCall pending("studio_feedback", payload, std::move(webview));
    return feedback::studio_feedback(app(), pending.call, record);
}

}  // namespace

TEST(Feedback, AcceptedRequestIsHandedToTheDrawingSideInItsHandOverForm) {
    drawn = {};
    // One card is given by name and one by position, each with a null severity; the expected JSON
    // has both by name and without it.
    Json cards = Json::array({Json{{"text", "Saved"}, {"actions", {"Open", "Undo"}}, {"severity", nullptr}},
                              Json::array({"Second", Json::array(), nullptr, "Title"})});
    auto answer = call(request(cards));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json(true));
    EXPECT_EQ(drawn.calls, 1);
    EXPECT_EQ(drawn.json,
              R"({"revision":7,"rtl":true,"dark":false,"cards":[{"text":"Saved","actions":["Open","Undo"]},)"
              R"({"text":"Second","actions":[],"title":"Title"}]})");
    // The drawing side must receive the very function that the press test calls directly,
    // otherwise that test would cover a path no button takes.
    EXPECT_EQ(drawn.press, &feedback::native::clicked);
    EXPECT_EQ(feedback::native::APP.load(), &app());

    // An empty set is handed over too: it clears what is shown.
    ASSERT_TRUE(call(request(Json::array())).ok());
    EXPECT_EQ(drawn.calls, 2);
    EXPECT_EQ(drawn.json, R"({"revision":7,"rtl":true,"dark":false,"cards":[]})");
}

TEST(Feedback, RejectedRequestsDrawNothing) {
    drawn = {};
    const Json card = {{"text", "x"}, {"actions", Json::array()}};
    struct Case {
        Json payload;
        std::string webview;
        std::string error;  // empty: a malformed-argument error
    };
    // The row without "input" fixes the complete message, command name included. The last row
    // lacks "cards" and leaves its error empty, so only the prefix is compared.
    const Case cases[] = {
        {request(Json::array({card})), "preview", std::string(feedback::ONLY_WORKSPACE)},
        {request(Json::array({card, card, card, card})), "main", std::string(feedback::INVALID_CARD)},
        {request(Json::array({card}), -1), "main", std::string(feedback::INVALID_CARD)},
        {request(Json::array({Json{{"text", "x"}, {"actions", Json::array()}, {"severity", "Info"}}})), "main",
         std::string(feedback::INVALID_CARD)},
        {Json::object(), "main",
         "invalid args `input` for command `studio_feedback`: command studio_feedback missing required key input"},
        {Json{{"input", {{"revision", 1}, {"rtl", false}, {"dark", false}}}}, "main", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto answer = call(c.payload, c.webview);
        ASSERT_FALSE(answer.ok());
        if (c.error.empty()) {
            EXPECT_EQ(answer.error().rfind(feedback::INVALID_ARGS, 0), 0u) << answer.error();
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
    }
    // The count is reset once before the loop, so zero here covers all the rows together.
    EXPECT_EQ(drawn.calls, 0);
}

// Begins with an accepted request so that the application is already handed over when clicked()
// runs, even if this test is run alone.
TEST(Feedback, PressRaisesThePageEventInTheMainWindow) {
    ASSERT_TRUE(call(request(Json::array({Json{{"text", "x"}, {"actions", {"a", "b"}}}}))).ok());
    {
        // The inner block releases the mutex before clicked() adds to the list; keeping it would
        // block any locking on that path. Clearing drops scripts left by earlier work on the
        // shared application.
        std::lock_guard lock(app().mutex);
        app().scripts.clear();
    }
    feedback::native::clicked(7, 0, 1);
    feedback::native::clicked(7, 2, 2);
    std::lock_guard lock(app().mutex);
    // A fatal assertion, since the lines below index both entries.
    ASSERT_EQ(app().scripts.size(), 2u);
    EXPECT_EQ(app().scripts[0].first, "main");
    EXPECT_EQ(app().scripts[0].second,
              "window.dispatchEvent(new CustomEvent('kiv:feedback-action',{detail:[7,0,1]}))");
    EXPECT_EQ(app().scripts[1].second,
              "window.dispatchEvent(new CustomEvent('kiv:feedback-action',{detail:[7,2,2]}))");
}
