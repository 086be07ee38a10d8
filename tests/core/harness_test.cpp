#include "studio-core/harness.hpp"

#include "approvals_fixture.hpp"

#include <gtest/gtest.h>

namespace harness = studio_core::harness;
using approvals_test::clean_review;
using approvals_test::Project;
using studio_core::Json;

TEST(EngineFailure, TheFirstMatchingRuleNamesTheCode) {
    struct Case {
        std::string error;
        std::string_view code;
    };
    for (const Case& c : std::vector<Case>{
             {"الفاحص غير مهيأ. / Engine runtime is not configured.", "runtime_unconfigured"},
             {"x Engine resources are missing; rebuild", "resources_missing"},
             {"Unable to start the local engine [MODULE]", "spawn_failed"},
             {"انتهت مهلة الفحص. / Local engine timed out.", "timeout"},
             {"Cannot find package [MODULE]", "module_missing"},
             {"Local engine failed [ACCESS]", "access_denied"},
             {"Local engine failed [FILE]", "file_missing"},
             {"Local engine failed [ARGUMENT]", "bad_argument"},
             {"Unexpected local engine response [EMPTY_EXIT]", "empty_exit"},
             {"Unexpected local engine response [EMPTY]", "empty"},
             {"Unexpected local engine response [TRUNCATED]", "truncated"},
             {"Unexpected local engine response [OTHER]", "invalid_response"},
             {"Engine response too large", "response_too_large"},
             {"Local engine exited unsuccessfully after returning a result", "process_exit"},
             {"Local engine exited unsuccessfully after returning a result!", "engine_request_failed"},
             {"bad [INVALID_REQUEST]", "invalid_request"},
             {"bad [INVALID_THEME_ROOT]", "invalid_theme_root"},
             {"bad [THEME_CHANGED_DURING_READ]", "theme_changed_during_read"},
             {"bad [THEME_FILE_LIMIT]", "theme_inventory_limit"},
             {"bad [THEME_BYTE_LIMIT]", "theme_inventory_limit"},
             {"bad [INPUT_TOO_LARGE]", "input_too_large"},
             {"bad [INPUT_TOO_LARGE] later", "engine_request_failed"},
         }) {
        EXPECT_EQ(harness::engine_failure(c.error), c.code) << c.error;
    }
}

TEST(ApprovalReviewError, OneLineOnTheFirstSafeBlockingIssue) {
    std::string base = "Base";
    auto review = [](std::initializer_list<Json> issues) { return Json{{"introduced", Json(issues)}}; };
    Json good = Json{{"id", "CSS-01"}, {"severity", "error"}, {"file", "assets/a.css"}, {"line", 4},
                     {"message", "  خطأ / في السطر \nسطر ثان"}, {"messageEn", "Broken rule\r\nmore"}};
    auto with = [&](const char* key, Json value) {
        Json issue = good;
        if (value.is_null()) {
            issue.erase(key);
        } else {
            issue[key] = std::move(value);
        }
        return issue;
    };
    std::string line = "\nassets/a.css:4 · CSS-01 — خطأ · في السطر / Broken rule";
    struct Case {
        const char* what;
        Json review;
        std::string expected;
    };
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
    for (int i = 0; i < 241; ++i) arabic_241 += "ب";
    std::string cut = harness::approval_review_error(review({with("message", arabic_241)}), base);
    std::string kept;
    for (int i = 0; i < 240; ++i) kept += "ب";
    EXPECT_EQ(cut, base + "\nassets/a.css:4 · CSS-01 — " + kept + " / Broken rule");
}

TEST(ReviewEdits, EditsAreBoundedAndAnUnverifiedReviewIsRunAgain) {
    Project p;
    Json unverified = clean_review();
    unverified.erase("unverified");
    p.reviews(Json::array({unverified, clean_review()}));
    Json edits = Json::array();
    for (int i = 0; i < 70; ++i) {
        Json edit = Json{{"path", "f" + std::to_string(i) + ".css"}, {"extra", 1}};
        if (i != 3) edit["content"] = "x";
        edits.push_back(edit);
    }
    auto review = p.studio.review_edits_checked(p.id, edits);
    ASSERT_TRUE(review.ok()) << review.error();
    std::vector<Json> requests = p.review_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["edits"].size(), 63u);
    EXPECT_EQ(requests[0]["edits"][0], (Json{{"path", "f0.css"}, {"content", "x"}}));
    EXPECT_EQ(requests[0]["projectId"], p.id);

    // A verified first reply is not run again; failures are codes.
    ASSERT_TRUE(p.studio.review_edits_checked(p.id, edits).ok());
    EXPECT_EQ(p.review_requests().size(), 3u);
    EXPECT_EQ(p.studio.review_edits_checked(p.id, Json::array({Json{{"path", "a"}}})).error(), harness::NO_TEXT_EDITS);
    EXPECT_EQ(p.studio.review_edits_checked("unknown", edits).error(), harness::PROJECT);
    Json huge = Json::array({Json{{"path", "a"}, {"content", std::string(harness::MAX_REVIEW_BYTES, 'x')}}});
    EXPECT_EQ(p.studio.review_edits_checked(p.id, huge).error(), harness::TOO_LARGE);
    p.reviews(Json::array(), Json::object(), 3);
    EXPECT_FALSE(p.studio.review_edits(p.id, edits).has_value());
}
