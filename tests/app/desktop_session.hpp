// A private desktop for end-to-end tests: an Xvfb display and a D-Bus session bus of the
// test's own, the application started on them with its page test lines read back, and small
// helpers to run programs and wait for a condition. Nothing is shared with the machine's session.
#pragma once

#include "desktop-app/config.hpp"
#include "desktop-app/gtk_app.hpp"
#include "studio-core/json.hpp"
#include "studio-core/process.hpp"
#include "support/test_support.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

namespace desktop_detail {
namespace fs = std::filesystem;
using studio_core::Json;
using studio_core::process::Child;
using studio_core::process::Spawn;
}  // namespace desktop_detail

using namespace desktop_detail;

// Applies to a single wait, so a test with several waits can take longer than this in total.
inline constexpr auto LIMIT = std::chrono::seconds(60);

// Reads lines from a pipe until one satisfies `want` or the limit passes.
class Lines {
public:
    // Borrows the descriptor and does not close it.
    explicit Lines(int fd) : fd_(fd) {}
    // A complete line that is already buffered is returned even when the deadline has passed. Text
    // at the end of the stream without a line break is not returned.
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Reached when the buffer holds no full line, so at the end of the stream there is
            // nothing left to give and the result is empty.
            if (left.count() <= 0 || fd_ < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and a poll interrupted by a signal both go back to the top, where the
            // remaining time is worked out again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                // Marks the end of the stream for later calls; the descriptor itself stays open.
                fd_ = -1;
                continue;
            }
            // One read can bring several lines or part of one. What is left after the first line
            // break waits here for the next call.
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// Built from nothing instead of copied from the test process, so the display and bus of the
// machine's session do not leak into the children.
inline std::vector<std::string> base_env() {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                    // GTK and fontconfig keep caches for the process's life.
                                    "ASAN_OPTIONS=detect_leaks=0"};
    return env;
}

// Owns the display server, the bus and at most one application at a time. The constructor starts
// the first two, launch starts the application, and line reads what its page reports, so launch
// comes before line and app.
class Desktop {
public:
    // Does not throw for a missing tool or a server that stays silent: it returns early, and
    // missing and ready tell what went wrong. START_DESKTOP checks both.
    Desktop() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"}) {
            if (!fs::exists(tool)) missing_ = tool;
        }
        if (!missing_.empty()) return;
        runtime_ = dir_ / "run";
        // The directory is then limited to its owner, as is required of XDG_RUNTIME_DIR.
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);

        Spawn x;
        x.program = "/usr/bin/Xvfb";
        // With -displayfd the server picks a free display number and writes it to standard output
        // once it accepts connections. The line is therefore both the name and the sign that it is
        // ready, and desktops started at the same time do not clash.
        x.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        x.env = base_env();
        x.pipe_stdin = x.pipe_stderr = false;
        xvfb_ = std::move(Child::spawn(x)).value();
        Lines xout(xvfb_->take_stdout());
        auto number = xout.next(std::chrono::steady_clock::now() + LIMIT);
        if (!number) return;
        // An output of 99 becomes the display name :99.
        display_ = ":" + *number;

        Spawn d;
        d.program = "/usr/bin/dbus-daemon";
        // Without forking, the daemon stays the direct child, so the destructor can end it. It
        // prints its address to standard output.
        d.args = {"--session", "--nofork", "--print-address=1"};
        d.env = base_env();
        d.pipe_stdin = d.pipe_stderr = false;
        bus_ = std::move(Child::spawn(d)).value();
        Lines dout(bus_->take_stdout());
        if (auto address = dout.next(std::chrono::steady_clock::now() + LIMIT)) bus_address_ = *address;
    }

    ~Desktop() {
        // The application goes first, so it does not lose its bus and display while it runs.
        // Children that were not started are null and skipped.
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
    // Just the path: nothing in this class creates the directory, so a test can tell from it
    // whether the application started writing.
    fs::path data_home() const { return dir_ / "data"; }

    // Takes the path of a script file, not its text. With an empty path the variable is left out.
    std::vector<std::string> env(const std::string& script = "") const {
        std::vector<std::string> env = base_env();
        env.push_back("DISPLAY=" + display_);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        env.push_back("XDG_DATA_HOME=" + data_home().string());
        env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
        env.push_back("HOME=" + (dir_ / "home").string());
        // Keeps GTK from looking for the accessibility bus, which this desktop does not have.
        env.push_back("NO_AT_BRIDGE=1");
        if (!script.empty()) env.push_back("KIV_STUDIO_TEST_SCRIPT=" + script);
        return env;
    }

    // Starts the application with `args`; its test lines are read with `line`.
    void launch(const std::string& script_text, const std::vector<std::string>& extra_env = {},
                std::vector<std::string> args = {}) {
        fs::path script = dir_ / "page-test.js";
        test_support::write_file(script, script_text);
        Spawn s;
        s.program = test_support::binary_dir() / "desktop-app" / "kiv-studio";
        s.args = std::move(args);
        s.env = env(script.string());
        // Later entries win for the same name.
        for (const auto& entry : extra_env) {
            // For "DISPLAY=:5" the name is DISPLAY. The equals sign is part of the match below, so
            // a longer name that starts the same is kept.
            std::string name = entry.substr(0, entry.find('='));
            std::erase_if(s.env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
            s.env.push_back(entry);
        }
        s.pipe_stdin = s.pipe_stderr = false;
        app_ = std::move(Child::spawn(s)).value();
        // A new reader for each launch, so unread text of an earlier application is gone.
        out_.emplace(app_->take_stdout());
    }

    // The next test line the page reported, parsed.
    std::optional<Json> line() {
        // One deadline for the whole call: other output of the application is skipped and does not
        // extend the wait.
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (auto text = out_->next(deadline)) {
            if (text->rfind("KIV-TEST ", 0) != 0) continue;
            // The prefix is nine characters long, and the JSON starts right after it.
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
        // The same display, bus and data directory as the launched application, which is how a
        // second launch finds the first.
        s.env = env(script);
        s.pipe_stdin = s.pipe_stderr = false;
        auto child = std::move(Child::spawn(s)).value();
        Lines lines(child->take_stdout());
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (auto line = lines.next(deadline)) out += *line + "\n";
        int status = child->reap();
        // A program ended by a signal gives -1, which no exit status can be.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    std::vector<std::string> windows(bool visible_only) {
        std::vector<std::string> args = {"search"};
        if (visible_only) args.push_back("--onlyvisible");
        // The pattern is anchored, so a window whose title merely contains the name does not
        // count.
        args.insert(args.end(), {"--name", "^Velmora$"});
        auto [status, out] = run("/usr/bin/xdotool", args);
        std::vector<std::string> ids;
        std::size_t from = 0;
        // Cuts the output at its line breaks: "12\n34\n" gives 12 and 34, and empty lines are left
        // out. No match gives an empty list.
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
    // Declared first and so destroyed last: the directory goes after the destructor has ended the
    // processes that use it.
    test_support::TempDir dir_;
    fs::path runtime_;
    std::string missing_;
    std::string display_;
    std::string bus_address_;
    std::shared_ptr<Child> xvfb_, bus_, app_;
    // Empty until launch, because there is no output to read before that.
    std::optional<Lines> out_;
};

// Has to stand directly in a test body, since skipping and a failed ASSERT return from the
// enclosing function. A missing tool skips the test, while a server that did not start fails it.
#define START_DESKTOP(desktop)                                                   \
    ::test_support::Desktop desktop;                                             \
    if (!desktop.missing().empty()) GTEST_SKIP() << desktop.missing() << " is not installed"; \
    ASSERT_TRUE(desktop.ready()) << "Xvfb or the D-Bus session did not start"

// The framework in this child process, its reports and the main window.
struct Session {
    std::shared_ptr<kiv_studio::framework::App> app;
    // In order of arrival. The list grows while the main loop is turned, so a test sees new
    // reports after spin_until and not in between.
    std::vector<Json> reports;
    GtkWindow* main = nullptr;

    // Turns the GTK main loop by hand, one step at a time without blocking, so the condition and
    // the limit are looked at about every millisecond. Everything runs on this one thread, so the
    // reports need no lock.
    bool spin_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Calls the command through the page's `kivCall(name, input)`, which reports {answer} or
    // {error}, and waits for that report.
    Json call(std::string_view name, const Json& input) {
        // Reports from before the call are not looked at, so an earlier answer is not taken for
        // this one.
        std::size_t seen = reports.size();
        // JSON text is also a valid JavaScript expression, so name and input need no further
        // quoting.
        app->evaluate("main", "kivCall(" + studio_core::dump_compact(Json(std::string(name))) + "," +
                                  studio_core::dump_compact(input) + ")");
        bool answered = spin_until([&] {
            for (std::size_t i = seen; i < reports.size(); ++i) {
                if (reports[i].contains("answer") || reports[i].contains("error")) return true;
            }
            return false;
        });
        if (!answered) return "no answer";
        for (std::size_t i = seen; i < reports.size(); ++i) {
            if (reports[i].contains("answer")) return reports[i]["answer"];
            if (reports[i].contains("error")) return Json{{"error", reports[i]["error"]}};
        }
        return nullptr;
    }

    // Waits for the next press event the page heard after `seen` reports.
    Json event_after(std::size_t seen) {
        // Stays null when the limit passes. The caller takes the count before it triggers the
        // event, or an event that has already arrived would be missed.
        Json found;
        spin_until([&] {
            for (std::size_t i = seen; i < reports.size(); ++i) {
                if (reports[i].contains("event")) {
                    found = reports[i]["event"];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

// Runs `body` in a child with the framework over GTK on the desktop (GTK keeps its caches until
// the process ends, which the leak checker of the sanitizer build would report), the main
// window open with the test script in its page, once the script's first report arrived; gives
// what the body returned, or nothing when the child failed.
inline std::optional<Json> in_app_child(const Desktop& desktop, std::string_view script,
                                       const std::function<Json(Session&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // Forked before GTK is initialised in the child. The child leaves through _exit, so it runs
    // neither the exit handlers nor the remaining tests of its parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("DISPLAY", desktop.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Each step of the start has its own exit status, from 2 to 5; the parent turns any of
        // them into an empty result.
        if (!gtk_init_check(nullptr, nullptr)) ::_exit(2);
        Session session;
        kiv_studio::gtk::Options options;
        options.test_script = std::string(script);
        options.on_test_message = [&](const std::string& text) {
            // A report that is not valid JSON is kept as a plain string instead of being lost.
            session.reports.push_back(studio_core::parse_json(text).value_or(Json(text)));
        };
        session.app = kiv_studio::gtk::create(nullptr, std::move(options));
        kiv_studio::framework::WindowHooks hooks;
        // The hooks serve no resources, allow navigation and refuse new windows, so the page
        // depends on nothing but the framework.
        hooks.resource = [](const kiv_studio::framework::Request&) { return std::nullopt; };
        hooks.navigation = [](std::string_view) { return true; };
        hooks.new_window = [](std::string_view) { return false; };
        if (!session.app->create_window(kiv_studio::config::WINDOWS[0], std::move(hooks)).ok()) ::_exit(3);
        auto window = session.app->native_window("main");
        if (!window) ::_exit(4);
        session.main = *window;
        if (!session.spin_until([&] { return !session.reports.empty(); })) ::_exit(5);
        // Compact JSON has no raw line breaks, so the result is exactly one line, which is what
        // the parent reads.
        std::string text = studio_core::dump_compact(body(session)) + "\n";
        [[maybe_unused]] ssize_t n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own writing end by now, so a child that dies early ends the stream
    // at once instead of leaving the parent to wait for the limit.
    Lines lines(fds[0]);
    // Twice the limit, because the child may spend one limit on its first report and another in a
    // wait of the body.
    auto line = lines.next(std::chrono::steady_clock::now() + LIMIT * 2);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !line) return std::nullopt;
    return studio_core::parse_json(*line);
}

}  // namespace test_support
