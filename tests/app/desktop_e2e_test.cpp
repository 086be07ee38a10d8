// The real application under Xvfb with a D-Bus session of its own: the window "main" shows the
// embedded page, the page reaches the core through the real bridge, a second launch brings the
// window forward, and SIGTERM ends the process cleanly. Each test starts its own display and
// bus, so nothing is shared with the machine's session.
#include "desktop-app/config.hpp"
#include "desktop-app/gtk_app.hpp"
#include "studio-core/files.hpp"
#include "studio-core/process.hpp"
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

namespace {

constexpr auto LIMIT = std::chrono::seconds(60);

// Reads lines from a pipe until one satisfies `want` or the limit passes.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                fd_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::vector<std::string> base_env() {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                    // GTK and fontconfig keep caches for the process's life.
                                    "ASAN_OPTIONS=detect_leaks=0"};
    return env;
}

class Desktop {
public:
    Desktop() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"}) {
            if (!fs::exists(tool)) missing_ = tool;
        }
        if (!missing_.empty()) return;
        runtime_ = dir_ / "run";
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);

        Spawn x;
        x.program = "/usr/bin/Xvfb";
        x.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        x.env = base_env();
        x.pipe_stdin = x.pipe_stderr = false;
        xvfb_ = std::move(Child::spawn(x)).value();
        Lines xout(xvfb_->take_stdout());
        auto number = xout.next(std::chrono::steady_clock::now() + LIMIT);
        if (!number) return;
        display_ = ":" + *number;

        Spawn d;
        d.program = "/usr/bin/dbus-daemon";
        d.args = {"--session", "--nofork", "--print-address=1"};
        d.env = base_env();
        d.pipe_stdin = d.pipe_stderr = false;
        bus_ = std::move(Child::spawn(d)).value();
        Lines dout(bus_->take_stdout());
        if (auto address = dout.next(std::chrono::steady_clock::now() + LIMIT)) bus_address_ = *address;
    }

    ~Desktop() {
        for (auto* child : {&app_, &bus_, &xvfb_}) {
            if (*child) {
                (*child)->kill_tree();
                (*child)->reap();
            }
        }
    }

    std::string missing() const { return missing_; }
    bool ready() const { return !display_.empty() && !bus_address_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    fs::path data_home() const { return dir_ / "data"; }

    std::vector<std::string> env(const std::string& script = "") const {
        std::vector<std::string> env = base_env();
        env.push_back("DISPLAY=" + display_);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        env.push_back("XDG_DATA_HOME=" + data_home().string());
        env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("NO_AT_BRIDGE=1");
        if (!script.empty()) env.push_back("KIV_STUDIO_TEST_SCRIPT=" + script);
        return env;
    }

    // Starts the application; its test lines are read with `line`.
    void launch(const std::string& script_text, const std::vector<std::string>& extra_env = {}) {
        fs::path script = dir_ / "page-test.js";
        test_support::write_file(script, script_text);
        Spawn s;
        s.program = test_support::binary_dir() / "desktop-app" / "kiv-studio";
        s.env = env(script.string());
        // Later entries win for the same name.
        for (const auto& entry : extra_env) {
            std::string name = entry.substr(0, entry.find('='));
            std::erase_if(s.env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
            s.env.push_back(entry);
        }
        s.pipe_stdin = s.pipe_stderr = false;
        app_ = std::move(Child::spawn(s)).value();
        out_.emplace(app_->take_stdout());
    }

    // The next test line the page reported, parsed.
    std::optional<Json> line() {
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (auto text = out_->next(deadline)) {
            if (text->rfind("KIV-TEST ", 0) != 0) continue;
            return studio_core::parse_json(text->substr(9));
        }
        return std::nullopt;
    }

    // Runs a command to its end and returns its exit status and output.
    std::pair<int, std::string> run(const fs::path& program, std::vector<std::string> args,
                                    const std::string& script = "") {
        Spawn s;
        s.program = program;
        s.args = std::move(args);
        s.env = env(script);
        s.pipe_stdin = s.pipe_stderr = false;
        auto child = std::move(Child::spawn(s)).value();
        Lines lines(child->take_stdout());
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (auto line = lines.next(deadline)) out += *line + "\n";
        int status = child->reap();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    std::vector<std::string> windows(bool visible_only) {
        std::vector<std::string> args = {"search"};
        if (visible_only) args.push_back("--onlyvisible");
        args.insert(args.end(), {"--name", "^Velmora$"});
        auto [status, out] = run("/usr/bin/xdotool", args);
        std::vector<std::string> ids;
        std::size_t from = 0;
        for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
            if (nl > from) ids.push_back(out.substr(from, nl - from));
        }
        return ids;
    }

    // Polls until `test` holds, for at most the limit.
    template <class Test>
    bool eventually(Test test) {
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            if (test()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Child& app() { return *app_; }

private:
    test_support::TempDir dir_;
    fs::path runtime_;
    std::string missing_;
    std::string display_;
    std::string bus_address_;
    std::shared_ptr<Child> xvfb_, bus_, app_;
    std::optional<Lines> out_;
};

// Asks the window to close the way a window manager's close button does.
bool send_delete_window(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

#define START_DESKTOP(desktop)                                                   \
    Desktop desktop;                                                             \
    if (!desktop.missing().empty()) GTEST_SKIP() << desktop.missing() << " is not installed"; \
    ASSERT_TRUE(desktop.ready()) << "Xvfb or the D-Bus session did not start"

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
    EXPECT_EQ(*zoom, (Json{{"step", "zoom"}, {"value", nullptr}}));

    auto frame = desktop.line();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["bridge"], "undefined");
    EXPECT_EQ((*frame)["forged"], R"({"ok":false,"error":"This page cannot call Studio commands"})");

    auto preview = desktop.line();
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["previewScript"], false);
    EXPECT_EQ((*preview)["opaque"], true);
    EXPECT_EQ((*preview)["released"], true);

    auto stayed = desktop.line();
    ASSERT_TRUE(stayed);
    EXPECT_EQ((*stayed)["href"], "kiv-studio://localhost/index.html");
    EXPECT_EQ((*stayed)["opened"], true);
    EXPECT_EQ(desktop.windows(false).size(), 1u);
}

TEST(DesktopApp, SecondLaunchBringsTheWindowForward) {
    START_DESKTOP(desktop);
    desktop.launch(std::string(REPORT_PAGE));
    ASSERT_TRUE(desktop.line());
    auto shown = desktop.windows(true);
    ASSERT_EQ(shown.size(), 1u);
    desktop.run("/usr/bin/xdotool", {"windowunmap", "--sync", shown[0]});
    ASSERT_TRUE(desktop.windows(true).empty());

    auto [status, out] = desktop.run(test_support::binary_dir() / "desktop-app" / "kiv-studio", {});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(desktop.eventually([&] { return desktop.windows(true).size() == 1; }));
    EXPECT_EQ(desktop.windows(false).size(), 1u) << "the second launch opened no window of its own";
}

// SIGTERM, and a close of the window "main" as a window manager's close button sends it, both
// end the process with 0 after the core's shutdown wrote the clean-exit mark.
TEST(DesktopApp, SigtermAndClosingTheWindowEndWithZeroAfterTheCoreShutDown) {
    struct Case {
        const char* name;
        std::function<bool(Desktop&)> end;
    };
    const Case cases[] = {
        {"SIGTERM", [](Desktop& d) { return ::kill(d.app().pid(), SIGTERM) == 0; }},
        {"close", [](Desktop& d) {
             auto shown = d.windows(true);
             return shown.size() == 1 && send_delete_window(d.display(), std::stoul(shown[0]));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        START_DESKTOP(desktop);
        desktop.launch(std::string(REPORT_PAGE));
        ASSERT_TRUE(desktop.line());
        ASSERT_TRUE(c.end(desktop));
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
    s.env = base_env();
    s.env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    s.pipe_stdin = s.pipe_stdout = false;
    auto child = std::move(Child::spawn(s)).value();
    Lines err(child->take_stderr());
    std::string text;
    while (auto line = err.next(std::chrono::steady_clock::now() + LIMIT)) text += *line + "\n";
    int status = child->reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("no graphical display is available"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing starts without a display";
}

TEST(DesktopApp, WithoutASessionBusItRunsOnItsOwn) {
    START_DESKTOP(desktop);
    desktop.launch(std::string(REPORT_PAGE),
                   {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (desktop.data_home() / "no-bus").string()});
    auto page = desktop.line();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("status", ""), "Local workspace ready · crash reports off");
}

// In a child of this process (GTK keeps its caches until the process ends, which the leak
// checker of the sanitizer build would report): events reach the page's listeners with their
// payload exactly as sent, however it is written, because it travels as a JSON argument and
// never as script text.
TEST(FrameworkLayer, EventsArriveAsSentWhateverTheyHold) {
    START_DESKTOP(desktop);
    const Json payload = {{"text", "\"); window.hacked = 1; (\"</script>\u2028'`${x}`"},
                          {"n", 1.5},
                          {"list", {nullptr, true, "ب"}}};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("DISPLAY", desktop.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) ::_exit(2);
        std::vector<std::string> reports;
        kiv_studio::gtk::Options options;
        options.test_script = R"JS(
          const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
          window.__KIV__.listen("rivevader://test", ({ event, payload }) => report({ event, payload }));
          report({ ready: true });
        )JS";
        options.on_test_message = [&](const std::string& text) { reports.push_back(text); };
        auto app = kiv_studio::gtk::create(nullptr, std::move(options));
        kiv_studio::framework::WindowHooks hooks;
        hooks.resource = [](const kiv_studio::framework::Request&) { return std::nullopt; };
        hooks.navigation = [](std::string_view) { return true; };
        hooks.new_window = [](std::string_view) { return false; };
        if (!app->create_window(kiv_studio::config::WINDOWS[0], std::move(hooks)).ok()) ::_exit(3);
        auto spin_for = [&](std::size_t count) {
            auto deadline = std::chrono::steady_clock::now() + LIMIT;
            while (reports.size() < count && std::chrono::steady_clock::now() < deadline) {
                g_main_context_iteration(nullptr, FALSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return reports.size() >= count;
        };
        if (!spin_for(1)) ::_exit(4);
        app->emit("main", "rivevader://test", payload);
        app->emit("main", "rivevader://other", Json("not listened to"));
        app->emit("main", "rivevader://test", Json(nullptr));
        if (!spin_for(3)) ::_exit(5);
        std::string text = reports[1] + "\n" + reports[2] + "\n";
        [[maybe_unused]] ssize_t n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    Lines lines(fds[0]);
    auto deadline = std::chrono::steady_clock::now() + LIMIT;
    auto first = lines.next(deadline);
    auto second = lines.next(deadline);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*studio_core::parse_json(*first), (Json{{"event", "rivevader://test"}, {"payload", payload}}));
    EXPECT_EQ(*studio_core::parse_json(*second), (Json{{"event", "rivevader://test"}, {"payload", nullptr}}));
}
