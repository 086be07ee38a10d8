// The real application under Xvfb with a D-Bus session of its own: the window "main" shows the
// embedded page, the page reaches the core through the real bridge, a second launch brings the
// window forward, and SIGTERM ends the process cleanly. Each test starts its own display and
// bus, so nothing is shared with the machine's session.
#include "app/desktop_session.hpp"
#include "desktop-app/config.hpp"
#include "desktop-app/gtk_app.hpp"
#include "studio-core/files.hpp"
#include "studio-core/process.hpp"
#include "app/desktop_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using studio_core::Json;
using studio_core::process::Child;
using studio_core::process::Spawn;
using test_support::base_env;
using test_support::Desktop;
using test_support::Lines;
using test_support::LIMIT;

namespace {

// Asks the window to close the way a window manager's close button does.
bool send_delete_window(const std::string& display_name, unsigned long window) {
    // Uses a connection of its own to the test's display, so it acts as a separate client, like a
    // window manager.
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs, which is why the atom and the time go into
    // data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, here the application.
    Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    // Waits until the server has handled the request, so the event is out before the connection
    // closes.
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

// Reports the page's state once the status line was filled, then the application is left
// running for the test.
constexpr std::string_view REPORT_PAGE = R"JS(
(async () => {
  const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
  const status = document.getElementById("status");
  while (!status.dataset.state) await new Promise((r) => setTimeout(r, 20));
  report({ step: "page", title: document.title, href: location.href, status: status.textContent });
})();
)JS";

}  // namespace

// The script runs its steps in one fixed order and sends one report for each, and the reads below
// follow the same order. A step that is added or moved in the script needs its read at the same
// place, or the later checks see the wrong report.
TEST(DesktopApp, PageReachesTheCoreOnlyThroughTheBridgeOfTheTopFrame) {
    START_DESKTOP(desktop);
    desktop.launch(std::string(REPORT_PAGE) + R"JS(
(async () => {
  const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
  const call = async (name, payload) => {
    try { return { value: await window.__KIV__.invoke(name, payload) }; }
    catch (error) { return { error }; }
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  // After the page's own report, which waits for the status line.
  const status = document.getElementById("status");
  while (!status.dataset.state) await wait(20);
  await wait(50);
  report({ step: "forwarded", ...(await call("quality_status", { input: {} })) });
  report({ step: "unknown", ...(await call("no_such_command", { input: {} })) });
  report({ step: "no-input", ...(await call("studio_bootstrap", {})) });
  report({ step: "zoom", ...(await call("interface_zoom", { input: { percent: 125 } })) });

  // A same-origin frame gets no bridge, and its own message without the token is refused.
  const frame = document.createElement("iframe");
  frame.src = "index.html";
  document.body.appendChild(frame);
  await new Promise((r) => (frame.onload = r));
  let forged;
  try {
    forged = await frame.contentWindow.webkit.messageHandlers.kiv.postMessage(
      JSON.stringify({ token: "0".repeat(32), name: "quality_status", payload: { input: {} } }));
  } catch (error) { forged = "rejected: " + error; }
  report({ step: "frame", bridge: typeof frame.contentWindow.__KIV__, forged });
  frame.remove();

  // A prepared preview runs no script and is sandboxed into an opaque origin.
  let previewScript = false;
  window.addEventListener("message", (e) => { if (e.data === "preview-script-ran") previewScript = true; });
  const prepared = await call("preview_prepare", { input: { html:
    "<!doctype html><p style='color:red'>preview</p><script>parent.postMessage('preview-script-ran','*')</script>" } });
  const preview = document.createElement("iframe");
  preview.src = prepared.value.path;
  document.body.appendChild(preview);
  await new Promise((r) => (preview.onload = r));
  await wait(300);
  let opaque;
  try { opaque = preview.contentDocument === null; } catch (_) { opaque = true; }
  const released = await call("preview_release", { input: { id: prepared.value.id } });
  report({ step: "preview", previewScript, opaque, path: prepared.value.path, released: released.value });

  // Other origins cannot be reached: the navigation and the new window are refused.
  const opened = window.open("kiv-studio://localhost/index.html", "_blank");
  location.href = "http://127.0.0.1:9/";
  await wait(300);
  report({ step: "stayed", href: location.href, opened: opened === null });
})();
)JS");

    // This report comes from REPORT_PAGE. The second script waits for the same status and then 50
    // ms more, so its own reports follow.
    auto page = desktop.line();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("title", ""), "Velmora");
    EXPECT_EQ(page->value("href", ""), "kiv-studio://localhost/index.html");
    EXPECT_EQ(page->value("status", ""), "Local workspace ready · crash reports off");
    EXPECT_EQ(desktop.windows(true).size(), 1u);

    auto forwarded = desktop.line();
    ASSERT_TRUE(forwarded);
    // The page's forwarded command reached the core: the settings' reporting status.
    EXPECT_EQ((*forwarded)["value"].value("configured", true), false);
    EXPECT_EQ((*forwarded)["value"].value("service", ""), "sentry");
    auto unknown = desktop.line();
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["error"], "Command no_such_command not found");
    auto no_input = desktop.line();
    ASSERT_TRUE(no_input);
    EXPECT_EQ((*no_input)["error"],
              "invalid args `input` for command `studio_bootstrap`: command studio_bootstrap "
              "missing required key input");
    auto zoom = desktop.line();
    ASSERT_TRUE(zoom);
    // Compares the whole report, so an error next to the value or in its place would fail.
    EXPECT_EQ(*zoom, (Json{{"step", "zoom"}, {"value", nullptr}}));

    auto frame = desktop.line();
    ASSERT_TRUE(frame);
    // The frame has the same origin as the page, so the page can look into its window and see that
    // the bridge object was not put there.
    EXPECT_EQ((*frame)["bridge"], "undefined");
    // The handler answers with a refusal as text instead of rejecting the promise; a rejection
    // would have started with "rejected: ".
    EXPECT_EQ((*frame)["forged"], R"({"ok":false,"error":"This page cannot call Studio commands"})");

    auto preview = desktop.line();
    ASSERT_TRUE(preview);
    // The preview's script would have posted a message to its parent. The page waits 300 ms after
    // the load before it reports, to give such a message time to arrive.
    EXPECT_EQ((*preview)["previewScript"], false);
    // For a frame of another origin contentDocument is null, so true means the page cannot reach
    // into the preview.
    EXPECT_EQ((*preview)["opaque"], true);
    EXPECT_EQ((*preview)["released"], true);

    auto stayed = desktop.line();
    ASSERT_TRUE(stayed);
    EXPECT_EQ((*stayed)["href"], "kiv-studio://localhost/index.html");
    // The report holds whether window.open gave null, so true means that no window was opened.
    EXPECT_EQ((*stayed)["opened"], true);
    // Hidden windows are counted too, so a new window that was created but not shown would be
    // noticed.
    EXPECT_EQ(desktop.windows(false).size(), 1u);
}

TEST(DesktopApp, SecondLaunchBringsTheWindowForward) {
    START_DESKTOP(desktop);
    desktop.launch(std::string(REPORT_PAGE));
    // The report shows that the page is loaded, so start-up can no longer show the window after
    // the test has hidden it.
    ASSERT_TRUE(desktop.line());
    auto shown = desktop.windows(true);
    ASSERT_EQ(shown.size(), 1u);
    // Waits until the window is really unmapped; otherwise the next check might still find it
    // visible.
    desktop.run("/usr/bin/xdotool", {"windowunmap", "--sync", shown[0]});
    ASSERT_TRUE(desktop.windows(true).empty());

    auto [status, out] = desktop.run(test_support::binary_dir() / "desktop-app" / "kiv-studio", {});
    EXPECT_EQ(status, 0);
    // The first process raises the window in its own time, possibly after the second has ended, so
    // the state is polled.
    EXPECT_TRUE(desktop.eventually([&] { return desktop.windows(true).size() == 1; }));
    EXPECT_EQ(desktop.windows(false).size(), 1u) << "the second launch opened no window of its own";
}

// SIGTERM, and a close of the window "main" as a window manager's close button sends it, both
// end the process with 0 after the core's shutdown wrote the clean-exit mark.
TEST(DesktopApp, SigtermAndClosingTheWindowEndWithZeroAfterTheCoreShutDown) {
    struct Case {
        const char* name;
        // Starts the shutdown and says whether the request could be sent; the process ends later
        // and is waited for below.
        std::function<bool(Desktop&)> end;
    };
    const Case cases[] = {
        {"SIGTERM", [](Desktop& d) { return ::kill(d.app().pid(), SIGTERM) == 0; }},
        {"close", [](Desktop& d) {
             // The window id is printed by xdotool as a decimal number, which stoul turns into the
             // X11 id. Without exactly one visible window nothing is sent and the case fails.
             auto shown = d.windows(true);
             return shown.size() == 1 && send_delete_window(d.display(), std::stoul(shown[0]));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a desktop of its own because it ends the application. If a tool is
        // missing, the macro leaves the whole test, not just this round of the loop.
        START_DESKTOP(desktop);
        desktop.launch(std::string(REPORT_PAGE));
        ASSERT_TRUE(desktop.line());
        ASSERT_TRUE(c.end(desktop));
        // Waits for the end of the process before the file is read, since the mark is written
        // during shutdown.
        int status = desktop.app().reap();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        auto lifecycle = studio_core::files::json_read(
            desktop.data_home() / "com.velmora.studio" / "quality-lifecycle.json", Json());
        ASSERT_TRUE(lifecycle.ok());
        EXPECT_EQ((*lifecycle)["running"], false);
    }
}

TEST(DesktopApp, WithoutADisplayItSaysSoAndExitsNonZero) {
    test_support::TempDir dir;
    Spawn s;
    s.program = test_support::binary_dir() / "desktop-app" / "kiv-studio";
    // The basic environment has no DISPLAY, and it replaces the one of the test process, so a
    // display on the machine is not used by accident.
    s.env = base_env();
    s.env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    // The error output stays piped, because the message is expected there.
    s.pipe_stdin = s.pipe_stdout = false;
    auto child = std::move(Child::spawn(s)).value();
    Lines err(child->take_stderr());
    std::string text;
    while (auto line = err.next(std::chrono::steady_clock::now() + LIMIT)) text += *line + "\n";
    // Comes after the error output was read, so the child cannot hang on a full pipe while the
    // test waits for it.
    int status = child->reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("no graphical display is available"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing starts without a display";
}

TEST(DesktopApp, WithoutASessionBusItRunsOnItsOwn) {
    START_DESKTOP(desktop);
    // The entry replaces the address of the test's bus with a socket path at which nothing was
    // created. The application has to start without a connection and still show the same status
    // line as with a bus.
    desktop.launch(std::string(REPORT_PAGE),
                   {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (desktop.data_home() / "no-bus").string()});
    auto page = desktop.line();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("status", ""), "Local workspace ready · crash reports off");
}

// Events reach the page's listeners with their payload exactly as sent, however it is written,
// because it travels as a JSON argument and never as script text.
TEST(FrameworkLayer, EventsArriveAsSentWhateverTheyHold) {
    START_DESKTOP(desktop);
    // The text holds what would break out of a string, a script element or a template if it were
    // pasted into code: quotes, a closing script tag, the line separator U+2028 and a placeholder.
    // The fraction, the null and the Arabic letter check that values and encoding survive as well.
    const Json payload = {{"text", "\"); window.hacked = 1; (\"</script>\u2028'`${x}`"},
                          {"n", 1.5},
                          {"list", {nullptr, true, "ب"}}};
    constexpr std::string_view script = R"JS(
      const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
      window.__KIV__.listen("rivevader://test", ({ event, payload }) => report({ event, payload }));
      report({ ready: true });
    )JS";
    auto result = test_support::in_app_child(desktop, script, [&](test_support::Session& s) {
        s.app->emit("main", "rivevader://test", payload);
        // Nothing listens to this name. It is sent between the two others, so if it did reach the
        // listener it would take the place of the last report and fail the comparison.
        s.app->emit("main", "rivevader://other", Json("not listened to"));
        s.app->emit("main", "rivevader://test", Json(nullptr));
        // Three reports are the first one, ready, and the two events; the answer leaves ready out.
        if (!s.spin_until([&] { return s.reports.size() >= 3; })) return Json();
        return Json::array({s.reports[1], s.reports[2]});
    });
    ASSERT_TRUE(result) << "the child failed";
    EXPECT_EQ(*result, Json::array({Json{{"event", "rivevader://test"}, {"payload", payload}},
                                    Json{{"event", "rivevader://test"}, {"payload", nullptr}}}));
}
