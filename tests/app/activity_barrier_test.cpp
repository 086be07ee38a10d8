/*
 * Exercises a barrier that admits commands side by side but runs exclusive work alone, and the
 * update host that installs only through it. The barrier tests call enter and exclusively
 * directly; the host tests combine a real Studio in a temporary directory, a fake window list and
 * a shared barrier, then call install_if_idle. A refused or failed run must leave the barrier open
 * to commands again. A successful install is the exception: the barrier then stays closed.
 */
#include "desktop-app/activity.hpp"
#include "desktop-app/activity_barrier.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

using kiv_studio::activity::NativeUpdateHost;
using kiv_studio::activity::Visibility;
using kiv_studio::activity_barrier::ActivityBarrier;
using studio_core::Json;
using studio_core::Result;

namespace {

// The host asks through the Windows interface, so a test steers it by changing signin even after
// the host is built. Any label other than "kiv-signin" is answered as absent.
struct FakeWindows : kiv_studio::activity::Windows {
    Visibility signin = Visibility::absent;
    Visibility visibility(std::string_view label) override {
        return label == "kiv-signin" ? signin : Visibility::absent;
    }
};

// The guard lives in the caller's temporary, so refusal(barrier.enter()) has released it again by
// the end of the statement. "<entered>" matches no expected code, so an unexpected entry shows up
// plainly in the failed comparison.
std::string refusal(Result<kiv_studio::activity_barrier::ActivityGuard>&& entered) {
    return entered.ok() ? "<entered>" : entered.error();
}

}  // namespace

TEST(ActivityBarrier, CommandsEnterTogetherAndBlockExclusiveWork) {
    ActivityBarrier barrier;
    // Both results stay in named locals because each holds its guard until the test ends; as
    // temporaries they would be gone before active() is read.
    auto first = barrier.enter();
    auto second = barrier.enter();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(barrier.active(), 2u);
    bool ran = false;
    auto refused = barrier.exclusively<Json>([&]() -> Result<Json> { ran = true; return Json(1); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "UPDATE_BUSY");
    EXPECT_FALSE(ran);
}

TEST(ActivityBarrier, CommandsAreRefusedWhileExclusiveWorkRuns) {
    ActivityBarrier barrier;
    std::string inside;
    // The work calls enter on its own thread, so the refusal has to come back at once; an enter
    // that waited for the work to end would hang here. The codes tell the directions apart: a
    // command meeting exclusive work gets UPDATE_RESTARTING, exclusive work meeting a command gets
    // UPDATE_BUSY.
    auto result = barrier.exclusively<Json>([&]() -> Result<Json> {
        inside = refusal(barrier.enter());
        return Json("done");
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, Json("done"));
    EXPECT_EQ(inside, "UPDATE_RESTARTING");
    // Back to idle afterwards, whatever the outcome.
    EXPECT_TRUE(barrier.enter().ok());
    // The guard from the enter check above died with its statement. Had it been kept, this call
    // would answer UPDATE_BUSY and never reach "boom".
    auto failed = barrier.exclusively<Json>([]() -> Result<Json> { return studio_core::fail("boom"); });
    EXPECT_EQ(failed.error(), "boom");
    EXPECT_TRUE(barrier.enter().ok());
    EXPECT_FALSE(barrier.exclusive_set());
}

TEST(ActivityBarrier, ExceptionInExclusiveWorkLeavesTheBarrierUsable) {
    ActivityBarrier barrier;
    // The exception passes through exclusively to the caller, so the barrier has to be reset
    // during unwinding and not only on a normal return.
    EXPECT_THROW((void)barrier.exclusively<Json>([]() -> Result<Json> { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_TRUE(barrier.enter().ok());
    {
        auto guard = barrier.enter();
        // A count of 1, not 2, also shows that the temporary guard from the preceding check was
        // released.
        EXPECT_EQ(barrier.active(), 1u);
    }
    EXPECT_EQ(barrier.active(), 0u);
}

TEST(ActivityBarrier, EnterDuringTheExclusiveLockBeforeTheFlagIsBusy) {
    ActivityBarrier barrier;
    // Exclusive work nested inside exclusive work is refused: the lock is taken.
    std::string nested;
    (void)barrier.exclusively<Json>([&]() -> Result<Json> {
        // The same thread already holds the lock, so the inner call must try it and give up;
        // waiting would block the thread on itself.
        auto again = barrier.exclusively<Json>([]() -> Result<Json> { return Json(); });
        nested = again.error();
        return Json();
    });
    EXPECT_EQ(nested, "UPDATE_BUSY");
}

// Member order matters: studio needs dir, and host needs the barrier, studio and windows, so host
// stays last. Destruction runs in reverse and removes the directory after the others.
struct HostFixture {
    test_support::TempDir dir;
    studio_core::Studio studio = std::move(studio_core::Studio::create(dir / "data")).value();
    std::shared_ptr<ActivityBarrier> barrier = std::make_shared<ActivityBarrier>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    NativeUpdateHost host{barrier, studio, windows};
};

TEST(NativeUpdateHost, BusyWhileAnyCommandIsInside) {
    HostFixture f;
    EXPECT_FALSE(f.host.is_busy());
    {
        auto guard = f.barrier->enter();
        EXPECT_TRUE(f.host.is_busy());
    }
    EXPECT_FALSE(f.host.is_busy());
    // Puts a running task straight into the table, with no worker behind it. The temporary lock
    // ends with the statement, before is_busy looks at the table.
    f.studio.inner().task_table.lock()->operator[]("p").document = Json{{"status", "running"}};
    EXPECT_TRUE(f.host.is_busy());
}

TEST(NativeUpdateHost, SuccessfulInstallLeavesTheBarrierRestarting) {
    HostFixture f;
    int installs = 0;
    auto installed = f.host.install_if_idle([&]() -> Result<void> { ++installs; return studio_core::ok(); });
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(refusal(f.barrier->enter()), "UPDATE_RESTARTING");
    // No command is inside and no task runs, so the busy answer comes from the barrier left closed
    // by the install.
    EXPECT_TRUE(f.host.is_busy());
    auto again = f.host.install_if_idle([&]() -> Result<void> { ++installs; return studio_core::ok(); });
    EXPECT_EQ(again.error(), "UPDATE_RESTARTING");
    EXPECT_EQ(installs, 1);
}

TEST(NativeUpdateHost, RefusalsLeaveTheBarrierIdle) {
    struct Case {
        Visibility signin;
        bool command_inside;
        bool task_running;
        std::string error;
    };
    // Each row sets up one obstacle. A sign-in window whose visibility is unknown refuses just
    // like a visible one, while a hidden or absent one leaves the answer to the other obstacle.
    std::vector<Case> cases = {
        {Visibility::visible, false, false, "UPDATE_SIGNIN_OPEN"},
        {Visibility::unknown, false, false, "UPDATE_SIGNIN_OPEN"},
        {Visibility::hidden, true, false, "UPDATE_BUSY"},
        {Visibility::absent, false, true, "UPDATE_BUSY"},
    };
    for (const Case& c : cases) {
        HostFixture f;
        f.windows->signin = c.signin;
        if (c.task_running) {
            f.studio.inner().task_table.lock()->operator[]("p").document = Json{{"status", "running"}};
        }
        // An optional lets the guard outlive the if below and be dropped on demand by reset.
        std::optional<kiv_studio::activity_barrier::ActivityGuard> inside;
        if (c.command_inside) inside.emplace(std::move(f.barrier->enter()).value());
        bool ran = false;
        auto result = f.host.install_if_idle([&]() -> Result<void> { ran = true; return studio_core::ok(); });
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(ran);
        inside.reset();
        EXPECT_FALSE(f.barrier->exclusive_set());
        // In the row with a running task that task is still in the table here, yet enter succeeds:
        // tasks hold back installs, not commands.
        EXPECT_TRUE(f.barrier->enter().ok());
    }
}

TEST(NativeUpdateHost, UnsettledStoreWorkNeedsReview) {
    HostFixture f;
    auto folder = f.dir / "project";
    std::filesystem::create_directories(folder / "theme");
    test_support::write_file(folder / ".kiv-studio/remote.json", R"({"remote_state": "uploading"})");
    // The host reaches remote.json through the root of a saved project, so the file alone would
    // not cause the refusal.
    ASSERT_TRUE(f.studio.save_projects({Json{{"id", "p"}, {"root", folder.string()}}}).ok());
    auto result = f.host.install_if_idle([]() -> Result<void> { return studio_core::ok(); });
    EXPECT_EQ(result.error(), "UPDATE_PROJECT_REVIEW_REQUIRED");
    // Only the file changes; the same host then installs, so the state is read afresh on each
    // attempt.
    test_support::write_file(folder / ".kiv-studio/remote.json", R"({"remote_state": "idle", "render_pending": false})");
    EXPECT_TRUE(f.host.install_if_idle([]() -> Result<void> { return studio_core::ok(); }).ok());
}
