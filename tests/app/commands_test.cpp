/*
 * Sends commands to a headless application that has a real Studio and a real barrier, and reads
 * each answer back through a PendingCall. The dispatch tests follow a call from name lookup
 * through argument reading to its handler. The forwarding tests replace the core call with a
 * lambda, which lets them prove the order of the steps: web-view check, barrier, core. A failure
 * at any step becomes the command's answer, and no guard may remain on the barrier afterwards.
 */
#include "desktop-app/commands.hpp"

#include "app/headless_app.hpp"
#include "studio-core/projects.hpp"
#include "studio-core/router.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>

namespace commands = kiv_studio::commands;
using commands::Kind;
using kiv_studio::activity_barrier::ActivityBarrier;
using studio_core::Json;
using studio_core::Result;
using test_support::HeadlessApp;
using test_support::PendingCall;

namespace {

// The barrier is shared with the application's state, so a test can occupy it from outside while
// commands run. dir is declared first and therefore removed last, after the fixture has let go of
// the app.
struct AppFixture {
    test_support::TempDir dir;
    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
    std::shared_ptr<ActivityBarrier> barrier = std::make_shared<ActivityBarrier>();
    AppFixture() {
        app->state().set_barrier(barrier);
        app->state().set_studio(std::move(studio_core::Studio::create(dir / "data")).value());
    }
    Result<Json> call(std::string name, Json payload, std::string webview = "main") {
        PendingCall pending(std::move(name), std::move(payload), std::move(webview));
        // A name that dispatch does not take gets no answer, so waiting in get() would be
        // pointless; the marker text is returned instead. For a name it does take, get() keeps the
        // local pending alive until the answer is in.
        if (!commands::dispatch(*app, pending.call)) return studio_core::fail("<not handled>");
        return pending.get();
    }
};

// An unexpected success is turned into text with its value, so a failed comparison shows what came
// back.
std::string error_of(const Result<Json>& r) { return r.ok() ? "<ok " + r.value().dump() + ">" : r.error(); }

}  // namespace

TEST(CommandTable, HoldsTheNamesOfEachKind) {
    auto all = commands::names();
    // The set drops duplicates; equal sizes for the set and the list mean that each name occurs
    // once.
    std::set<std::string_view> unique(all.begin(), all.end());
    EXPECT_EQ(all.size(), 127u);
    EXPECT_EQ(unique.size(), 127u);
    std::map<Kind, int> counts;
    for (auto name : all) {
        // The two length constants must span the whole table, so adding a shorter or longer name
        // means changing them as well.
        EXPECT_GE(name.size(), commands::SHORTEST_NAME) << name;
        EXPECT_LE(name.size(), commands::LONGEST_NAME) << name;
        counts[*commands::kind_of(name)]++;
    }
    // The three counts add up to 127, the size of the table, which leaves no name of any other
    // kind.
    EXPECT_EQ(counts[Kind::forwarded], 101);
    EXPECT_EQ(counts[Kind::application_async], 23);
    EXPECT_EQ(counts[Kind::application_sync], 3);
    EXPECT_EQ(all.front(), "local_delete_preview");
    // Position is pinned as well as membership: inserting a name ahead of this one breaks the
    // check even if the counts are adjusted.
    EXPECT_EQ(all[100], "tool_install_status");

    // "conversation_link_resolve" and "conversation_link_pending" share a long prefix but differ
    // in kind, so a lookup has to compare the full name.
    const std::pair<const char*, Kind> samples[] = {
        {"file_read", Kind::forwarded},
        {"conversation_link_resolve", Kind::forwarded},
        {"conversation_link_pending", Kind::application_sync},
        {"interface_zoom", Kind::application_sync},
        {"tool_setup_guide", Kind::application_sync},
        {"preview_prepare", Kind::application_async},
        {"studio_connectivity", Kind::application_async},
    };
    for (auto [name, kind] : samples) EXPECT_EQ(commands::kind_of(name), kind) << name;
}

TEST(CommandDispatch, NamesOutsideTheTableAreLeftToTheFramework) {
    AppFixture f;
    // Near misses of real names: changed case, a space at either end, a last letter cut off, a
    // letter added. The lookup neither trims nor folds case.
    const std::string unknown[] = {"Edit_check", "edit_check ", " edit_check", "edit_chec",
                                   "file_rea", "conversation_link_pendingx", "EDIT_CHECK", ""};
    for (const auto& name : unknown) {
        PendingCall pending(name, Json{{"input", nullptr}});
        // False means the call was left untouched, so replying remains the caller's job; an answer
        // given here as well would make two.
        EXPECT_FALSE(commands::dispatch(*f.app, pending.call)) << name;
        EXPECT_FALSE(pending.answered()) << name;
        EXPECT_FALSE(commands::kind_of(name)) << name;
    }
    EXPECT_EQ(commands::not_found("Edit_check"), "Command Edit_check not found");
}

TEST(CommandDispatch, ArgumentErrorsComeBeforeAnyHandlerRuns) {
    AppFixture f;
    struct Case {
        const char* name;
        Json payload;
        bool bytes;
        std::string expected;
    };
    // The interface_zoom row has a usable percentage, but at the top level of the payload;
    // arguments count only under the key "input".
    const Case cases[] = {
        {"studio_bootstrap", Json::object(), false,
         "invalid args `input` for command `studio_bootstrap`: command studio_bootstrap missing "
         "required key input"},
        {"interface_zoom", Json{{"percent", 100}}, false,
         "invalid args `input` for command `interface_zoom`: command interface_zoom missing "
         "required key input"},
        {"preview_prepare", Json::object(), false,
         "invalid args `input` for command `preview_prepare`: command preview_prepare missing "
         "required key input"},
        {"edit_check", Json(), true,
         "invalid args `input` for command `edit_check`: command edit_check expected a value for "
         "key input but the IPC call used a bytes payload"},
        // The web-view check comes after reading the argument.
        {"task_status", Json::array(), false,
         "invalid args `input` for command `task_status`: command task_status missing required "
         "key input"},
    };
    for (const Case& c : cases) {
        // Every call comes from "preview", which interface_zoom and the forwarded commands refuse.
        // Getting the argument text instead proves that the argument is read first.
        PendingCall pending(c.name, c.payload, "preview");
        // PendingCall is built from JSON, so the kind is switched afterwards; the null value
        // beside it plays no part in the expected error.
        if (c.bytes) pending.call.payload.kind = kiv_studio::framework::Payload::Kind::bytes;
        ASSERT_TRUE(commands::dispatch(*f.app, pending.call)) << c.name;
        EXPECT_EQ(error_of(pending.get()), c.expected);
    }
}

TEST(CommandDispatch, ForwardedCommandReachesTheCore) {
    AppFixture f;
    // Extra keys beside "input" are ignored.
    auto status = f.call("quality_status", Json{{"input", Json::object()}, {"extra", 1}});
    ASSERT_TRUE(status.ok()) << status.error();
    // The fallback is true while false is expected, so a missing "configured" key fails the check
    // instead of slipping through.
    EXPECT_EQ(status->value("configured", true), false);
    // A name the core has no route for ends at the project router.
    EXPECT_EQ(error_of(f.call("project_list", Json{{"input", nullptr}})),
              studio_core::projects::NOT_AVAILABLE);
    // Null is a present argument, so it passes argument reading and is turned down by the core,
    // whose own error text arrives unchanged.
    EXPECT_EQ(error_of(f.call("quality_status", Json{{"input", nullptr}})),
              studio_core::router::INVALID_QUALITY);
}

TEST(CommandDispatch, ApplicationCommandsNotBuiltYetSayTheIntegrationIsUnavailable) {
    AppFixture f;
    for (const char* name : {"kiv_remote", "app_update", "studio_connectivity", "data_erase",
                             "dictate_pcm"}) {
        EXPECT_EQ(error_of(f.call(name, Json{{"input", Json::object()}})),
                  studio_core::projects::NOT_AVAILABLE)
            << name;
    }
    // "studio_connectivity" reads no argument at all.
    EXPECT_EQ(error_of(f.call("studio_connectivity", Json::object())), studio_core::projects::NOT_AVAILABLE);
}

TEST(InterfaceZoom, AcceptsWholePercentagesFromFiftyToTwoHundred) {
    struct Case {
        const char* input;  // JSON text, so that 100.0 stays a fraction
        std::optional<double> factor;
    };
    // The type is checked as well as the value: 100.0 and 1e2 equal 100 but parse as fractions, so
    // they are refused. An accepted percentage is divided by 100, so 125 gives 1.25, and both ends
    // of the range, 50 and 200, are included.
    const Case cases[] = {
        {R"({"percent":50})", 0.5},
        {R"({"percent":200})", 2.0},
        {R"({"percent":125})", 1.25},
        {R"({"percent":49})", std::nullopt},
        {R"({"percent":201})", std::nullopt},
        {R"({"percent":100.0})", std::nullopt},
        {R"({"percent":1e2})", std::nullopt},
        {R"({"percent":-100})", std::nullopt},
        {R"({"percent":"100"})", std::nullopt},
        {R"({"percent":null})", std::nullopt},
        {R"({"size":100})", std::nullopt},
        {R"([100])", std::nullopt},
        {R"(100)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps zooms free of earlier calls, so one entry or none can
        // be put down to this row.
        AppFixture f;
        auto answer = f.call("interface_zoom", Json{{"input", *studio_core::parse_json(c.input)}});
        if (c.factor) {
            ASSERT_TRUE(answer.ok()) << c.input << ": " << answer.error();
            EXPECT_TRUE(answer->is_null());
            ASSERT_EQ(f.app->zooms.size(), 1u);
            // Exact comparison of doubles works here because 0.5, 2.0 and 1.25 have exact binary
            // forms.
            EXPECT_EQ(f.app->zooms[0], (std::pair<std::string, double>{"main", *c.factor}));
        } else {
            EXPECT_EQ(error_of(answer), commands::ZOOM_RANGE) << c.input;
            EXPECT_TRUE(f.app->zooms.empty());
        }
    }
}

TEST(InterfaceZoom, RefusesOtherWebViewsAndPassesFrameworkErrorsOn) {
    AppFixture f;
    EXPECT_EQ(error_of(f.call("interface_zoom", Json{{"input", {{"percent", 100}}}}, "preview")),
              commands::ZOOM_REMOTE);
    // The input is invalid too, yet the web view decides the answer, so that check precedes the
    // range check. Along with the argument tests this gives the full order: argument present, web
    // view, range.
    EXPECT_EQ(error_of(f.call("interface_zoom", Json{{"input", "nonsense"}}, "preview")),
              commands::ZOOM_REMOTE);
    // Makes the headless application fail the zoom itself; the percentage is valid and the web
    // view is "main", so only this text can come back.
    f.app->zoom_error = "zoom refused";
    EXPECT_EQ(error_of(f.call("interface_zoom", Json{{"input", {{"percent", 100}}}})), "zoom refused");
}

// ---- The forwarding template ------------------------------------------------------------

namespace {

// Skips dispatch and its name table and takes the core call as a parameter, so a test can watch
// it, make it throw or hold it up. The name has been moved into pending, which is why it is read
// back from pending.call.
Result<Json> forward(AppFixture& f, std::string name, Json payload, commands::Invoke invoke,
                     std::string webview = "main") {
    PendingCall pending(std::move(name), std::move(payload), std::move(webview));
    commands::forward(*f.app, pending.call.name, pending.call, std::move(invoke));
    return pending.get();
}

}  // namespace

TEST(CoreForwarding, OtherWebViewsAreRefusedBeforeTheBarrierOrTheCore) {
    AppFixture f;
    // Atomic because the core call may run on another thread than the test.
    std::atomic<int> calls{0};
    auto invoke = [&](studio_core::Studio&, std::string_view, Json) -> Result<Json> {
        ++calls;
        return Json(1);
    };
    // "Main" is refused as well, so the label comparison is case-sensitive.
    for (const char* webview : {"preview", "kiv-signin", "Main", ""}) {
        EXPECT_EQ(error_of(forward(f, "edit_check", Json{{"input", nullptr}}, invoke, webview)),
                  commands::WEBVIEW_REFUSED);
    }
    // Even while the barrier would refuse: the web-view check comes first.
    (void)f.barrier->exclusively<Json>([&]() -> Result<Json> {
        // With the barrier closed, a later web-view check would show up here as UPDATE_RESTARTING.
        EXPECT_EQ(error_of(forward(f, "edit_check", Json{{"input", nullptr}}, invoke, "preview")),
                  commands::WEBVIEW_REFUSED);
        return Json();
    });
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(f.barrier->active(), 0u);
}

TEST(CoreForwarding, PassesItsOwnNameAndTheInputUnchanged) {
    AppFixture f;
    for (std::string_view name : commands::names()) {
        if (commands::kind_of(name) != Kind::forwarded) continue;
        std::string seen;
        Json received;
        auto invoke = [&](studio_core::Studio&, std::string_view n, Json input) -> Result<Json> {
            // Copies the name into a string, so the check after the call does not depend on what
            // the view points to.
            seen = n;
            received = std::move(input);
            return Json{{"answer", true}};
        };
        // Null has to arrive as null and not count as a missing argument, and 1.5 has to stay a
        // fraction.
        Json input = name == "file_read" ? Json(nullptr) : Json{{"projectId", "p"}, {"n", 1.5}};
        auto answer = forward(f, std::string(name), Json{{"input", input}}, invoke);
        ASSERT_TRUE(answer.ok()) << name;
        EXPECT_EQ(*answer, (Json{{"answer", true}}));
        EXPECT_EQ(seen, name);
        EXPECT_EQ(received, input);
    }
}

TEST(CoreForwarding, BarrierRefusalsAreTheAnswerAndTheCoreNeverSeesTheCall) {
    AppFixture f;
    std::atomic<int> calls{0};
    auto invoke = [&](studio_core::Studio&, std::string_view, Json) -> Result<Json> {
        ++calls;
        return Json("ran");
    };
    // While exclusive work runs.
    (void)f.barrier->exclusively<Json>([&]() -> Result<Json> {
        // The forwarded call is awaited inside the exclusive work, so the refusal must be
        // immediate; a command that queued for the barrier would leave both waiting for each
        // other.
        EXPECT_EQ(error_of(forward(f, "task_status", Json{{"input", nullptr}}, invoke)),
                  "UPDATE_RESTARTING");
        return Json();
    });
    // After the exclusive work ended, the same command runs.
    EXPECT_EQ(*forward(f, "task_status", Json{{"input", nullptr}}, invoke), Json("ran"));
    EXPECT_EQ(calls.load(), 1);

    // A barrier that cannot be entered for shared use: its code is the answer, unchanged.
    struct Held {
        struct Guard {};
        Result<Guard> enter() { return studio_core::fail("UPDATE_BUSY"); }
    } held;
    studio_core::Studio studio = *f.app->state().studio();
    EXPECT_EQ(error_of(commands::forward_body(held, studio, "task_status", Json(), invoke)),
              "UPDATE_BUSY");
    EXPECT_EQ(calls.load(), 1);

    // After a successful installation every command is refused for good.
    ASSERT_TRUE(f.barrier->exclusive_install([] { return studio_core::ok(); }).ok());
    EXPECT_EQ(error_of(forward(f, "task_status", Json{{"input", nullptr}}, invoke)),
              "UPDATE_RESTARTING");
    EXPECT_EQ(calls.load(), 1);
}

TEST(CoreForwarding, ACoreCallThatEndsAbnormallyIsAnInterruptedTask) {
    AppFixture f;
    auto throws = [&](studio_core::Studio&, std::string_view, Json) -> Result<Json> {
        // One command is counted while the core call runs, so the guard is held across the whole
        // call and not just while entering.
        EXPECT_EQ(f.barrier->active(), 1u);
        throw std::runtime_error("fault");
    };
    // The exception must be caught on the way and become the answer; its own text, "fault", is
    // dropped.
    EXPECT_EQ(error_of(forward(f, "edit_check", Json{{"input", nullptr}}, throws)),
              kiv_studio::framework::TASK_INTERRUPTED);
    // Read straight after the answer, so the guard has to be released before the answer is handed
    // over, also when the call throws.
    EXPECT_EQ(f.barrier->active(), 0u);
    EXPECT_TRUE(f.barrier->exclusively<Json>([] { return Result<Json>(Json(1)); }).ok());
}

TEST(CoreForwarding, CommandsRunInParallel) {
    AppFixture f;
    // The count of 2 matches the two commands below. If commands ran one after the other, the
    // first would never get past the latch and the test would hang instead of failing.
    std::latch both_inside(2);
    auto invoke = [&](studio_core::Studio&, std::string_view name, Json) -> Result<Json> {
        // Each waits for the other: this only returns when both run at once.
        both_inside.arrive_and_wait();
        return Json(std::string(name));
    };
    PendingCall a("task_status", Json{{"input", nullptr}});
    PendingCall b("chat_history", Json{{"input", nullptr}});
    commands::forward(*f.app, "task_status", a.call, invoke);
    // Both commands are started before either answer is awaited; calling a.get() ahead of this
    // line would block forever, as nothing else releases the latch.
    commands::forward(*f.app, "chat_history", b.call, invoke);
    EXPECT_EQ(*a.get(), Json("task_status"));
    EXPECT_EQ(*b.get(), Json("chat_history"));
    EXPECT_EQ(f.barrier->active(), 0u);
}
