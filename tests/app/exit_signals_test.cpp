#include "desktop-app/exit_signals.hpp"

#include "app/headless_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>

namespace exit_signals = kiv_studio::exit_signals::posix;

namespace {

// Runs `body` in a child process and returns its wait status; signal handlers stay out of the
// test process.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}


}  // namespace

TEST(ExitSignals, EachSignalExitsTheApplicationWithZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        int status = in_child([sig] {
            auto app = std::make_shared<test_support::HeadlessApp>();
            exit_signals::install(app);
            if (exit_signals::WAKE.load() < 0) return 2;
            ::raise(sig);
            return 40 + app->wait_exit();
        });
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 40) << sig;
    }
}

TEST(ExitSignals, ASecondSignalTakesTheDefaultAction) {
    int status = in_child([] {
        auto app = std::make_shared<test_support::HeadlessApp>();
        exit_signals::install(app);
        ::raise(SIGINT);
        app->wait_exit();  // the application is now shutting down; handlers are back to default
        ::raise(SIGINT);
        return 3;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(ExitSignals, ThePipeIsClosedOnExec) {
    int status = in_child([] {
        auto app = std::make_shared<test_support::HeadlessApp>();
        exit_signals::install(app);
        int fd = exit_signals::WAKE.load();
        if (fd < 0) return 2;
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return 4;
        // The read end is the other descriptor of the pipe, just below the write end.
        if (!(::fcntl(fd - 1, F_GETFD) & FD_CLOEXEC)) return 5;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExitSignals, WithoutThePipeSignalsKeepTheirDefaultAction) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need file descriptors, which this test takes away";
#endif
    int status = in_child([] {
        // No descriptor left: the pipe cannot be made.
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        struct rlimit none {static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        ::setrlimit(RLIMIT_NOFILE, &none);
        auto app = std::make_shared<test_support::HeadlessApp>();
        exit_signals::install(app);
        ::raise(SIGTERM);
        return 3;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
