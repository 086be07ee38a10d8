// Turning the bare framework application into the studio: the set-up step run once when the
// event loop is ready, the run events (exit requested, exit, window destroyed) and the second
// launch. The set-up step and the event callbacks run on the main thread.
#pragma once

#include "desktop-app/framework.hpp"
#include "studio-core/quality_reports.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_studio::setup {

namespace fs = std::filesystem;
using framework::Result;

inline constexpr std::string_view MAIN_WINDOW_UNAVAILABLE = "Main window configuration is unavailable";
inline constexpr std::string_view NO_DATA_FOLDER = "The application data folder cannot be resolved";
inline constexpr std::string_view NO_EXECUTABLE = "The path of the running executable cannot be read";
inline constexpr std::string_view SPAWN_FAILED = "failed to spawn thread";

// How long the exit waiter lets a sign-in clearing finish after the window "main" is gone.
inline constexpr std::chrono::milliseconds CLEARING_POLL{50};
inline constexpr std::chrono::seconds CLEARING_LIMIT{5};

enum class Build { development, release };

// Where the runtime files are looked for.
struct Layout {
    fs::path resource_dir;
    fs::path exe_dir;
    fs::path source_dir;   // the source tree, used only by a development build
    std::string path_env;  // PATH, searched last for a system `node`
    Build build = Build::release;
};

struct Runtime {
    fs::path node;
    fs::path engine;
};

// $XDG_DATA_HOME/<bundle id>, else ~/.local/share/<bundle id>.
[[nodiscard]] Result<fs::path> data_folder();

// The resources installed with the executable: <prefix>/share/<bundle id> beside its bin
// folder when that exists, else "resources" beside the executable.
fs::path resource_folder(const fs::path& exe_dir);

// The layout of this process (its executable, this build, this PATH).
[[nodiscard]] Result<Layout> layout();

// A runtime file we are willing to run: a regular file (a link to one counts) owned by us or
// by root and writable by nobody else.
bool trusted_file(const fs::path& path);

std::optional<fs::path> find_node(const Layout& layout);
std::optional<fs::path> find_engine(const Layout& layout);
// Both, or nothing when either is missing.
std::optional<Runtime> find_runtime(const Layout& layout);

// The set-up step; an error ends start-up.
[[nodiscard]] Result<void> hook(const framework::AppHandle& app,
                                studio_core::quality_reports::QualityReports reports);

enum class RunEvent { exit_requested, exit, window_destroyed };

void on_event(const framework::AppHandle& app, RunEvent event, std::string_view label = {});

// A second launch of the executable: the window "main" comes forward.
void second_launch(framework::App& app);

}  // namespace kiv_studio::setup
