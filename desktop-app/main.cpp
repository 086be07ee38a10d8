// The one executable: a helper process when started with a helper-mode flag, otherwise the
// desktop application.
#include "desktop-app/config.hpp"
#include "desktop-app/connectivity.hpp"
#include "desktop-app/gtk_app.hpp"
#include "desktop-app/helper_mode.hpp"
#include "desktop-app/ui_assets.hpp"
#include "studio-core/quality_reports.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kiv_studio {

namespace {

constexpr std::size_t CONTEXT_STACK = 8388608;

// The application context (the compiled-in configuration and the interface assets, unpacked)
// is made on a thread with an 8 MiB stack while the main thread waits.
void create_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK);
    static bool ok = false;
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void*) -> void* {
            try {
                ok = ui_assets::load();
            } catch (...) {
                ok = false;
            }
            return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!ok) {
        std::fputs("Velmora: creating the application context ended abnormally\n", stderr);
        std::exit(101);
    }
}

}  // namespace

[[noreturn]] void main(int argc, char** argv) {
    if (auto mode = helper_mode::scan(argc, argv)) std::exit(helper_mode::run(*mode));
    tls::install_provider();
    // Crash reporting starts before anything else can fail; without a DSN it runs disabled.
    namespace quality = studio_core::quality_reports;
    std::optional<std::string> dsn = quality::build_dsn();
    auto reports = quality::QualityReports::start(
        dsn ? std::optional<std::string_view>(*dsn) : std::nullopt, quality::this_build());
    create_context();
    std::exit(gtk::run(std::move(reports), std::vector<std::string>(argv + 1, argv + argc)));
}

}  // namespace kiv_studio

int main(int argc, char** argv) {
    // A peer that closed its pipe must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    kiv_studio::main(argc, argv);
}
