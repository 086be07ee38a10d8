/*
 * Starts a program with each standard stream wired to a pipe or to /dev/null, then follows it
 * until its wait status is collected. spawn returns a shared Child that owns the parent's pipe
 * ends and a pidfd; a caller takes the pipe ends out and can feed input through write_until.
 * Waiting only looks at the process, while reap collects it. Reaping and killing share one mutex
 * and the reaped flag, so a signal and the release of the process id cannot overlap.
 */
#include "studio-core/process.hpp"

#include "studio-core/parent_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace studio_core::process {

namespace {

constexpr std::string_view SPAWN_FAILED = "Unable to start the process";

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Ignores -1 and resets the variable to -1, so error paths may close pipes that were never opened,
// and a second close does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        // Close-on-exec keeps these descriptors from leaking into started programs; the dup2
        // actions in spawn give the child copies on 0, 1 and 2 without that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_both() {
        close_fd(read);
        close_fd(write);
    }
};

}  // namespace

Result<std::shared_ptr<Child>> Child::spawn(const Spawn& spec) {
    Pipe in, out, err;
    if ((spec.pipe_stdin && !in.open()) || (spec.pipe_stdout && !out.open()) ||
        (spec.pipe_stderr && !err.open())) {
        in.close_both();
        out.close_both();
        err.close_both();
        return fail(std::string(SPAWN_FAILED));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int null_fd = -1;
    if (!spec.pipe_stdin || !spec.pipe_stdout || !spec.pipe_stderr) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    posix_spawn_file_actions_adddup2(&actions, spec.pipe_stdin ? in.read : null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, spec.pipe_stdout ? out.write : null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.pipe_stderr ? err.write : null_fd, 2);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that the child and everything it starts can be ended together;
    // default signal dispositions, whatever the parent ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A signal mask survives exec, so without the empty set the child would start with whatever
    // the calling thread blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id equals the child's pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);

    // The strings must all be in place before pointers to them are taken: a later push_back could
    // reallocate the vector and leave argv dangling.
    std::vector<std::string> argv_text;
    argv_text.push_back(spec.program.string());
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = spec.env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(null_fd);
    // The child holds its own copies now. If the parent kept out.write or err.write open, reading
    // the other end would never reach end of file.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        return fail(std::string(SPAWN_FAILED));
    }

    std::shared_ptr<Child> child(new Child());
    child->pid_ = pid;
    // The child is not reaped yet, so its pid cannot have been reused here. A failure leaves -1,
    // which sends wait_exit to its polling loop.
    child->pidfd_ = open_pidfd(pid);
    child->stdin_ = in.write;
    child->stdout_ = out.read;
    child->stderr_ = err.read;
    return child;
}

Child::~Child() {
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
    {
        std::lock_guard lock(mutex_);
        if (!reaped_) {
            int status = 0;
            // WNOHANG collects a child that has already exited without making the destructor wait
            // for one that is still running.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        }
    }
    close_fd(pidfd_);
}

// Ownership moves to the caller, who must close the descriptor; the -1 left behind keeps the
// destructor from closing it too.
int Child::take_stdin() { return std::exchange(stdin_, -1); }
int Child::take_stdout() { return std::exchange(stdout_, -1); }
int Child::take_stderr() { return std::exchange(stderr_, -1); }

bool Child::exited() const { return wait_exit(std::chrono::milliseconds(0)); }

bool Child::wait_exit(std::chrono::milliseconds limit) const {
    {
        std::lock_guard lock(mutex_);
        // After reaping, waitid below would no longer find the child, and a wait without limit
        // would never end.
        if (reaped_) return true;
    }
    if (pidfd_ >= 0) {
        struct pollfd p {pidfd_, POLLIN, 0};
        int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
        while (true) {
            int rc = ::poll(&p, 1, timeout);
            if (rc < 0 && errno == EINTR) continue;
            // A pidfd turns readable when its process ends, so a positive result means exited and
            // 0 means the time ran out.
            return rc > 0;
        }
    }
    // Without a pidfd, look without reaping.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Zeroed because WNOHANG reports success even when nothing has exited; si_pid then stays 0
        // and does not match. The look comes before the deadline test, so a limit of 0 still
        // checks once.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            return true;
        }
        if (limit.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

int Child::reap() {
    // Wait without the lock, so that kill_tree can still end a child that is being waited for.
    wait_exit(std::chrono::milliseconds(-1));
    std::lock_guard lock(mutex_);
    // Another thread may have reaped the child between the wait and the lock; its stored status is
    // the answer then.
    if (reaped_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    reaped_ = true;
    status_ = status;
    return status_;
}

void Child::kill_tree() {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    // While unreaped, the id (and so the group id) cannot belong to any other process.
    parent_watch::kill_tree(pid_);
}

Written write_until(int fd, std::string_view bytes,
                    std::chrono::steady_clock::time_point deadline) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Written::failed;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Written::failed;
        // The pipe is full: wait until the reader makes room or the time is up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Written::timed_out;
        struct pollfd p {fd, POLLOUT, 0};
        // The cast above drops fractions, so 1 ms is added: 3.7 ms left becomes 3, then 4. The cap
        // of 1000 keeps the value within int, and a longer wait simply goes round the loop again.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (rc < 0 && errno != EINTR) return Written::failed;
        if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) return Written::failed;
    }
    return Written::all;
}

}  // namespace studio_core::process
