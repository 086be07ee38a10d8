/*
 * Drives the inbox for conversation links from both ends: links enter through enqueue, the
 * start-up list or a delivered notification, and leave through the command
 * conversation_link_pending. An accepted link becomes a numbered request, and the page gets one
 * event without payload per delivery that added something. The page then collects what waits and
 * names the ids it is done with, which removes them. HeadlessApp records events and raised windows
 * for these checks, while the last test starts the real application. install comes before any
 * delivery that is expected to be queued, since enqueue without it drops the links.
 */
#include "desktop-app/deep_links.hpp"

#include "app/desktop_session.hpp"
#include "app/headless_app.hpp"
#include "desktop-app/commands.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace deep_links = kiv_studio::deep_links;
using deep_links::Inbox;
using deep_links::LinkRequest;
using studio_core::Json;
using studio_core::Result;
using test_support::HeadlessApp;

namespace {

// A valid conversation link; `n` tells links apart.
std::string link(int n) {
    // The finished link is 111 bytes long for numbers of up to twelve digits, so it fits with its
    // terminator. The number is padded with zeros to twelve digits, which keeps both ids in UUID
    // form.
    char text[128];
    std::snprintf(text, sizeof text,
                  "rivevader://conversation/0f8fad5b-d9cb-469f-a165-%012d/"
                  "conversation-7c9e6679-7425-40de-944b-%012d",
                  n, n);
    return text;
}

// An empty url stands for a link that had the right scheme but was not a valid conversation link:
// it still takes a number and is handed to the page.
LinkRequest request(std::uint64_t number, std::optional<std::string> url) {
    return LinkRequest{"link-" + std::to_string(number), std::move(url)};
}

struct Fixture {
    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    Fixture() { EXPECT_TRUE(deep_links::install(app).ok()); }

    Result<Json> pending(const Json& input, std::string webview = "main") {
        return deep_links::conversation_link_pending(*app, webview, input);
    }
    // Collects without acknowledging, so the queue stays as it was and the call can be repeated.
    // On an error it gives null, which differs from any expected list.
    Json waiting() {
        auto answer = pending(Json::object());
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : Json();
    }
    // Counts the notices sent so far and checks the form of each on the way. The lock covers both
    // recorded lists, so their sizes are compared at one moment.
    std::size_t events() {
        std::lock_guard lock(app->mutex);
        for (const auto& event : app->events) {
            EXPECT_EQ(event.label, "main");
            EXPECT_EQ(event.event, "rivevader://conversation-link-pending");
            EXPECT_EQ(event.payload, Json(nullptr));
        }
        // Every notice brings the window forward, and only those do.
        EXPECT_EQ(app->presented, std::vector<std::string>(app->events.size(), "main"));
        return app->events.size();
    }
};

Json as_json(const std::vector<LinkRequest>& requests) {
    Json out = Json::array();
    for (const auto& r : requests) out.push_back(r.to_json());
    return out;
}

// A success is turned into text that holds the answer, so a comparison with an expected error
// fails and shows what came back instead.
std::string error_of(const Result<Json>& r) { return r.ok() ? "<ok " + r->dump() + ">" : r.error(); }

}  // namespace

TEST(DeepLinkInbox, DeliveriesBecomeRequestsByTheRules) {
    const std::string invalid = "rivevader://conversation/not-a-conversation";
    const std::string upper = "rivevader://conversation/0F8FAD5B-D9CB-469F-A165-000000000001/"
                              "conversation-7c9e6679-7425-40de-944b-000000000001";
    // One past the parser's 512 bytes, and a valid link with one byte more.
    const std::string too_long = link(1) + std::string(513 - link(1).size(), 'a');
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back(link(i));
    // Each inner list of deliveries is one call of enqueue. The split matters for events, which
    // counts calls that queued something and not the links in them.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> deliveries;
        std::vector<LinkRequest> queue;
        std::size_t events;
    };
    // Duplicates are judged against the newest request alone: after link 1 and link 2, link 1
    // differs from the newest and is queued again as link-3. Two invalid links in a row both have
    // no url, so they count as the same and leave one request. At most eight links of a delivery
    // are looked at, and at most eight requests wait: with ten accepted over two deliveries,
    // link-1 and link-2 make room and the numbers run on to link-10.
    const Case cases[] = {
        {"another scheme", {{"https://example.com/conversation"}}, {}, 0},
        {"shorter than 10 bytes", {{"rivevade:"}, {"rivevader"}}, {}, 0},
        {"scheme alone, 10 bytes", {{"rivevader:"}}, {request(1, std::nullopt)}, 1},
        {"invalid link", {{invalid}}, {request(1, std::nullopt)}, 1},
        {"upper-case id", {{upper}}, {request(1, std::nullopt)}, 1},
        {"over 512 bytes", {{too_long}}, {request(1, std::nullopt)}, 1},
        {"extra byte", {{link(1) + "?"}}, {request(1, std::nullopt)}, 1},
        {"valid link", {{"https://a.example/", link(1)}}, {request(1, link(1))}, 1},
        {"same link twice in one delivery", {{link(1), link(1)}}, {request(1, link(1))}, 1},
        {"same link in a second delivery", {{link(1)}, {link(1)}}, {request(1, link(1))}, 1},
        {"same link after a different one",
         {{link(1), link(2)}, {link(1)}},
         {request(1, link(1)), request(2, link(2)), request(3, link(1))},
         2},
        {"two invalid links in a row", {{invalid, "rivevader:other"}}, {request(1, std::nullopt)}, 1},
        {"invalid between valid ones",
         {{invalid, link(1), invalid}},
         {request(1, std::nullopt), request(2, link(1)), request(3, std::nullopt)},
         1},
        {"nine links: the first eight looked at",
         {nine},
         {request(1, link(1)), request(2, link(2)), request(3, link(3)), request(4, link(4)),
          request(5, link(5)), request(6, link(6)), request(7, link(7)), request(8, link(8))},
         1},
        {"ten accepted: the oldest two pushed out",
         {{link(1), link(2), link(3), link(4), link(5)}, {link(6), link(7), link(8), link(9), link(10)}},
         {request(3, link(3)), request(4, link(4)), request(5, link(5)), request(6, link(6)),
          request(7, link(7)), request(8, link(8)), request(9, link(9)), request(10, link(10))},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application for each case, so that numbering starts at link-1 again.
        Fixture f;
        for (const auto& delivery : c.deliveries) deep_links::enqueue(*f.app, delivery);
        EXPECT_EQ(f.waiting(), as_json(c.queue));
        EXPECT_EQ(f.events(), c.events);
    }
}

TEST(DeepLinkInbox, RequestsStayUntilAcknowledgedAndIdsAreNeverReused) {
    Fixture f;
    deep_links::enqueue(*f.app, {link(1), link(2)});
    Json both = as_json({request(1, link(1)), request(2, link(2))});
    EXPECT_EQ(f.waiting(), both);
    EXPECT_EQ(f.waiting(), both) << "collecting alone removes nothing";
    // Ids are compared as a whole: link-2x does not touch link-2, and link-9 was not handed out.
    // The answer is the queue after the removal, so acknowledging and collecting take one call.
    EXPECT_EQ(*f.pending(Json{{"acknowledged", {"link-1", "link-9", "link-2x"}}}),
              as_json({request(2, link(2))}))
        << "unknown ids are no error";
    EXPECT_EQ(*f.pending(Json{{"acknowledged", {"link-2"}}}), Json::array());
    // With the queue empty the same link is new again, under the next number.
    deep_links::enqueue(*f.app, {link(1)});
    EXPECT_EQ(f.waiting(), as_json({request(3, link(1))}));
    // One notice for each of the two deliveries; collecting and acknowledging send none.
    EXPECT_EQ(f.events(), 2u);
}

TEST(DeepLinkInbox, TheCounterNeverWrapsAround) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // The argument is the count of requests already accepted, so exactly one number is left. The
    // first offer takes the largest value, and the second is refused because the next number would
    // be 0 again.
    Inbox inbox(largest - 1);
    EXPECT_TRUE(inbox.offer(link(1)));
    EXPECT_FALSE(inbox.offer(link(2)));
    EXPECT_EQ(inbox.accepted(), largest);
    EXPECT_EQ(inbox.pending({}), (std::vector<LinkRequest>{request(largest, link(1))}));
}

TEST(DeepLinkInbox, TheCommandRefusesMalformedInputAndChangesNothing) {
    const std::string long_id(129, 'x');
    // The cases go from the wrong type for the whole input, over unknown keys and a wrong type for
    // the list or an entry, to the limits: nine ids, an empty id and one of 129 bytes. Several
    // also name link-1, which is really waiting, so input that was applied in part before its
    // refusal would show up in the check after the loop.
    const Json cases[] = {
        nullptr,
        5,
        "link-1",
        Json::array(),
        Json{{"extra", true}},
        Json{{"acknowledged", {"link-1"}}, {"extra", true}},
        Json{{"acknowledged", nullptr}},
        Json{{"acknowledged", "link-1"}},
        Json{{"acknowledged", {1}}},
        Json{{"acknowledged", {"link-1", nullptr}}},
        Json{{"acknowledged", {"1", "2", "3", "4", "5", "6", "7", "8", "link-1"}}},
        Json{{"acknowledged", {""}}},
        Json{{"acknowledged", {long_id}}},
    };
    Fixture f;
    deep_links::enqueue(*f.app, {link(1)});
    for (const Json& input : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(error_of(f.pending(input)), deep_links::INVALID_REQUEST);
    }
    EXPECT_EQ(f.waiting(), as_json({request(1, link(1))}));
    // The limits themselves are allowed: eight ids, 128 bytes each.
    Json eight = Json::array();
    // Seven unknown ids of 128 bytes plus link-1 make eight. The unknown ones are ignored and
    // link-1 is removed, which shows the whole list was read up to its last entry.
    for (int i = 0; i < 7; ++i) eight.push_back(std::string(128, static_cast<char>('a' + i)));
    eight.push_back("link-1");
    EXPECT_EQ(*f.pending(Json{{"acknowledged", eight}}), Json::array());
}

TEST(DeepLinkInbox, OnlyTheMainWebViewMayCollect) {
    Fixture f;
    deep_links::enqueue(*f.app, {link(1)});
    // The acknowledged id exists, so the refusal has to come before the removal. The check after
    // the loop finds the request still waiting.
    for (const char* webview : {"kiv-signin", "preview", ""}) {
        EXPECT_EQ(error_of(f.pending(Json{{"acknowledged", {"link-1"}}}, webview)),
                  deep_links::REMOTE_REFUSED)
            << webview;
        // Even before the input is looked at.
        EXPECT_EQ(error_of(f.pending(nullptr, webview)), deep_links::REMOTE_REFUSED) << webview;
    }
    EXPECT_EQ(f.waiting(), as_json({request(1, link(1))}));
}

TEST(DeepLinkInbox, WithoutTheInboxNothingIsQueuedAndTheCommandSaysSo) {
    // Used without install, so this application has no inbox.
    HeadlessApp app;
    deep_links::enqueue(app, {link(1)});
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(app.presented.empty());
    EXPECT_EQ(error_of(deep_links::conversation_link_pending(app, "main", Json::object())),
              deep_links::STATE_UNAVAILABLE);
}

TEST(DeepLinkInbox, TheCommandTableAnswersItSynchronously) {
    Fixture f;
    deep_links::enqueue(*f.app, {link(1)});
    // The command's own input sits under the key "input" of the payload, as the page's bridge
    // sends it.
    test_support::PendingCall call("conversation_link_pending", Json{{"input", Json::object()}});
    ASSERT_TRUE(kiv_studio::commands::dispatch(*f.app, call.call));
    ASSERT_TRUE(call.answered()) << "answered inside the dispatch step";
    EXPECT_EQ(*call.get(), as_json({request(1, link(1))}));

    test_support::PendingCall remote("conversation_link_pending", Json{{"input", Json::object()}},
                                     "preview");
    ASSERT_TRUE(kiv_studio::commands::dispatch(*f.app, remote.call));
    EXPECT_EQ(error_of(remote.get()), deep_links::REMOTE_REFUSED);

    // Here the payload itself is empty, so the key is missing; above, the key was there with an
    // empty object as its value.
    test_support::PendingCall bare("conversation_link_pending", Json::object());
    ASSERT_TRUE(kiv_studio::commands::dispatch(*f.app, bare.call));
    EXPECT_EQ(error_of(bare.get()),
              "invalid args `input` for command `conversation_link_pending`: command "
              "conversation_link_pending missing required key input");
}

TEST(DeepLinkService, StartUpLinksWaitAndNotificationsArriveAsListsOfUrls) {
    auto app = std::make_shared<HeadlessApp>();
    // Set before install, which takes the start-up links in. The text that is no URL does not
    // spoil the list here, whereas a notification with such an entry is dropped whole, as the
    // cases below show.
    app->startup = std::vector<std::string>{"https://example.com/", link(1), "not a url"};
    ASSERT_TRUE(deep_links::install(app).ok());
    Json expected = as_json({request(1, link(1))});
    EXPECT_EQ(*deep_links::conversation_link_pending(*app, "main", Json::object()), expected);

    struct Case {
        const char* name;
        Json payload;
        bool queued;
    };
    // The refused payloads hold link(2) too, so a payload accepted by mistake would add a request
    // and break the comparison. That link is then still new when the fourth case delivers it.
    const Case cases[] = {
        {"not a list", Json{{"url", link(2)}}, false},
        {"an entry that is not text", Json{link(2), 7}, false},
        {"an entry that is not a URL", Json{link(2), "conversation"}, false},
        {"URLs", Json{"mailto:someone@example.com", link(2)}, true},
        // The service hands on URLs in their normal form: scheme lower-cased, outer blanks and
        // line breaks gone.
        {"not in normal form", Json{" RIVEVADER://conversation/0f8fad5b-d9cb-469f-a165-000000000003/\n"
                                    "conversation-7c9e6679-7425-40de-944b-000000000003\t "},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->deliver_links(c.payload);
        if (c.queued) {
            // Nothing is acknowledged in this test, so the next id follows from the length of the
            // list: with one request waiting, the next is link-2 with link(2), then link-3 with
            // link(3).
            int next = static_cast<int>(expected.size()) + 1;
            expected.push_back(request(static_cast<std::uint64_t>(next), link(next)).to_json());
        }
        EXPECT_EQ(*deep_links::conversation_link_pending(*app, "main", Json::object()), expected);
    }
}

TEST(DeepLinkService, UrlsInTheirNormalForm) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    // Leading control characters and blanks go, and tabs and line breaks go anywhere, but 0x7f is
    // kept and so shields the blank before it. The scheme is lower-cased while the rest keeps its
    // case. A scheme has to start with a letter and may go on with letters, digits, plus, minus
    // and dot, so an empty one, 1a and "a b" give no URL.
    const Case cases[] = {
        {"rivevader://x", "rivevader://x"},
        {"Web+Cal.2-x:Path", "web+cal.2-x:Path"},
        {"\x01 a:b \x7f", "a:b \x7f"},
        {"a:\tb\r\nc", "a:bc"},
        {"", std::nullopt},
        {":x", std::nullopt},
        {"1a:x", std::nullopt},
        {"a b:x", std::nullopt},
        {"/tmp/file", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deep_links::parse_url(c.text), c.url) << c.text;
    }
}

// The real application on a display and session bus of the test's own: a link on the command
// line of the first launch and one from a second launch both reach the page through the real
// bridge, and each is gone once acknowledged.
TEST(DeepLinkDesktop, LinksFromTheCommandLineAndASecondLaunchReachThePage) {
    START_DESKTOP(desktop);
    desktop.launch(R"JS(
(async () => {
  const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
  const pending = async (input) => {
    try { return { value: await window.__KIV__.invoke("conversation_link_pending", { input }) }; }
    catch (error) { return { error }; }
  };
  const first = await pending({});
  const acked = await pending({ acknowledged: (first.value || []).map((r) => r.id) });
  report({ step: "start-up", first, acked });
  window.__KIV__.listen("rivevader://conversation-link-pending", async ({ payload }) => {
    const later = await pending({});
    const gone = await pending({ acknowledged: (later.value || []).map((r) => r.id) });
    report({ step: "event", payload, later, gone });
  });
  report({ step: "listening" });
})();
)JS",
                   {}, {link(1), "https://example.com/"});
    // Reports are read in the order the page sends them, so each read belongs to one report call
    // in the script.
    auto startup = desktop.line();
    ASSERT_TRUE(startup);
    EXPECT_EQ((*startup)["first"], (Json{{"value", as_json({request(1, link(1))})}}));
    EXPECT_EQ((*startup)["acked"], (Json{{"value", Json::array()}}));
    // The second launch has to wait for this report: a notice sent before the page listens would
    // be missed and the test would run into its limit.
    auto listening = desktop.line();
    ASSERT_TRUE(listening);
    EXPECT_EQ((*listening)["step"], "listening");

    // The second process hands its links to the first over the session bus and ends.
    auto [status, out] = desktop.run(test_support::binary_dir() / "desktop-app" / "kiv-studio",
                                     {"rivevader://conversation/not-valid", link(2)});
    EXPECT_EQ(status, 0) << out;
    auto event = desktop.line();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], Json(nullptr));
    // Both links came in one delivery and gave one event. Numbering goes on at 2 although link-1
    // was acknowledged, and the invalid link takes a number without a url.
    EXPECT_EQ((*event)["later"],
              (Json{{"value", as_json({request(2, std::nullopt), request(3, link(2))})}}));
    EXPECT_EQ((*event)["gone"], (Json{{"value", Json::array()}}));
    EXPECT_EQ(desktop.windows(false).size(), 1u) << "the second launch opened no window of its own";
}
