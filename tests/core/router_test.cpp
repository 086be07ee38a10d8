/*
 * Follows named commands through Studio::invoke and checks which stage takes a name, what input is
 * refused first, which lock a command waits for and what the landing guard holds back. The fixture
 * registers one project, p1, and the tests mostly compare error texts, so the expected error also
 * tells how far a command got. NOT_AVAILABLE is the answer of the project router at the end of
 * that path and serves as the sign that the earlier steps let a command through. The landing
 * operations are reached through a free function, not the fixture, so a test that changes them has
 * to put them back.
 */
#include "studio-core/router.hpp"

#include "studio-core/landing_authoring.hpp"
#include "studio-core/projects.hpp"
#include "studio-core/studio.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>

using studio_core::Json;
using studio_core::Inner;
using studio_core::Studio;
using test_support::TempDir;
namespace router = studio_core::router;

namespace {

// Owned copy of the project router's answer, compared with what error_of returns.
const std::string NOT_AVAILABLE(studio_core::projects::NOT_AVAILABLE);

struct Fixture {
    TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();
    Json record;

    Fixture() {
        auto folder = dir / "project";
        std::filesystem::create_directories(folder / "theme");
        record = {{"id", "p1"}, {"root", folder.string()}};
        EXPECT_TRUE(studio.save_projects({record}).ok());
    }

    std::string error_of(std::string_view name, Json input) {
        auto result = studio.invoke(name, std::move(input));
        return result.ok() ? "<ok>" : result.error();
    }
};

// Runs the command on another thread and tells whether it finished while `held` stayed locked.
bool finishes_while_held(Studio& studio, std::mutex& held, std::string_view name, Json input) {
    // Taken before the thread starts; otherwise the command could get through before the lock is
    // held.
    std::unique_lock lock(held);
    auto call = std::async(std::launch::async, [&] { return studio.invoke(name, input); });
    // A command that needs the held lock cannot be ready however long this waits. One that does
    // not need it must finish within 200 ms to be reported as finished. Only completion counts, so
    // a command that ends with an error has finished too.
    bool finished = call.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    // Has to come before the wait below: waiting with the lock held would deadlock for a command
    // that needs it.
    lock.unlock();
    // The thread uses name and input by reference, so it must end before this function returns.
    call.wait();
    return finished;
}

}  // namespace

TEST(Router, UnknownAndNearlyKnownNamesReachTheProjectRouter) {
    Fixture f;
    // Names match exactly: a capital letter, a trailing space or an empty name is not corrected,
    // and all of them end at the project router.
    for (const char* name : {"no_such_command", "Quality_status", "quality_status ", ""}) {
        EXPECT_EQ(f.error_of(name, Json::object()), NOT_AVAILABLE) << name;
    }
}

TEST(Router, InputChecksOfFirstStageRoutes) {
    Fixture f;
    struct Case {
        const char* name;
        Json input;
        std::string error;
    };
    // Four extra characters keep the length a multiple of four, so the text is still well-formed
    // base64 and only its size can be the reason for refusal.
    std::string big(router::MAX_ATTACHMENT_BASE64 + 4, 'A');
    // The errors also pin the order of the checks. For chat_attach, malformed data is reported
    // although name is missing too, and only valid data such as "aGk=" gets as far as the missing
    // name. An option that is present but null, like fresh, is refused and not read as absent.
    // Cases meant to get past the project lookup use the registered p1.
    std::vector<Case> cases = {
        {"quality_status", Json{{"x", 1}}, "Invalid quality request"},
        {"quality_status", Json(nullptr), "Invalid quality request"},
        {"tool_status", Json{{"tool", "codex"}, {"fresh", "yes"}}, "Invalid refresh option"},
        {"tool_status", Json{{"tool", "codex"}, {"fresh", nullptr}}, "Invalid refresh option"},
        {"tool_status", Json{{"fresh", true}}, "Missing input: tool"},
        {"tool_connect", Json{{"tool", "codex"}, {"retry", 1}}, "Invalid sign-in retry option"},
        {"tool_login_code", Json{{"tool", "claude"}}, "Missing input: code"},
        {"tool_sign_out", Json{{"tool", "gemini"}}, "This tool signs out in its own app"},
        {"tool_sign_out", Json::object(), "Missing input: tool"},
        {"tool_install", Json::object(), "Missing input: tool"},
        {"voice_sample_play", Json{{"sessionId", "s"}, {"more", 1}}, "Invalid voice sample playback input"},
        {"voice_sample_play", Json{{"sessionId", 5}}, "Missing input: sessionId"},
        {"voice_session_reply", Json{{"sessionId", "s"}, {"text", "t"}}, "Missing input: requestId"},
        {"guidance_save", Json{{"projectId", "p1"}, {"name", "n"}, {"content", 3}}, "Invalid guidance"},
        {"guidance_list", Json{{"projectId", "nope"}}, "المشروع غير مسجل. / Project is not registered."},
        {"chat_attach", Json{{"projectId", "p1"}, {"data", "abc"}}, "Invalid attachment"},
        {"chat_attach", Json{{"projectId", "p1"}, {"data", "ab=c"}}, "Invalid attachment"},
        {"chat_attach", Json{{"projectId", "p1"}, {"data", big}}, "Invalid attachment"},
        {"chat_attach", Json{{"projectId", "p1"}, {"data", "aGk="}}, "Missing input: name"},
        {"reference_read", Json{{"projectId", "p1"}}, "Missing input: url"},
        {"project_check", Json::object(), "Missing input: projectId"},
        {"project_export", Json::object(), "Missing input: projectId"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.error_of(c.name, c.input), c.error) << c.name << " " << c.input.dump();
    }
}

TEST(Router, QualityStatusAnswersForAnEmptyObject) {
    Fixture f;
    auto status = f.studio.invoke("quality_status", Json::object());
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->is_object());
}

TEST(Router, Base64SizeLimitIsExact) {
    // The limit itself is still accepted; four characters more are refused in the chat_attach case
    // above.
    std::string at_limit(router::MAX_ATTACHMENT_BASE64, 'A');
    EXPECT_TRUE(router::standard_base64(at_limit));
    struct Case {
        const char* text;
        bool valid;
    };
    // Length must be a multiple of four, with at most two padding signs and those at the end. An
    // empty text passes. The URL alphabet's "-" and "_" are refused, and a trailing newline is not
    // trimmed.
    for (Case c : {Case{"", true}, Case{"aGk=", true}, Case{"aA==", true}, Case{"aGkh", true},
                   Case{"aGk", false}, Case{"a===", false}, Case{"aG=k", false}, Case{"aG-_", false},
                   Case{"aGk=\n", false}}) {
        EXPECT_EQ(router::standard_base64(c.text), c.valid) << c.text;
    }
}

TEST(Router, EngineRoutesNeedTheRuntime) {
    Fixture f;
    const std::string not_configured = "الفاحص غير مهيأ. / Engine runtime is not configured.";
    EXPECT_EQ(f.error_of("knowledge_search", Json{{"query", "x"}}), not_configured);
    EXPECT_EQ(f.error_of("kiv_validate_parse", Json::object()), not_configured);
    // Input comes before the runtime: without a projectId the same command reports the missing
    // input instead.
    EXPECT_EQ(f.error_of("project_check", Json{{"projectId", "p1"}}), not_configured);
}

TEST(Router, LandingGuardRefusesGuardedCommandsOnly) {
    Fixture f;
    // Shared beyond this fixture, so p1 must be taken out again before the test ends or it would
    // stay guarded for tests that run later in the same process.
    auto& ops = studio_core::landing_authoring::operations();
    {
        // The inner block releases the mutex before the commands run, since the guard has to look
        // at the same set.
        std::lock_guard lock(ops.mutex);
        ops.projects.insert("p1");
    }
    std::string refusal(studio_core::landing_authoring::PREVIEW_BEING_PREPARED);
    EXPECT_EQ(f.error_of("approval_resolve", Json{{"projectId", "p1"}}), refusal);
    EXPECT_EQ(f.error_of("edit_propose", Json{{"projectId", "p1"}}), refusal);
    EXPECT_EQ(f.error_of("theme_settings", Json{{"projectId", "p1"}, {"change", Json::object()}}), refusal);
    // Without a change (absent or null) the panels only read: no guard.
    EXPECT_EQ(f.error_of("theme_settings", Json{{"projectId", "p1"}, {"change", nullptr}}), NOT_AVAILABLE);
    // Absent change, same result as null: the command passes the guard and ends at the project
    // router.
    EXPECT_EQ(f.error_of("page_sections", Json{{"projectId", "p1"}}), NOT_AVAILABLE);
    // The guard needs the project first.
    EXPECT_EQ(f.error_of("snapshot_restore", Json::object()), "Missing input: projectId");
    {
        // Besides restoring the shared set, this shows that the refusal depends on the entry
        // alone: the same approval_resolve call now gets through.
        std::lock_guard lock(ops.mutex);
        ops.projects.erase("p1");
    }
    // Past the guard the command reaches the approval decision itself.
    EXPECT_EQ(f.error_of("approval_resolve", Json{{"projectId", "p1"}}), "Missing input: approvalId");
}

TEST(Router, LocksOfTheStages) {
    Fixture f;
    // The locks are taken from outside to see which commands stall. Each expectation that a
    // command stalls costs the full 200 ms wait.
    Inner& inner = f.studio.inner();
    // Last stage: under the project lock.
    EXPECT_FALSE(finishes_while_held(f.studio, inner.project_lock, "project_list", Json::object()));
    EXPECT_FALSE(finishes_while_held(f.studio, inner.project_lock, "studio_bootstrap", Json::object()));
    EXPECT_FALSE(finishes_while_held(f.studio, inner.project_lock, "project_memory", Json{{"projectId", "p1"}}));
    // Task-state routes: under the task lock, not the project lock.
    EXPECT_FALSE(finishes_while_held(f.studio, inner.task_lock, "task_status", Json{{"projectId", "p1"}}));
    // Same command as above with the other lock held: it finishes, so task status can still answer
    // while project work holds the project lock.
    EXPECT_TRUE(finishes_while_held(f.studio, inner.project_lock, "task_status", Json{{"projectId", "p1"}}));
    EXPECT_FALSE(finishes_while_held(f.studio, inner.task_lock, "store_offer_card", Json::object()));
    // First-stage routes without a lock.
    EXPECT_TRUE(finishes_while_held(f.studio, inner.project_lock, "quality_status", Json::object()));
    EXPECT_TRUE(finishes_while_held(f.studio, inner.task_lock, "quality_status", Json::object()));
}

TEST(Router, StagesOfASampleOfNames) {
    struct Case {
        const char* name;
        // Empty when no stage claims the name, which leaves it to the project router.
        std::optional<router::Stage> stage;
    };
    // Having no stage does not exempt a name from the landing guard: edit_propose has none here,
    // yet the guard test sees it refused.
    std::vector<Case> cases = {
        {"project_check", router::Stage::first},
        {"conversation_list", router::Stage::first},
        {"tool_task_start", router::Stage::first},
        {"voice_session_reply", router::Stage::first},
        {"edit_check", router::Stage::late},
        {"knowledge_search", router::Stage::late},
        {"project_export", router::Stage::late_then_last},
        {"preferences_update", router::Stage::last},
        {"customization_mark_good", router::Stage::last},
        {"tools_list", router::Stage::last},
        {"project_create", std::nullopt},
        {"edit_propose", std::nullopt},
    };
    // stage_of only classifies the name and runs nothing, so this test needs no fixture.
    for (const Case& c : cases) EXPECT_EQ(router::stage_of(c.name), c.stage) << c.name;
}
