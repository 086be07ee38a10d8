/*
 * Checks how the design keys of a request become normalised options or a refusal. The main table
 * holds requests as JSON text and compares one string per row, which is either the options printed
 * compactly or the refusal message. A second test calls the reference id check directly for its
 * length limit and allowed characters.
 */
#include "studio-core/design_discovery.hpp"

#include <gtest/gtest.h>

namespace dd = studio_core::design_discovery;
using studio_core::dump_compact;
using studio_core::Json;

TEST(DesignDiscoveryOptions, NormalisesOrRefusesTheDesignKeys) {
    // Visual review is refused in discover mode, and in page mode too once `repairContext` is
    // true. Which pages may be joined depends on the main page: `cart` fails with `home` but
    // passes with `product`. An empty `designWith` is refused, while an empty `designReferenceIds`
    // is accepted and kept. Four references are too many even when each is well formed.
    struct Case {
        const char* request;
        std::string expected;  // the options as compact JSON, or the refusal
    } cases[] = {
        {R"({})", "{}"},
        {R"({"repairContext": true})", R"({"repairContext":true})"},
        {R"({"repairContext": "yes"})", std::string(dd::REPAIR_NOT_BOOLEAN)},
        {R"({"designPage": "home"})", std::string(dd::MODE_FIRST)},
        {R"({"designVisualReview": true})", std::string(dd::MODE_FIRST)},
        {R"({"designMode": "page", "designPage": "home", "designVisualReview": false})",
         std::string(dd::VISUAL_REVIEW_NOT_TRUE)},
        {R"({"designMode": "draft"})", std::string(dd::INVALID_MODE)},
        {R"({"designMode": 1})", std::string(dd::INVALID_MODE)},
        {R"({"designMode": "discover", "repairContext": true})", std::string(dd::DISCOVERY_NOT_REPAIR)},
        {R"({"designMode": "discover", "designVisualReview": true})", std::string(dd::VISUAL_REVIEW_ONE_PAGE)},
        {R"({"designMode": "discover", "designPage": "home"})", std::string(dd::DISCOVERY_NO_PAGE)},
        {R"({"designMode": "page", "designPage": "home", "repairContext": true, "designVisualReview": true})",
         std::string(dd::VISUAL_REVIEW_ONE_PAGE)},
        {R"({"designMode": "page", "designPage": "checkout"})", std::string(dd::CHOOSE_PAGE)},
        {R"({"designMode": "page"})", std::string(dd::CHOOSE_PAGE)},
        {R"({"designMode": "page", "designPage": "home", "designWith": ["foundation"]})",
         R"({"designMode":"page","designPage":"home","designWith":["foundation"]})"},
        {R"({"designMode": "page", "designPage": "home", "designWith": ["cart"]})", std::string(dd::INVALID_JOINED_PAGES)},
        {R"({"designMode": "page", "designPage": "home", "designWith": ["foundation", "foundation"]})",
         std::string(dd::INVALID_JOINED_PAGES)},
        {R"({"designMode": "page", "designPage": "home", "designWith": []})", std::string(dd::INVALID_JOINED_PAGES)},
        {R"({"designMode": "page", "designPage": "cart", "designWith": "content"})",
         std::string(dd::INVALID_JOINED_PAGES)},
        {R"({"designMode": "discover", "designReferenceIds": ["a", "b", "c", "d"]})",
         std::string(dd::TOO_MANY_REFERENCES)},
        {R"({"designMode": "discover", "designReferenceIds": [""]})", std::string(dd::INVALID_REFERENCE)},
        {R"({"designMode": "discover", "designReferenceIds": ["has space"]})", std::string(dd::INVALID_REFERENCE)},
        {R"({"designMode": "discover", "designReferenceIds": ["a.b"]})", std::string(dd::INVALID_REFERENCE)},
        {R"({"designMode": "discover", "designReferenceIds": ["a", "a"]})", std::string(dd::DUPLICATE_REFERENCE)},
        {R"({"designMode": "discover", "designReferenceIds": []})", R"({"designMode":"discover","designReferenceIds":[]})"},
        {R"({"designReferenceIds": [], "designVisualReview": true, "designPage": "product", "repairContext": false,
            "designMode": "page", "designWith": ["cart"]})",
         R"({"designMode":"page","designVisualReview":true,"designPage":"product","designWith":["cart"],"designReferenceIds":[]})"},
    };
    for (const Case& c : cases) {
        auto result = dd::options(Json::parse(c.request));
        // Comparing text also fixes the key order: the last row sends its keys shuffled and still
        // gets `designMode` first. Its `repairContext` of false is dropped, whereas the true in
        // the second row is kept.
        EXPECT_EQ(result.ok() ? dump_compact(*result) : result.error(), c.expected) << c.request;
    }
}

TEST(DesignDiscoveryOptions, ReferenceIdsAreBoundedToNinetySixBytes) {
    // 96 bytes is the longest id accepted and 97 the first refused; the letters are all the same,
    // so length alone decides.
    EXPECT_TRUE(dd::reference_id(std::string(96, 'a')));
    EXPECT_FALSE(dd::reference_id(std::string(97, 'a')));
    // Upper and lower case letters, a digit, an underscore and a hyphen may be mixed; the table
    // above refuses a space, a dot and an empty id.
    EXPECT_TRUE(dd::reference_id("Ref_9-x"));
}
