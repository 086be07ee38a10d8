/*
 * Lets many commands share the barrier while one exclusive task shuts them out, using a lock for
 * the present and a flag that can outlast it. enter hands out guards that release the shared side,
 * and the exclusive calls pair begin_exclusive with end_exclusive through a local destructor.
 */
#include "desktop-app/activity_barrier.hpp"

namespace kiv_studio::activity_barrier {

using studio_core::fail;

ActivityGuard::~ActivityGuard() {
    if (!barrier_) return;
    // The count never includes a command that no longer holds the shared side.
    barrier_->active_.fetch_sub(1);
    barrier_->lock_.unlock_shared();
}

Result<ActivityGuard> ActivityBarrier::enter() {
    if (exclusive_.load()) return fail(std::string(UPDATE_RESTARTING));
    if (!lock_.try_lock_shared()) return fail(std::string(UPDATE_BUSY));
    // An installation can succeed between the first test and the lock attempt, leaving the lock
    // free but the flag set, so the flag is read again under the lock.
    if (exclusive_.load()) {
        lock_.unlock_shared();
        return fail(std::string(UPDATE_RESTARTING));
    }
    active_.fetch_add(1);
    return ActivityGuard(this);
}

Result<void> ActivityBarrier::begin_exclusive() {
    if (!lock_.try_lock()) return fail(std::string(UPDATE_BUSY));
    if (exclusive_.exchange(true)) {
        lock_.unlock();
        return fail(std::string(UPDATE_RESTARTING));
    }
    return studio_core::ok();
}

void ActivityBarrier::end_exclusive(bool keep_flag) {
    if (!keep_flag) exclusive_.store(false);
    lock_.unlock();
}

Result<void> ActivityBarrier::exclusive_install(const std::function<Result<void>()>& body) {
    if (auto begun = begin_exclusive(); !begun) return begun;
    bool succeeded = false;
    struct End {
        ActivityBarrier* barrier;
        bool& keep;
        ~End() { barrier->end_exclusive(keep); }
    } end{this, succeeded};
    Result<void> result = body();
    // Stays false if body throws or fails, so End clears the flag and commands can enter again.
    succeeded = result.ok();
    return result;
}

}  // namespace kiv_studio::activity_barrier
