// A headless framework App for tests: the main thread is whoever calls, blocking work runs on
// a real pool, and windows, zoom, presenting and events are recorded; the deep-link service
// hands out `startup` and delivers what the test passes to `deliver_links`.
#pragma once

#include "desktop-app/framework.hpp"
#include "desktop-app/thread_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class HeadlessApp final : public kiv_studio::framework::App {
public:
    void exit(int code) override {
        std::lock_guard lock(mutex);
        exits.push_back(code);
        changed.notify_all();
    }
    void run_on_main(std::function<void()> work) override { work(); }
    void spawn_blocking(std::function<void()> work) override { pool.spawn(std::move(work)); }

    studio_core::Result<void> create_window(const kiv_studio::config::WindowConfig& window,
                                            kiv_studio::framework::WindowHooks hooks) override {
        std::lock_guard lock(mutex);
        windows.emplace_back(window, std::move(hooks));
        return studio_core::ok();
    }
    studio_core::Result<void> set_zoom(std::string_view label, double factor) override {
        std::lock_guard lock(mutex);
        if (!zoom_error.empty()) return studio_core::fail(zoom_error);
        zooms.emplace_back(std::string(label), factor);
        return studio_core::ok();
    }
    void present(std::string_view label) override {
        std::lock_guard lock(mutex);
        presented.emplace_back(label);
    }
    void emit(std::string_view label, std::string_view event, const studio_core::Json& payload) override {
        std::lock_guard lock(mutex);
        events.push_back({std::string(label), std::string(event), payload});
    }
    kiv_studio::activity::Visibility visibility(std::string_view) override {
        return kiv_studio::activity::Visibility::absent;
    }
    studio_core::Result<std::vector<std::string>> startup_links() override {
        std::lock_guard lock(mutex);
        return startup;
    }
    void on_deep_links(std::function<void(const studio_core::Json&)> listener) override {
        std::lock_guard lock(mutex);
        link_listener = std::move(listener);
    }
    // Delivers a notification of the deep-link service as the framework would.
    void deliver_links(const studio_core::Json& payload) {
        std::function<void(const studio_core::Json&)> listener;
        {
            std::lock_guard lock(mutex);
            listener = link_listener;
        }
        if (listener) listener(payload);
    }
    // No toolkit: a window without a native handle (null), drawn into by test doubles only.
    studio_core::Result<GtkWindow*> native_window(std::string_view) override {
        return static_cast<GtkWindow*>(nullptr);
    }
    void evaluate(std::string_view label, std::string script) override {
        std::lock_guard lock(mutex);
        scripts.emplace_back(std::string(label), std::move(script));
    }
    studio_core::Result<bool> has_focus(std::string_view label) override {
        std::lock_guard lock(mutex);
        if (!focused) return studio_core::fail(kiv_studio::framework::focus_unknown(label));
        return *focused;
    }

    // Waits (without end in practice: a test time-out catches a hang) for the first exit.
    int wait_exit() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !exits.empty(); });
        return exits.front();
    }

    struct Event {
        std::string label, event;
        studio_core::Json payload;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> exits;
    std::vector<std::pair<kiv_studio::config::WindowConfig, kiv_studio::framework::WindowHooks>> windows;
    std::vector<std::pair<std::string, double>> zooms;
    std::vector<std::string> presented;
    std::vector<Event> events;
    std::string zoom_error;
    studio_core::Result<std::vector<std::string>> startup = std::vector<std::string>{};
    std::function<void(const studio_core::Json&)> link_listener;
    std::vector<std::pair<std::string, std::string>> scripts;
    std::optional<bool> focused = false;  // nothing: the focus cannot be read
    kiv_studio::ThreadPool pool;
};

// A call whose answer the test can wait for.
struct PendingCall {
    kiv_studio::framework::Call call;
    std::shared_ptr<std::promise<studio_core::Result<studio_core::Json>>> answer =
        std::make_shared<std::promise<studio_core::Result<studio_core::Json>>>();
    std::future<studio_core::Result<studio_core::Json>> future = answer->get_future();

    PendingCall(std::string name, studio_core::Json payload, std::string webview = "main") {
        call.name = std::move(name);
        call.payload.value = std::move(payload);
        call.webview = std::move(webview);
        call.reply = std::make_shared<kiv_studio::framework::Reply>(
            [answer = answer](studio_core::Result<studio_core::Json> result) {
                answer->set_value(std::move(result));
            });
    }

    bool answered() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    studio_core::Result<studio_core::Json> get() { return future.get(); }
};

}  // namespace test_support
