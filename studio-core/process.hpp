// Child processes of the studio: started with an explicit environment (never inherited), in a
// process group of their own, and ended only while they are still our unreaped children, so a
// reused process id is never signalled. A Child is safe to share between threads.
#pragma once

#include "studio-core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::process {

struct Spawn {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value", the child's whole environment
    std::filesystem::path cwd;      // empty: the caller's working folder
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
};

class Child {
public:
    // Starts the program; the error is the caller's to word (nothing is started on failure).
    [[nodiscard]] static Result<std::shared_ptr<Child>> spawn(const Spawn& spawn);
    ~Child();

    pid_t pid() const { return pid_; }

    // Pipe ends for the caller; each is handed over once (-1 afterwards or when not piped).
    int take_stdin();
    int take_stdout();
    int take_stderr();

    // True once the child has exited; does not reap it.
    bool exited() const;
    // Waits until the child has exited or the limit passed (a negative limit waits without
    // end); does not reap. True when exited.
    bool wait_exit(std::chrono::milliseconds limit) const;
    // Reaps the child (waiting for it) and returns its wait status; repeated calls return
    // the same status.
    int reap();
    // Ends the child's group and every descendant with SIGKILL, unless already reaped.
    void kill_tree();

private:
    Child() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    mutable std::mutex mutex_;  // guards reaped_ and status_; held while signalling
    bool reaped_ = false;
    int status_ = 0;
};

enum class Written { all, failed, timed_out };

// Writes all bytes to a pipe end without ever blocking past the deadline (the descriptor is
// switched to non-blocking mode). `failed` covers a peer that closed its end (EPIPE: SIGPIPE
// must be ignored by the process) and every other write error.
Written write_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace studio_core::process
