/*
 * Runs edit reviews against a scripted engine and checks which edits reach it, which input is
 * refused before it starts, and how its error texts become short codes. The fixture registers
 * project p1, points the Studio at the scripted engine and prepares one reply. Tests then call
 * review_edits_checked through error_of and look at what the engine recorded, either the request
 * it received or its number of runs. The last test skips all of that and calls the text-to-code
 * function directly.
 */
#include "studio-core/review.hpp"

#include "studio-core/studio.hpp"
#include "support/scripted_engine.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
using studio_core::Studio;
using test_support::TempDir;
namespace core = studio_core;
namespace review = studio_core::review;

namespace {

struct Fixture {
    TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();
    // Its files live under dir, so it too has to be declared after dir.
    test_support::ScriptedEngine engine{dir / "engine"};

    Fixture() {
        std::filesystem::create_directories(dir / "project" / "theme");
        EXPECT_TRUE(studio.save_projects({Json{{"id", "p1"}, {"root", (dir / "project").string()}}}).ok());
        studio.set_runtime(engine.node(), engine.script());
        // Prepared for the review that succeeds; the refused ones end before a reply is needed.
        engine.reply(R"({"unverified":false})");
    }
    // Folds success into the text "<ok>", so one string comparison covers both outcomes and a
    // failed check prints the code that came back.
    std::string error_of(const Json& edits, std::string_view project = "p1") {
        auto result = studio.review_edits_checked(project, edits);
        return result.ok() ? "<ok>" : result.error();
    }
};

// The note stands for a field the engine should not get: the sent edit is later compared with an
// object holding just path and content.
Json edit(const std::string& path, const Json& content) {
    return Json{{"path", path}, {"content", content}, {"note", "dropped"}};
}

}  // namespace

TEST(Review, OnlyTheFirst64EditsWithTextContentAreSent) {
    Fixture f;
    Json edits = Json::array();
    for (int i = 0; i < 70; ++i) {
        // Every third edit carries find/replace fields only and is dropped.
        edits.push_back(i % 3 == 0 ? Json{{"path", "f" + std::to_string(i)}, {"find", "a"}}
                                   : edit("f" + std::to_string(i), "c"));
    }
    ASSERT_EQ(f.error_of(edits), "<ok>");
    Json sent = f.engine.request(1)["edits"];
    EXPECT_EQ(sent.size(), 42u);  // 64 considered, 22 of them without content
    // Index 63 is divisible by 3 and has no content, so f62 is the last one sent. The limit of 64
    // counts edits before the drop; if it counted after, all 46 edits with content would fit and
    // the last would be f68.
    EXPECT_EQ(sent.back()["path"], "f62");
    EXPECT_EQ(sent.front(), (Json{{"path", "f1"}, {"content", "c"}}));
}

TEST(Review, FailureCodesBeforeAnyEngineRun) {
    Fixture f;
    // One edit whose text alone has MAX_BATCH_BYTES bytes is already refused, so usable content
    // has to stay below that size.
    Json big = Json::array({edit("a", std::string(review::MAX_BATCH_BYTES, 'x'))});
    // A list with nothing left after the drop and an input that is not a list share one code.
    EXPECT_EQ(f.error_of(Json::array({Json{{"path", "a"}, {"find", "x"}}})), review::NO_TEXT_EDITS);
    EXPECT_EQ(f.error_of(Json::object()), review::NO_TEXT_EDITS);
    EXPECT_EQ(f.error_of(big), review::TOO_LARGE);
    // The edit itself is valid here, so the unknown project is the only thing left to refuse.
    EXPECT_EQ(f.error_of(Json::array({edit("a", "c")}), "unknown"), review::PROJECT);
    EXPECT_EQ(f.engine.runs(), 0);
}

TEST(Review, EngineFailureCodes) {
    struct Case {
        const char* error;
        const char* code;
    };
    // Fixed messages must match in full: the process_exit text with an added full stop falls back
    // to engine_request_failed. Bracketed tags count only at the end of the text, so
    // "[THEME_FILE_LIMIT] later" falls back as well. The file and byte limits share one code on
    // purpose of the table, so callers cannot tell them apart from the code.
    for (Case c : {
             Case{"الفاحص غير مهيأ. / Engine runtime is not configured.", "runtime_unconfigured"},
             Case{"موارد المحرك غير موجودة؛ أعد بناء التطبيق. / Engine resources are missing; rebuild the app.", "resources_missing"},
             Case{"تعذّر تشغيل المحرك المحلي. / Unable to start the local engine.", "spawn_failed"},
             Case{"انتهت مهلة الفحص. / Local engine timed out.", "timeout"},
             Case{"Unexpected local engine response [MODULE]", "module_missing"},
             Case{"Unexpected local engine response [ACCESS]", "access_denied"},
             Case{"Unexpected local engine response [FILE]", "file_missing"},
             Case{"Unexpected local engine response [ARGUMENT]", "bad_argument"},
             Case{"Unexpected local engine response [EMPTY_EXIT]", "empty_exit"},
             Case{"Unexpected local engine response [EMPTY]", "empty"},
             Case{"Unexpected local engine response [TRUNCATED]", "truncated"},
             Case{"Unexpected local engine response [MALFORMED]", "invalid_response"},
             Case{"Engine response too large", "response_too_large"},
             Case{"Local engine exited unsuccessfully after returning a result", "process_exit"},
             Case{"Local engine exited unsuccessfully after returning a result.", "engine_request_failed"},
             Case{"Bad request [INVALID_REQUEST]", "invalid_request"},
             Case{"Theme root [INVALID_THEME_ROOT]", "invalid_theme_root"},
             Case{"Changed [THEME_CHANGED_DURING_READ]", "theme_changed_during_read"},
             Case{"Too many files [THEME_FILE_LIMIT]", "theme_inventory_limit"},
             Case{"Too many bytes [THEME_BYTE_LIMIT]", "theme_inventory_limit"},
             Case{"Too large [INPUT_TOO_LARGE]", "input_too_large"},
             Case{"Local engine failed", "engine_request_failed"},
             Case{"Too many files [THEME_FILE_LIMIT] later", "engine_request_failed"},
         }) {
        EXPECT_EQ(core::harness::engine_failure(c.error), c.code) << c.error;
    }
}
