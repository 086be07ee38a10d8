/*
 * Checks the line that approval_review_error adds to a base message, and what review_edits returns
 * when a review can or can't be had. The first test passes hand-built review objects straight to
 * the function. The second goes through the Project fixture, which keeps the review requests it
 * received and lets a test set the answer.
 */
#include "studio-core/harness.hpp"

#include "approvals_fixture.hpp"

#include <gtest/gtest.h>

namespace harness = studio_core::harness;
using approvals_test::clean_review;
using approvals_test::Project;
using studio_core::Json;

TEST(ApprovalReviewError, OneLineOnTheFirstSafeBlockingIssue) {
    std::string base = "Base";
    auto review = [](std::initializer_list<Json> issues) { return Json{{"introduced", Json(issues)}}; };
    Json good = Json{{"id", "CSS-01"}, {"severity", "error"}, {"file", "assets/a.css"}, {"line", 4},
                     {"message", "  خطأ / في السطر \nسطر ثان"}, {"messageEn", "Broken rule\r\nmore"}};
    // Changes one field of the valid issue, so a case differs from it in one respect only. A null
    // value removes the key instead of storing null.
    auto with = [&](const char* key, Json value) {
        Json issue = good;
        if (value.is_null()) {
            issue.erase(key);
        } else {
            issue[key] = std::move(value);
        }
        return issue;
    };
    // Only the first line of each message is used, trimmed. A slash inside the message becomes
    // "·", because " / " separates the Arabic text from the English.
    std::string line = "\nassets/a.css:4 · CSS-01 — خطأ · في السطر / Broken rule";
    struct Case {
        const char* what;
        Json review;
        std::string expected;
    };
    // A warning is passed over in favour of the next error. An error with an unsafe file path,
    // however, leaves the base text alone even when a good issue follows it. A missing or
    // non-numeric line only drops the ":4" part.
    for (const Case& c : std::vector<Case>{
             {"clean issue", review({good}), base + line},
             {"a warning first", review({with("severity", "warning"), good}), base + line},
             {"no line", review({with("line", nullptr)}), base + "\nassets/a.css · CSS-01 — خطأ · في السطر / Broken rule"},
             {"line as text", review({with("line", "4")}), base + "\nassets/a.css · CSS-01 — خطأ · في السطر / Broken rule"},
             {"file climbs out", review({with("file", "../a.css"), good}), base},
             {"absolute file", review({with("file", "/etc/a.css")}), base},
             {"odd id", review({with("id", "CSS 01")}), base},
             {"blank message", review({with("message", "   ")}), base},
             {"no english", review({with("messageEn", nullptr)}), base},
             {"no issues", Json::object(), base},
         }) {
        EXPECT_EQ(harness::approval_review_error(c.review, base), c.expected) << c.what;
    }
    std::string arabic_241;
    // The limit counts characters, not bytes: 241 of these two-byte letters are cut to 240, which
    // still take 480 bytes.
    for (int i = 0; i < 241; ++i) arabic_241 += "ب";
    std::string cut = harness::approval_review_error(review({with("message", arabic_241)}), base);
    std::string kept;
    for (int i = 0; i < 240; ++i) kept += "ب";
    EXPECT_EQ(cut, base + "\nassets/a.css:4 · CSS-01 — " + kept + " / Broken rule");
}

TEST(ReviewEdits, NothingWhenTheReviewCannotBeMade) {
    Project p;
    Json edits = Json::array({Json{{"path", "a.css"}, {"content", "x"}}});
    EXPECT_EQ(p.studio.review_edits(p.id, edits), clean_review());
    EXPECT_EQ(p.review_requests().back()["edits"], edits);
    // The fixture now answers with an array, which isn't a review object, so the caller gets no
    // value.
    p.reviews(Json::array());
    EXPECT_FALSE(p.studio.review_edits(p.id, edits).has_value());
    EXPECT_FALSE(p.studio.review_edits(p.id, Json::array()).has_value());
}
