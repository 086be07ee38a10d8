/*
 * Checks that a job which throws neither ends the process nor costs the pool its worker. The
 * exception goes to the panic hook as a report and the next job still runs. The hook and the jobs
 * share the locals below under one mutex, and the test waits on the condition variable until both
 * effects are visible.
 */
#include "desktop-app/thread_pool.hpp"

#include "studio-core/quality_panic.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quality = studio_core::quality_reports;

TEST(ThreadPool, WorkThatThrowsIsReportedAsACrashAndThePoolGoesOn) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<quality::PanicInfo> panics;
    int ran = 0;
    // The hook is global, so the earlier one is kept and put back. The replacement captures locals
    // by reference and must not outlive them.
    quality::PanicHook previous = quality::take_panic_hook();
    quality::set_panic_hook([&](const quality::PanicInfo& info) {
        std::lock_guard lock(mutex);
        panics.push_back(info);
        changed.notify_all();
    });
    {
        // With a single worker the second job queues behind the throwing one. The pool ends with
        // this block, before the hook is taken away.
        kiv_studio::ThreadPool pool(1);
        pool.spawn([] { throw std::runtime_error("lost the theme"); });
        pool.spawn([&] {
            std::lock_guard lock(mutex);
            ++ran;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // The condition covers both results, so a notification sent before the wait begins is not
        // lost.
        changed.wait(lock, [&] { return panics.size() == 1 && ran == 1; });
    }
    quality::set_panic_hook(std::move(previous));
    EXPECT_EQ(panics[0].message, "lost the theme");
    ASSERT_TRUE(panics[0].file.has_value());
    // The reported file is the pool's own source, where the exception was caught, not the place of
    // the throw.
    EXPECT_TRUE(panics[0].file->ends_with("thread_pool.cpp")) << *panics[0].file;
    EXPECT_FALSE(panics[0].terminating);
}
