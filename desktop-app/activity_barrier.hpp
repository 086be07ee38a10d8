// The activity barrier keeps destructive work (data erase, local deletion) and update
// installation apart from interface commands. Nothing ever waits on it: a command that cannot
// enter, or exclusive work that cannot start, is refused at once with a code. Safe to use from
// any thread.
#pragma once

#include "studio-core/result.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace kiv_studio::activity_barrier {

using studio_core::Result;

inline constexpr std::string_view UPDATE_RESTARTING = "UPDATE_RESTARTING";
inline constexpr std::string_view UPDATE_BUSY = "UPDATE_BUSY";

class ActivityBarrier;

// Shared use of the barrier by one command; released when it goes out of scope.
class ActivityGuard {
public:
    ActivityGuard(ActivityGuard&& other) noexcept : barrier_(std::exchange(other.barrier_, nullptr)) {}
    ActivityGuard& operator=(ActivityGuard&&) = delete;
    ~ActivityGuard();

private:
    friend class ActivityBarrier;
    explicit ActivityGuard(ActivityBarrier* barrier) : barrier_(barrier) {}
    ActivityBarrier* barrier_;
};

class ActivityBarrier {
public:
    // A shared guard, or "UPDATE_RESTARTING" / "UPDATE_BUSY" at once.
    [[nodiscard]] Result<ActivityGuard> enter();

    // Runs the work alone, or refuses at once without running it.
    template <class T>
    [[nodiscard]] Result<T> exclusively(const std::function<Result<T>()>& work);

    // The exclusive side for an installation: `body` runs with the lock held and the flag set.
    // When it succeeds the flag stays set until the process ends (the application restarts),
    // so every later command is refused with "UPDATE_RESTARTING".
    [[nodiscard]] Result<void> exclusive_install(const std::function<Result<void>()>& body);

    bool exclusive_set() const { return exclusive_.load(); }
    std::size_t active() const { return active_.load(); }

private:
    friend class ActivityGuard;
    // Takes the lock exclusively and sets the flag, or returns the refusal code.
    [[nodiscard]] Result<void> begin_exclusive();
    void end_exclusive(bool keep_flag);

    std::shared_mutex lock_;  // guards no data; only ever taken by attempts that do not wait
    std::atomic<std::size_t> active_{0};
    std::atomic<bool> exclusive_{false};
};

template <class T>
Result<T> ActivityBarrier::exclusively(const std::function<Result<T>()>& work) {
    if (auto begun = begin_exclusive(); !begun) return std::move(begun).take_error();
    struct End {
        ActivityBarrier* barrier;
        ~End() { barrier->end_exclusive(false); }
    } end{this};
    return work();
}

}  // namespace kiv_studio::activity_barrier
