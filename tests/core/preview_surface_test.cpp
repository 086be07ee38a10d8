/*
 * Checks a store of short-lived HTML previews from the outside: prepare puts a document in and
 * returns an id and a path, read and fixture look it up, and release takes it out again. Time is
 * an argument rather than a clock reading, so expiry is tested by passing later instants, with no
 * waiting. The size, count and age limits are tried at the edge and one step past it, while size()
 * and bytes() show what an eviction or a release left behind. The tests share no cache, so their
 * order does not matter.
 */
#include "studio-core/preview_surface.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace ps = studio_core::preview_surface;
using std::chrono::seconds;

namespace {

// A fixed base instant. Tests add seconds to it, so ages such as 599 and 600 are exact whenever
// the suite runs.
const ps::Instant T0{seconds(100000)};

// Notes a failure and goes on with an empty Prepared, because the fatal ASSERT macros cannot be
// used in a function that returns a value.
ps::Prepared must_prepare(ps::PreviewCache& cache, std::string html, ps::Instant now) {
    auto prepared = cache.prepare(std::move(html), now);
    EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error());
    return prepared.ok() ? *prepared : ps::Prepared{};
}

}  // namespace

TEST(PreviewCache, TokenIsALowerCaseUuidV4AndThePathNamesIt) {
    ps::PreviewCache cache;
    ps::Prepared a = must_prepare(cache, "<p>a</p>", T0);
    ps::Prepared b = must_prepare(cache, "<p>b</p>", T0);
    for (const auto& p : {a, b}) {
        ASSERT_EQ(p.id.size(), 36u);
        // In the dashed form the version digit sits at index 14 (8 + 1 + 4 + 1) and the variant
        // digit at index 19, where the two top bits leave 8, 9, a or b.
        EXPECT_EQ(p.id[14], '4') << p.id;
        EXPECT_NE(std::string("89ab").find(p.id[19]), std::string::npos) << p.id;
        for (char c : p.id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
        EXPECT_EQ(p.path, "/__kiv_preview__/" + p.id + ".html");
        // 17 characters of prefix, 36 of id and 5 of ".html" make 58.
        EXPECT_EQ(p.path.size(), 58u);
    }
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(cache.read(a.path, T0), "<p>a</p>");
    EXPECT_EQ(cache.read(b.path, T0), "<p>b</p>");
}

TEST(PreviewCache, DocumentSizeLimitIsTwoMebibytes) {
    ps::PreviewCache cache;
    must_prepare(cache, "small", T0);
    // At 700 seconds "small" is past its 600-second life, so a purge during this call would show
    // up as a size of 0.
    auto over = cache.prepare(std::string(ps::MAX_DOCUMENT_BYTES + 1, 'x'), T0 + seconds(700));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), ps::DOCUMENT_TOO_LARGE);
    // Refused before anything else: not even the expired entry was purged.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.prepare(std::string(ps::MAX_DOCUMENT_BYTES, 'x'), T0).ok());
}

TEST(PreviewCache, EvictsOldestForCountAndForTotalSize) {
    ps::PreviewCache cache;
    std::vector<ps::Prepared> kept;
    for (int i = 0; i < 16; ++i) kept.push_back(must_prepare(cache, "doc" + std::to_string(i), T0));
    EXPECT_EQ(cache.size(), 16u);
    // One entry too many pushes out doc0, the first one in. doc1 must survive, which shows that
    // just one entry was given up.
    must_prepare(cache, "seventeenth", T0);
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_FALSE(cache.read(kept[0].path, T0));
    EXPECT_EQ(cache.read(kept[1].path, T0), "doc1");

    ps::PreviewCache big;
    std::vector<ps::Prepared> full;
    for (int i = 0; i < 4; ++i) {
        full.push_back(must_prepare(big, std::string(ps::MAX_DOCUMENT_BYTES, char('a' + i)), T0));
    }
    // Four documents of 2 MiB fill the total exactly, so the limit itself is still allowed.
    EXPECT_EQ(big.bytes(), ps::MAX_TOTAL_BYTES);
    // A single byte over the total costs the whole oldest document: 8 MiB less 2 MiB plus 1 byte
    // remains.
    must_prepare(big, "1", T0);
    EXPECT_FALSE(big.read(full[0].path, T0));
    EXPECT_TRUE(big.read(full[1].path, T0));
    EXPECT_EQ(big.bytes(), 3 * ps::MAX_DOCUMENT_BYTES + 1);
}

TEST(PreviewCache, EntriesExpireAtSixHundredSecondsOnAnyPurgingCall) {
    // One way to trigger a purge. None of the three calls names the prepared entry, so its removal
    // can come only from its age.
    struct Case {
        const char* call;
        std::function<void(ps::PreviewCache&, ps::Instant)> touch;
    };
    const std::vector<Case> cases = {
        {"read", [](ps::PreviewCache& c, ps::Instant now) { (void)c.read("/x", now); }},
        {"prepare", [](ps::PreviewCache& c, ps::Instant now) { (void)c.prepare("new", now); }},
        {"fixture", [](ps::PreviewCache& c, ps::Instant now) { (void)c.fixture("none", now); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ps::PreviewCache cache;
        ps::Prepared p = must_prepare(cache, "doc", T0);
        c.touch(cache, T0 + seconds(599));
        EXPECT_EQ(cache.read(p.path, T0 + seconds(599)), "doc");
        c.touch(cache, T0 + seconds(600));
        // release takes no instant and so cannot purge by age itself. A read here would purge on
        // its own and hide whether touch had done it.
        EXPECT_FALSE(cache.release(p.id)) << "the entry should be gone";
    }
}

TEST(PreviewCache, PurgeStopsAtAnEntryCreatedAfterTheGivenInstant) {
    ps::PreviewCache cache;
    ps::Prepared later = must_prepare(cache, "later", T0 + seconds(1000));
    ps::Prepared old = must_prepare(cache, "old", T0);
    // "old" is 700 seconds old and past its life, but it was stored after "later", which is not
    // expired at this instant. The purge gives up at that earlier entry and never reaches "old",
    // so the read still succeeds.
    EXPECT_EQ(cache.read(old.path, T0 + seconds(700)), "old");
    EXPECT_EQ(cache.read(later.path, T0 + seconds(700)), "later");
}

TEST(PreviewCache, ReadAcceptsOnlyTheExactAddressOfALiveEntry) {
    ps::PreviewCache cache;
    ps::Prepared p = must_prepare(cache, "doc", T0);
    std::string upper = p.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = p.id;
    std::erase(bare, '-');
    // The upper-case and undashed ids are valid for uuid_text, yet they are refused here because
    // the address must match character for character. The last path is well formed but names no
    // stored entry.
    const std::vector<std::string> refused = {
        "/__kiv_preview__/" + p.id + ".htm",
        "/__kiv_preview__/" + p.id,
        "/__kiv_preview__/" + upper + ".html",
        "/__kiv_preview__/" + bare + ".html",
        "/__kiv_preview__/not-a-uuid.html",
        "/__kiv_preview__" + p.id + ".html",
        "/__kiv_preview__/.html",
        "/other/" + p.id + ".html",
        "/__kiv_preview__/00000000-0000-4000-8000-000000000000.html",
    };
    for (const auto& path : refused) EXPECT_FALSE(cache.read(path, T0)) << path;
    EXPECT_EQ(cache.read(p.path, T0), "doc");
}

TEST(PreviewCache, UuidTextAcceptsTheUsualForms) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Dashes may be absent, but where they are used they must be dashes. A missing digit, an
    // underscore or the letter g spoils the text.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ps::uuid_text(c.text), c.ok) << c.text;
}

TEST(PreviewCache, ReleaseAndFixture) {
    ps::PreviewCache cache;
    ps::Prepared plain = must_prepare(cache, "plain", T0);
    auto with = cache.prepare_fixture("cart", T0, studio_core::Json{{"cart", 1}});
    ASSERT_TRUE(with.ok());

    // An entry made by plain prepare has no fixture, so the lookup comes back empty although the
    // entry is live.
    EXPECT_FALSE(cache.fixture(plain.id, T0));
    EXPECT_EQ(cache.fixture(with->id, T0), (studio_core::Json{{"cart", 1}}));
    EXPECT_EQ(cache.read(with->path, T0), "cart");

    EXPECT_TRUE(cache.release(with->id));
    EXPECT_FALSE(cache.release(with->id));
    EXPECT_FALSE(cache.fixture(with->id, T0));
    EXPECT_FALSE(cache.read(with->path, T0));
    // The five bytes of "plain" are what is left once the released document is no longer counted.
    EXPECT_EQ(cache.bytes(), 5u);
    // Release drops nothing by age.
    EXPECT_TRUE(cache.release(plain.id));
}
