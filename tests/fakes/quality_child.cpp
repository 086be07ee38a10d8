// A studio process for crash tests: creates the core object on a data folder, attaches the
// quality reports (to the DSN given, else disabled), installs the crash marker, prints
// "ready" and then does what the mode says.
//
//   quality_child <data folder> idle|turn|throw|caught|segv|exit [dsn]
//     idle    wait until killed
//     turn    record a chat turn as the current activity, then wait until killed
//     throw   let an exception escape a thread (the process ends through std::terminate)
//     caught  report an exception at a thread's top, then exit cleanly without shutdown
//     segv    raise SIGSEGV
//     exit    shut down cleanly and exit
#include "studio-core/quality_panic.hpp"
#include "studio-core/quality_reports.hpp"
#include "studio-core/studio.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

using namespace studio_core;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[2];
    auto reports = argc > 3 ? quality_reports::QualityReports::start(argv[3], quality_reports::this_build())
                            : quality_reports::QualityReports::disabled();
    auto created = Studio::create(argv[1]);
    if (!created) return 3;
    Studio studio = *created;
    studio.attach_quality_reports(reports);
    studio.install_crash_marker();
    if (mode == "turn") studio.mark_activity("during-ai-turn");
    std::puts("ready");
    std::fflush(stdout);

    if (mode == "throw") {
        std::thread([] { throw std::runtime_error("theme at /home/merchant/shop/theme.liquid broke"); })
            .join();
    } else if (mode == "caught") {
        std::thread([] {
            try {
                throw std::logic_error("bad state");
            } catch (...) {
                quality_reports::report_panic();
            }
        }).join();
        reports.flush(quality_reports::FLUSH_LIMIT);
        return 0;
    } else if (mode == "segv") {
        std::raise(SIGSEGV);
    } else if (mode == "exit") {
        studio.shutdown();
        return 0;
    }
    while (true) ::pause();
}
