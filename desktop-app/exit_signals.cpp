/*
 * Turns termination signals into an orderly exit: the handler writes a byte into a pipe, and a
 * detached thread blocked on the other end asks the application to exit. The handler finds the
 * pipe through the atomic `WAKE`.
 */
#include "desktop-app/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace kiv_studio::exit_signals::posix {

std::atomic<std::int32_t> WAKE{-1};

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void watch(int read_end, framework::AppHandle app) {
    pthread_setname_np(pthread_self(), "exit-signals");
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(read_end, &byte, 1);
        if (n == 1) {
            // Defaults come back before the exit begins, so a second signal still ends a shutdown
            // that hangs.
            for (int sig : SIGNALS) std::signal(sig, SIG_DFL);
            app->exit(0);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // end of file or a read error: leave the application running
    }
}

}  // namespace

void on_signal(int) {
    int fd = WAKE.load();
    if (fd >= 0) {
        unsigned char one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &one, 1);
    }
}

void install(framework::AppHandle app) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    (void)::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    try {
        std::thread(watch, fds[0], std::move(app)).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // Stored before the handlers are set; a handler that read -1 would swallow its signal.
    WAKE.store(fds[1]);
    for (int sig : SIGNALS) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace kiv_studio::exit_signals::posix
