/*
 * Builds the running studio from the framework application and ends it again. hook resolves the
 * data folder, creates the Studio, locates the node and engine files, stores the shared objects in
 * the application state and creates the main window last. The first step that fails ends the
 * set-up with its error. on_event shuts the Studio down on exit and, once the main window is
 * destroyed, asks the application to exit from a separate thread.
 */
#include "desktop-app/setup.hpp"

#include "desktop-app/deep_links.hpp"
#include "desktop-app/exit_signals.hpp"
#include "desktop-app/main_navigation.hpp"
#include "desktop-app/preview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kiv_studio::setup {

namespace {

using studio_core::fail;

// The order of the candidates is their priority. Empty paths are skipped, which lets callers pass
// one for a location that does not apply to this build.
std::optional<fs::path> first_trusted(std::initializer_list<fs::path> candidates) {
    for (const fs::path& candidate : candidates) {
        if (!candidate.empty() && trusted_file(candidate)) return candidate;
    }
    return std::nullopt;
}

[[noreturn]] void spawn_failed() {
    std::fprintf(stderr, "%s\n", SPAWN_FAILED.data());
    std::abort();
}

// A sign-in storage clearing runs in its own window; the sign-in subsystem reports it.
bool signin_clearing(framework::App&) { return false; }

}  // namespace

Result<fs::path> data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / config::BUNDLE_ID;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) {
        return fs::path(home) / ".local" / "share" / config::BUNDLE_ID;
    }
    return fail(std::string(NO_DATA_FOLDER));
}

// For an executable in /usr/bin this tries /usr/share/<bundle id> first. With the error code
// given, a folder that cannot be examined counts as absent instead of throwing.
fs::path resource_folder(const fs::path& exe_dir) {
    std::error_code ec;
    fs::path installed = exe_dir.parent_path() / "share" / config::BUNDLE_ID;
    if (fs::is_directory(installed, ec)) return installed;
    return exe_dir / "resources";
}

Result<Layout> layout() {
    std::error_code ec;
    // The kernel's link names the real executable, even when it was started through a symbolic
    // link or found on PATH.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fail(std::string(NO_EXECUTABLE));
    Layout l;
    l.exe_dir = exe.parent_path();
    l.resource_dir = resource_folder(l.exe_dir);
#ifdef VELMORA_SOURCE_TREE
    // Without this definition source_dir stays empty, and find_node and find_engine then leave out
    // the source tree.
    l.source_dir = VELMORA_SOURCE_TREE;
#endif
    if (const char* path = std::getenv("PATH")) l.path_env = path;
    l.build = config::DEVELOPMENT ? Build::development : Build::release;
    return l;
}

bool trusted_file(const fs::path& path) {
    struct stat st {};
    // stat follows links, so type, owner and mode are those of the target. Mode 0755 passes the
    // last test below, while 0775 fails it because the group may write.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> find_node(const Layout& l) {
    fs::path source = l.build == Build::development && !l.source_dir.empty()
                          ? l.source_dir / "resources" / "node"
                          : fs::path();
    if (auto found = first_trusted({l.resource_dir / "node", l.resource_dir / "resources" / "node",
                                    l.exe_dir / "node", source})) {
        return found;
    }
    // The system runtime on PATH comes last; relative entries would depend on the working
    // folder and are skipped.
    std::string_view rest = l.path_env;
    // rest moves past the entry before any continue, so the loop always advances.
    // "/usr/bin::bin:/opt/x" tries /usr/bin, skips the empty entry and the relative "bin", then
    // tries /opt/x.
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        fs::path dir(entry);
        if (!dir.is_absolute()) continue;
        if (trusted_file(dir / "node")) return dir / "node";
    }
    return std::nullopt;
}

std::optional<fs::path> find_engine(const Layout& l) {
    fs::path source = l.build == Build::development && !l.source_dir.empty()
                          ? l.source_dir / "resources" / "engine.mjs"
                          : fs::path();
    return first_trusted({l.resource_dir / "engine.mjs",
                          l.resource_dir / "resources" / "engine.mjs", source});
}

std::optional<Runtime> find_runtime(const Layout& l) {
    auto node = find_node(l);
    auto engine = find_engine(l);
    if (!node || !engine) return std::nullopt;
    return Runtime{std::move(*node), std::move(*engine)};
}

Result<void> hook(const framework::AppHandle& app,
                  studio_core::quality_reports::QualityReports reports) {
    fs::path data = TRY(data_folder());
    studio_core::Studio studio = TRY(studio_core::Studio::create(data));
    studio.enable_stage_previews();

    auto barrier = std::make_shared<activity_barrier::ActivityBarrier>();
    app->state().set_barrier(barrier);

    studio.attach_quality_reports(std::move(reports));
    studio.install_crash_marker();

    Layout where = TRY(layout());
    // A missing runtime does not stop start-up: the Studio is then left without one. A failure of
    // layout() does stop it.
    if (auto runtime = find_runtime(where)) studio.set_runtime(runtime->node, runtime->engine);

    app->state().set_studio(studio);
    exit_signals::posix::install(app);
    // The self-update service takes this host when it is created.
    app->state().set_update_host(std::make_shared<activity::NativeUpdateHost>(barrier, studio, app));
    // Before the window exists, so that the page's first call already finds the links.
    TRY(deep_links::install(app));

    const config::WindowConfig* main = nullptr;
    for (const auto& window : config::WINDOWS) {
        if (window.label == config::MAIN_LABEL) main = &window;
    }
    if (!main) return fail(std::string(MAIN_WINDOW_UNAVAILABLE));
    framework::WindowHooks hooks;
    hooks.resource = preview::serve;
    hooks.navigation = main_navigation::allowed;
    hooks.new_window = [](std::string_view) { return false; };
    // Kept last because the page can start calling once its window exists, and by then the
    // barrier, Studio and update host are in the application state.
    TRY(app->create_window(*main, std::move(hooks)));
    return studio_core::ok();
}

void on_event(const framework::AppHandle& app, RunEvent event, std::string_view label) {
    switch (event) {
        case RunEvent::exit_requested:
        case RunEvent::exit:
            // Both exit events come here, so shutdown can be called more than once. The test
            // covers an exit that arrives before hook has stored a Studio.
            if (auto studio = app->state().studio()) studio->shutdown();
            return;
        case RunEvent::window_destroyed:
            if (label != config::MAIN_LABEL) return;
            try {
                // A separate thread keeps any waiting off the main thread, which runs these
                // callbacks. It captures its own copy of the handle because it can outlive this
                // call.
                std::thread([app] {
                    auto deadline = std::chrono::steady_clock::now() + CLEARING_LIMIT;
                    while (signin_clearing(*app) && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(CLEARING_POLL);
                    }
                    app->exit(0);
                }).detach();
            } catch (const std::system_error&) {
                spawn_failed();
            }
            return;
    }
}

void second_launch(framework::App& app) { app.present(config::MAIN_LABEL); }

}  // namespace kiv_studio::setup
