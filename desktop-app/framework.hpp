// The application's own small framework layer: what command handlers, hooks and the set-up
// step see of the running application. The GTK implementation lives in gtk_app.cpp; tests use
// a headless one. Unless a method says otherwise it is safe to call from any thread.
#pragma once

#include "desktop-app/activity.hpp"
#include "desktop-app/activity_barrier.hpp"
#include "desktop-app/config.hpp"
#include "studio-core/json.hpp"
#include "studio-core/result.hpp"
#include "studio-core/studio.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv_studio::deep_links {
class InboxState;
}
typedef struct _GtkWindow GtkWindow;

namespace kiv_studio::framework {

using studio_core::Json;
using studio_core::Result;

inline constexpr std::string_view TASK_INTERRUPTED = "Native task was interrupted";

// What the page sent with a call: a JSON value (normally an object), or raw bytes.
struct Payload {
    enum class Kind { json, bytes };
    Kind kind = Kind::json;
    Json value = Json::object();
    std::string bytes;
};

// The page's pending call. Answered exactly once: the first answer wins, and a reply dropped
// unanswered (its task was lost or ended abnormally) answers "Native task was interrupted".
class Reply {
public:
    using Sink = std::function<void(Result<Json>)>;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void answer(Result<Json> result);
    bool answered() const { return answered_.load(); }

private:
    Sink sink_;
    std::atomic<bool> answered_{false};
};

struct Call {
    std::string name;
    Payload payload;
    std::string webview;  // label of the calling web view
    std::shared_ptr<Reply> reply;
};

// "The window <label> has no native window".
std::string no_native_window(std::string_view label);
// "The focus of the window <label> cannot be read".
std::string focus_unknown(std::string_view label);

// The framework's argument error for a key the handler reads.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);
// Reads a named argument out of the payload object (any JSON value, null included).
[[nodiscard]] Result<Json> argument(const Call& call, std::string_view key);

// A request for the interface's own content, and an answer that replaces the framework's.
struct Request {
    std::string method;
    std::string path;  // without query or fragment
};
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct WindowHooks {
    // Nothing: the framework serves the embedded interface assets as usual.
    std::function<std::optional<Response>(const Request&)> resource;
    std::function<bool(std::string_view uri)> navigation;
    std::function<bool(std::string_view uri)> new_window;
};

// The managed state of the application, registered once by the set-up step before the window
// opens.
class State {
public:
    void set_barrier(std::shared_ptr<activity_barrier::ActivityBarrier> barrier);
    void set_studio(studio_core::Studio studio);
    void set_update_host(std::shared_ptr<activity::NativeUpdateHost> host);

    std::shared_ptr<activity_barrier::ActivityBarrier> barrier() const;
    std::optional<studio_core::Studio> studio() const;
    std::shared_ptr<activity::NativeUpdateHost> update_host() const;

    void set_link_inbox(std::shared_ptr<deep_links::InboxState> inbox);
    std::shared_ptr<deep_links::InboxState> link_inbox() const;

private:
    mutable std::mutex mutex_;  // guards the members below
    std::shared_ptr<activity_barrier::ActivityBarrier> barrier_;
    std::optional<studio_core::Studio> studio_;
    std::shared_ptr<activity::NativeUpdateHost> update_host_;
    std::shared_ptr<deep_links::InboxState> link_inbox_;
};

class App : public activity::Windows {
public:
    State& state() { return state_; }

    // Asks the event loop to end; the process exits with `code` once the exit events ran.
    virtual void exit(int code) = 0;
    // Runs the work on the main thread (at once when called there).
    virtual void run_on_main(std::function<void()> work) = 0;
    // Runs blocking work on the blocking pool.
    virtual void spawn_blocking(std::function<void()> work) = 0;

    // Main thread only.
    [[nodiscard]] virtual Result<void> create_window(const config::WindowConfig& window,
                                                     WindowHooks hooks) = 0;
    // Main thread only.
    [[nodiscard]] virtual Result<void> set_zoom(std::string_view label, double factor) = 0;
    // Un-minimises, shows and focuses the window; nothing when it does not exist.
    virtual void present(std::string_view label) = 0;
    // Sends the event with its payload to the listeners of the window's page.
    virtual void emit(std::string_view label, std::string_view event, const Json& payload) = 0;

    // The deep-link service; an application without one was started with no links and never
    // delivers any. The links the application was started with:
    [[nodiscard]] virtual Result<std::vector<std::string>> startup_links() {
        return std::vector<std::string>{};
    }
    // Links that arrive while the application runs reach `listener` as a JSON array of URL
    // texts, on the main thread. A later listener replaces an earlier one.
    virtual void on_deep_links(std::function<void(const Json& urls)> listener) { (void)listener; }
    // The toolkit window holding the labelled web view, for native views drawn over the page.
    // The base answers that the window has none.
    [[nodiscard]] virtual Result<GtkWindow*> native_window(std::string_view label);
    // Runs a script in the window's page; nothing when the window does not exist, and a
    // failing script is ignored. The base does nothing.
    virtual void evaluate(std::string_view label, std::string script);
    // Whether the window holding the labelled web view has keyboard focus; an error when the
    // question cannot be answered (the base cannot).
    [[nodiscard]] virtual Result<bool> has_focus(std::string_view label);

private:
    State state_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace kiv_studio::framework
