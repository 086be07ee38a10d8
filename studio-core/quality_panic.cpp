/*
 * Reports exceptions that reach a catch-all or std::terminate, and leaves a marker file when a
 * fatal signal strikes. report_panic and on_terminate both describe the current exception and pass
 * it to the one installed hook through run_hook. The signal path is separate:
 * install_signal_marker prepares the data in advance, and on_fatal_signal only writes it out. The
 * two paths meet in g_terminating, which keeps the signal handler from writing a marker once
 * termination has begun.
 */
#include "studio-core/quality_panic.hpp"

#include "studio-core/sentry_client.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace studio_core::quality_reports {

namespace {

struct HookState {
    std::mutex mutex;  // guards hook and previous
    PanicHook hook;
    std::terminate_handler previous = nullptr;
};

// Never destroyed: a thread may panic while the process exits.
HookState& state() {
    static auto* hooks = new HookState();
    return *hooks;
}

std::atomic<bool> g_terminating{false};
// The flag is read inside a signal handler, where an atomic that takes a lock could deadlock.
static_assert(std::atomic<bool>::is_always_lock_free);

// Set while this thread runs the hook, so a panic reported from within the hook is dropped instead
// of recursing.
thread_local bool t_in_hook = false;

std::string demangled(const std::type_info* type) {
    if (!type) return "";
    int status = 0;
    char* plain = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (status != 0 || !plain) return type->name();
    std::string out = plain;
    std::free(plain);
    return out;
}

// The exception being handled on this thread, described without letting anything escape.
PanicInfo describe_current() {
    PanicInfo info;
    info.type = demangled(abi::__cxa_current_exception_type());
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is the way to reach what(); an exception not derived from std::exception
            // keeps its type name but gets no message.
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            try {
                info.message = error.what();
            } catch (...) {
            }
        } catch (...) {
        }
    }
    return info;
}

void run_hook(const PanicInfo& info) {
    if (t_in_hook) return;
    t_in_hook = true;
    PanicHook hook;
    {
        // The hook is copied under the lock and run after its release, so a hook may call
        // set_panic_hook without deadlock.
        std::lock_guard lock(state().mutex);
        hook = state().hook;
    }
    try {
        if (hook) hook(info);
    } catch (...) {
        // A failing report must not turn one panic into two.
    }
    t_in_hook = false;
}

[[noreturn]] void on_terminate() {
    // Set before anything else, so the SIGABRT from the abort below writes no marker for a panic
    // handled here.
    g_terminating.store(true);
    PanicInfo info = describe_current();
    info.terminating = true;
    run_hook(info);
    try {
        if (auto client = sentry::current_client()) {
            client->flush(client->options().shutdown_timeout);
        }
    } catch (...) {
    }
    std::terminate_handler previous;
    {
        std::lock_guard lock(state().mutex);
        previous = state().previous;
    }
    if (previous) previous();
    std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().hook, PanicHook());
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(state().mutex);
    state().hook = std::move(hook);
}

// Has to run inside a catch block: elsewhere there is no current exception, and neither type nor
// message can be filled.
void report_panic(const char* file, std::uint32_t line) {
    PanicInfo info = describe_current();
    info.file = file;
    info.line = line;
    run_hook(info);
}

bool run_reporting_panics(const std::function<void()>& body, const char* file, std::uint32_t line) {
    try {
        body();
        return true;
    } catch (...) {
        report_panic(file, line);
        return false;
    }
}

void install_terminate_handler() {
    // A second installation would save on_terminate as its own previous handler, and it would then
    // call itself without end.
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(state().mutex);
        state().previous = std::set_terminate(&on_terminate);
    });
}

bool terminating() { return g_terminating.load(); }

// ---- Fatal signals ------------------------------------------------------------------------

namespace {

constexpr std::size_t MAX_SIGNALS = 8;
constexpr std::size_t ALTERNATE_STACK_BYTES = 64 * 1024;

struct PreparedSignals {
    std::string path;
    std::string temp;
    std::vector<SignalMarker> markers;
    struct sigaction previous[MAX_SIGNALS];
    void* alternate_stack = nullptr;  // held here too, so that it is not taken for a leak
};

std::atomic<PreparedSignals*> g_signals{nullptr};

// write may take only part of the data: of 10 bytes with 4 written, the loop goes on with 6. Any
// error but an interruption gives up.
void write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Takes no lock and allocates nothing, as the signal may have struck inside malloc or a locked
// section.
void on_fatal_signal(int signal) {
    int saved = errno;
    PreparedSignals* prepared = g_signals.load();
    std::size_t index = MAX_SIGNALS;
    if (prepared) {
        for (std::size_t i = 0; i < prepared->markers.size(); ++i) {
            if (prepared->markers[i].signal == signal) index = i;
        }
    }
    if (index == MAX_SIGNALS) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    if (!g_terminating.load()) {
        const std::string& bytes = prepared->markers[index].bytes;
        // The marker goes to a file beside path and is renamed over it last, so dying midway
        // leaves what stood at path untouched.
        int fd = ::open(prepared->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_fully(fd, bytes.data(), bytes.size());
            ::fsync(fd);
            ::close(fd);
            ::rename(prepared->temp.c_str(), prepared->path.c_str());
        }
    }
    // The handler that was there before (the default, or a sanitizer's) sees the signal next:
    // raised now, it arrives as soon as this handler returns.
    ::sigaction(signal, &prepared->previous[index], nullptr);
    ::raise(signal);
    errno = saved;
}

}  // namespace

void install_signal_marker(const std::string& path, std::vector<SignalMarker> markers) {
    static std::once_flag once;
    // Later calls are ignored, even with another path or other markers.
    std::call_once(once, [&] {
        if (markers.size() > MAX_SIGNALS) markers.resize(MAX_SIGNALS);
        auto* prepared = new PreparedSignals();  // read by the handler until the process ends
        prepared->path = path;
        prepared->temp = path + ".crash-" + std::to_string(::getpid()) + ".tmp";
        prepared->markers = std::move(markers);

        // A stack overflow must still find stack to write the marker on.
        stack_t stack{};
        stack.ss_sp = std::malloc(ALTERNATE_STACK_BYTES);
        stack.ss_size = ALTERNATE_STACK_BYTES;
        // Holds for the calling thread alone; if malloc fails, the handlers run on the normal
        // stack.
        if (stack.ss_sp) ::sigaltstack(&stack, nullptr);
        prepared->alternate_stack = stack.ss_sp;

        // Published before the handlers are installed: a handler that finds null falls back to the
        // default action and writes nothing.
        g_signals.store(prepared);
        for (std::size_t i = 0; i < prepared->markers.size(); ++i) {
            struct sigaction action {};
            action.sa_handler = &on_fatal_signal;
            sigemptyset(&action.sa_mask);
            // Without SA_NODEFER the signal stays blocked while its handler runs, which is what
            // delays the raise made there.
            action.sa_flags = SA_ONSTACK;
            ::sigaction(prepared->markers[i].signal, &action, &prepared->previous[i]);
        }
    });
}

}  // namespace studio_core::quality_reports
