// Crashes of the process: an exception that ends a thread's work (caught at the thread's top
// with `report_panic`, or escaping to `std::terminate`) runs the process-wide panic hook, a
// chain that the crash-report client and the lifecycle marker each extend. Safe from any
// thread; a panic inside the hook itself is not reported again.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace studio_core::quality_reports {

struct PanicInfo {
    std::string type;     // the exception's type name, "" when there was none
    std::string message;  // what() of a standard exception, "" otherwise
    // The source file of the location, when known (the thread top that caught it).
    std::optional<std::string> file;
    std::uint32_t line = 0;
    bool terminating = false;  // the process ends after the hook
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out (an empty hook when none), so a new one can chain it.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// For a thread's top: inside `catch (...)`, reports the exception being handled as a panic at
// the caller's location (the defaults name it). The thread may go on.
void report_panic(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE());

// Runs `body`, reporting an exception that escapes it as a panic; false when one did.
bool run_reporting_panics(const std::function<void()>& body, const char* file = __builtin_FILE(),
                          std::uint32_t line = __builtin_LINE());

// Once per process: `std::terminate` first runs the panic hook and flushes the process-wide
// crash-report client, then runs the handler that was installed before.
void install_terminate_handler();

// True once `std::terminate` has begun; readable from a signal handler.
bool terminating();

// A fatal signal and the marker bytes it writes.
struct SignalMarker {
    int signal;
    std::string bytes;
};

// Once per process: the fatal signals given write their bytes to `path` (through a temporary
// file beside it and a rename) and then end the process as they would have without us. The
// handler uses only async-signal-safe calls on what is prepared here. Does nothing for a
// signal that arrives once `std::terminate` has marked the file itself.
void install_signal_marker(const std::string& path, std::vector<SignalMarker> markers);

}  // namespace studio_core::quality_reports
