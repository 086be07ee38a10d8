// The blocking pool of the command layer: command work that blocks on files, child processes
// or the network runs here, never on the GTK main thread. Threads are started on demand up to
// a cap and end after a while idle. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kiv_studio {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t max_threads = 64);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Waits for the workers, which finish the queued work first.
    ~ThreadPool();

    // Queues the work. An exception escaping it is caught at the thread's top; the work's own
    // reply (if any) answers for it when dropped.
    void spawn(std::function<void()> work);

private:
    void worker();

    const std::size_t max_threads_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kiv_studio
