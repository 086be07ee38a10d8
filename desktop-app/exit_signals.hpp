// SIGTERM, SIGINT and SIGHUP end the application the way a quit does: the handler only writes
// one byte into a self-pipe, and the thread "exit-signals" asks the application to exit with
// code 0, which runs the core's shutdown. After the first signal the default actions are back,
// so a second one ends the process at once. Installed once per process.
#pragma once

#include "desktop-app/framework.hpp"

#include <atomic>
#include <cstdint>

// `unix` is a predefined macro in GNU C++ modes, hence the module's spelling.
namespace kiv_studio::exit_signals::posix {

// The pipe's write end; -1 until installation succeeded.
extern std::atomic<std::int32_t> WAKE;

// Installs the handlers and starts the watcher; on any failure the process keeps the default
// signal behaviour.
void install(framework::AppHandle app);

void on_signal(int signal);

}  // namespace kiv_studio::exit_signals::posix
