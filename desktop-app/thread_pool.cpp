#include "desktop-app/thread_pool.hpp"

#include "studio-core/quality_panic.hpp"

#include <chrono>
#include <thread>

namespace kiv_studio {

namespace {
constexpr std::chrono::seconds IDLE_LIMIT{10};
}

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    done_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::spawn(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > 0 || threads_ >= max_threads_) {
        // Woken after the lock is let go, so the worker does not wake only to wait for it.
        lock.unlock();
        wake_.notify_one();
        return;
    }
    try {
        std::thread(&ThreadPool::worker, this).detach();
        ++threads_;
    } catch (const std::system_error&) {
        // No new thread: the queued work waits for a running worker. With none at all it is
        // dropped, and its reply answers that the task was interrupted.
        if (threads_ == 0) queue_.pop_back();
    }
}

void ThreadPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woken = wake_.wait_for(lock, IDLE_LIMIT,
                                        [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) break;
            continue;
        }
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A crash of the command's work: reported as one; the work's reply, dropped
            // unanswered during unwinding, tells the page its task was interrupted.
            studio_core::quality_reports::report_panic();
        }
        work = nullptr;  // drop what the work held before taking the lock again
        lock.lock();
    }
    --threads_;
    done_.notify_all();
}

}  // namespace kiv_studio
