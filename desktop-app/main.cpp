// The one executable: a helper process when started with a helper-mode flag, otherwise the
// desktop application.
#include "desktop-app/helper_mode.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // A peer that closed its pipe must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto mode = kiv_studio::helper_mode::scan(argc, argv)) {
        std::exit(kiv_studio::helper_mode::run(*mode));
    }
    std::fputs("Velmora: the desktop window is not part of this build yet.\n", stderr);
    return 1;
}
