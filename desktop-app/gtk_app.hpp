// The framework layer over GTK 3 and WebKitGTK 4.1: the application and its run loop, windows
// with one labelled web view each, the command bridge, events to pages, the URI scheme that
// serves the interface, and the navigation and new-window hooks. Everything that touches GTK
// runs on the main thread; the App methods marshal there themselves.
#pragma once

#include "desktop-app/framework.hpp"
#include "studio-core/quality_reports.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace kiv_studio::gtk {

// A script the test harness runs in the page, reporting through its own message handler.
// Read from the environment only by development builds.
inline constexpr std::string_view TEST_SCRIPT_ENV = "KIV_STUDIO_TEST_SCRIPT";
inline constexpr std::string_view TEST_HANDLER = "kivTest";
inline constexpr std::string_view TEST_LINE_PREFIX = "KIV-TEST ";
inline constexpr std::string_view NO_DISPLAY =
    "Velmora could not initialize: no graphical display is available. Start it from a desktop "
    "session, or set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) to a running display.";

struct Options {
    std::string test_script;
    // Each message the test script posts, as text.
    std::function<void(const std::string&)> on_test_message;
    // Called as each bridge message arrives, before it is read (for measurements).
    std::function<void()> on_bridge_call;
};

// The options of this process: the test script from the environment in development builds.
Options options_from_env();

// The framework over GTK; `application` may be null (a bare run loop, as in benchmarks).
// Create after gtk_init, on the main thread.
std::shared_ptr<framework::App> create(GtkApplication* application, Options options);

// The desktop application from the build step on, given the process's arguments after the
// program name: returns the process exit code.
int run(studio_core::quality_reports::QualityReports reports, std::vector<std::string> args = {});

}  // namespace kiv_studio::gtk
