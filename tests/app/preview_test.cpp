/*
 * Exercises the store that holds HTML drafts for preview and serves them under a URL prefix of its
 * own. A draft goes in through preview_prepare, which answers with an id and a path. A GET of that
 * path through serve returns the draft until preview_release is called with the id. The tests work
 * on one cache for the whole process, which the last test also reaches directly through CACHE()
 * and its mutex. They pin the status, body and headers of answers, the refusals of both commands
 * and the size limit.
 */
#include "desktop-app/preview.hpp"

#include <gtest/gtest.h>

namespace preview = kiv_studio::preview;
namespace ps = studio_core::preview_surface;
using kiv_studio::framework::Request;
using studio_core::Json;

namespace {

// Gives "<ok>" for a success, so that a refusal test which unexpectedly succeeds fails with
// readable text instead of reading an error that is not there.
std::string error_of(const studio_core::Result<Json>& r) { return r.ok() ? "<ok>" : r.error(); }

// Compared as a whole with the served headers, so a missing, additional or reordered header fails
// the test. The 404 answer for a released document must carry the same list.
const std::vector<std::pair<std::string, std::string>> PREVIEW_HEADERS = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; "
     "font-src data:; connect-src 'none'; media-src 'none'; frame-src 'none'; object-src 'none'; "
     "base-uri 'none'; form-action 'none'; sandbox"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
};

// Returns the path of a new document. ASSERT macros need a void function, so a failure is recorded
// with EXPECT and an empty path is returned.
std::string prepare(const std::string& html) {
    auto answer = preview::preview_prepare("main", Json{{"html", html}});
    EXPECT_TRUE(answer.ok()) << error_of(answer);
    return answer.ok() ? answer->at("path").get<std::string>() : "";
}

}  // namespace

TEST(PreviewSurface, PreparedDocumentIsServedWithThePreviewHeadersUntilReleased) {
    auto answer = preview::preview_prepare("main", Json{{"html", "<p>draft</p>"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::string id = answer->at("id");
    EXPECT_EQ(answer->at("path"), "/__kiv_preview__/" + id + ".html");
    // The answer holds id and path and nothing else.
    EXPECT_EQ(answer->size(), 2u);

    auto served = preview::serve(Request{"GET", answer->at("path")});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->headers, PREVIEW_HEADERS);
    EXPECT_EQ(served->body, "<p>draft</p>");
    // A query string does not change what is served.
    EXPECT_EQ(preview::serve(Request{"GET", answer->at("path").get<std::string>() + "?v=2"})->body,
              "<p>draft</p>");

    // Releasing twice is not an error: the first call answers true because it removed the
    // document, the second false because nothing was left.
    EXPECT_EQ(*preview::preview_release("main", Json{{"id", id}}), Json(true));
    EXPECT_EQ(*preview::preview_release("main", Json{{"id", id}}), Json(false));
    // A released path still belongs to the preview, so it gets a 404 answer rather than no answer.
    auto gone = preview::serve(Request{"GET", answer->at("path")});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, preview::EXPIRED);
    EXPECT_EQ(gone->headers, PREVIEW_HEADERS);
}

TEST(PreviewSurface, ServeAnswersOnlyThePreviewPrefix) {
    std::string path = prepare("<p>x</p>");
    struct Case {
        Request request;
        std::optional<int> status;  // nothing: left to the interface assets
        std::string body;
    };
    // Three outcomes are told apart. A method other than GET is refused with 405 even on a live
    // path. A GET under the prefix that matches no document, such as the live path without its
    // five characters ".html", gets 404. A path outside the prefix gets no answer. The prefix with
    // its closing slash is 17 characters long, so substr(17) leaves "id.html", and gluing that on
    // without the slash falls outside the prefix.
    const Case cases[] = {
        {{"POST", path}, 405, std::string(preview::METHOD_REFUSED)},
        {{"HEAD", path}, 405, std::string(preview::METHOD_REFUSED)},
        {{"GET", path.substr(0, path.size() - 5)}, 404, std::string(preview::EXPIRED)},
        {{"GET", "/__kiv_preview__/not-a-token.html"}, 404, std::string(preview::EXPIRED)},
        {{"GET", "/__kiv_preview__/"}, 404, std::string(preview::EXPIRED)},
        {{"GET", "/__kiv_preview__" + path.substr(17)}, std::nullopt, ""},
        {{"GET", "/__kiv_preview_/x.html"}, std::nullopt, ""},
        {{"GET", "/index.html"}, std::nullopt, ""},
        {{"GET", "/"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto answer = preview::serve(c.request);
        SCOPED_TRACE(c.request.method + " " + c.request.path);
        // Must stop the test on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        if (!answer) continue;
        EXPECT_EQ(answer->status, *c.status);
        EXPECT_EQ(answer->body, c.body);
    }
}

TEST(PreviewSurface, CommandsRefuseOtherWebViewsAndMalformedInput) {
    struct Case {
        // Chooses the command under test: true calls preview_prepare, false preview_release.
        bool prepare;
        std::string webview;
        Json input;
        std::string_view expected;
    };
    // The first two rows carry well-formed input, so the web view label alone causes the refusal.
    // The others come from "main" and break the input's shape: a missing member, a wrong type, an
    // additional member, null, or an id of 129 characters.
    const Case cases[] = {
        {true, "preview", Json{{"html", "x"}}, preview::REMOTE_REFUSED},
        {false, "preview", Json{{"id", "x"}}, preview::REMOTE_REFUSED},
        {true, "main", Json::object(), preview::INVALID_DOCUMENT},
        {true, "main", Json{{"html", 5}}, preview::INVALID_DOCUMENT},
        {true, "main", Json{{"html", "x"}, {"title", "y"}}, preview::INVALID_DOCUMENT},
        {true, "main", Json(nullptr), preview::INVALID_DOCUMENT},
        {false, "main", Json{{"id", std::string(129, 'a')}}, preview::INVALID_HANDLE},
        {false, "main", Json{{"id", "x"}, {"more", 1}}, preview::INVALID_HANDLE},
        {false, "main", Json{{"token", "x"}}, preview::INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        auto answer = c.prepare ? preview::preview_prepare(c.webview, c.input)
                                : preview::preview_release(c.webview, c.input);
        EXPECT_EQ(error_of(answer), c.expected) << c.input.dump();
    }
    // The longest id accepted is 128 characters. It names no document, so the answer is false and
    // not INVALID_HANDLE.
    EXPECT_EQ(*preview::preview_release("main", Json{{"id", std::string(128, 'a')}}), Json(false));
}

TEST(PreviewSurface, DocumentSizeLimitIsTheCachesOwn) {
    // The limit is inclusive: exactly MAX_DOCUMENT_BYTES fits and one byte more is refused with
    // the cache's own error text.
    auto fits = preview::preview_prepare("main", Json{{"html", std::string(ps::MAX_DOCUMENT_BYTES, 'a')}});
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(error_of(preview::preview_prepare(
                  "main", Json{{"html", std::string(ps::MAX_DOCUMENT_BYTES + 1, 'a')}})),
              ps::DOCUMENT_TOO_LARGE);
    EXPECT_TRUE(*preview::preview_release("main", Json{{"id", fits->at("id")}}));
}

TEST(PreviewSurface, FixtureOfPlainAndFixtureDocuments) {
    std::string id;
    {
        // The mutex is held just for this direct call on the cache. The block ends the lock before
        // the preview functions below work on the same cache.
        std::lock_guard lock(preview::CACHE().mutex);
        auto prepared = preview::CACHE().cache.prepare_fixture("<p>cart</p>", std::chrono::steady_clock::now(),
                                                               Json{{"fixture", "cart"}});
        ASSERT_TRUE(prepared.ok());
        id = prepared->id;
    }
    EXPECT_EQ(preview::fixture(id), (Json{{"fixture", "cart"}}));
    std::string plain = prepare("<p>plain</p>");
    // Cuts the id out of "/__kiv_preview__/<id>.html": 17 characters of prefix are skipped and the
    // 36 of the id are taken. A document prepared without a fixture answers like an unknown id.
    EXPECT_FALSE(preview::fixture(plain.substr(17, 36)));
    EXPECT_FALSE(preview::fixture("unknown"));
}
