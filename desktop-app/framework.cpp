/*
 * Implements the toolkit-independent half of the framework layer: replies that answer once,
 * argument lookup with the page's error texts, base answers for window services, and a locked
 * store of shared objects. A handler reads its arguments out of a call and finishes by answering
 * the call's reply. The reply's destructor and its answer method compete for one flag, and
 * whichever flips it first reaches the sink. The store's getters return copies, so the lock is
 * held only for the copy.
 */
#include "desktop-app/framework.hpp"

namespace kiv_studio::framework {

// Runs on whichever thread drops the last reference, so a sink has to accept a call from a worker
// thread as well as from the main one.
Reply::~Reply() {
    if (!answered_.exchange(true) && sink_) {
        try {
            sink_(studio_core::fail(std::string(TASK_INTERRUPTED)));
        } catch (...) {
            // A destructor must not throw; the page's call is then left to its own time-out.
        }
    }
}

void Reply::answer(Result<Json> result) {
    // The exchange lets one of two racing threads through; a separate load and store could let
    // both reach the sink.
    if (answered_.exchange(true)) return;
    if (sink_) sink_(std::move(result));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

// For command `save` without key `id` the error reads: invalid args `id` for command `save`:
// command save missing required key id.
Result<Json> argument(const Call& call, std::string_view key) {
    std::string detail = "command ";
    detail.append(call.name);
    if (call.payload.kind == Payload::Kind::bytes) {
        detail.append(" expected a value for key ").append(key).append(
            " but the IPC call used a bytes payload");
        return studio_core::fail(invalid_args(call.name, key, detail));
    }
    const Json* value = studio_core::member(call.payload.value, key);
    if (!value) {
        detail.append(" missing required key ").append(key);
        return studio_core::fail(invalid_args(call.name, key, detail));
    }
    return *value;
}

std::string no_native_window(std::string_view label) {
    std::string text = "The window ";
    text.append(label).append(" has no native window");
    return text;
}

Result<GtkWindow*> App::native_window(std::string_view label) {
    return studio_core::fail(no_native_window(label));
}

void App::evaluate(std::string_view, std::string) {}

std::string focus_unknown(std::string_view label) {
    std::string text = "The focus of the window ";
    text.append(label).append(" cannot be read");
    return text;
}

Result<bool> App::has_focus(std::string_view label) { return studio_core::fail(focus_unknown(label)); }

void State::set_barrier(std::shared_ptr<activity_barrier::ActivityBarrier> barrier) {
    std::lock_guard lock(mutex_);
    barrier_ = std::move(barrier);
}

void State::set_studio(studio_core::Studio studio) {
    std::lock_guard lock(mutex_);
    studio_ = std::move(studio);
}

void State::set_update_host(std::shared_ptr<activity::NativeUpdateHost> host) {
    std::lock_guard lock(mutex_);
    update_host_ = std::move(host);
}

std::shared_ptr<activity_barrier::ActivityBarrier> State::barrier() const {
    std::lock_guard lock(mutex_);
    return barrier_;
}

std::optional<studio_core::Studio> State::studio() const {
    std::lock_guard lock(mutex_);
    return studio_;
}

std::shared_ptr<activity::NativeUpdateHost> State::update_host() const {
    std::lock_guard lock(mutex_);
    return update_host_;
}

void State::set_link_inbox(std::shared_ptr<deep_links::InboxState> inbox) {
    std::lock_guard lock(mutex_);
    link_inbox_ = std::move(inbox);
}

std::shared_ptr<deep_links::InboxState> State::link_inbox() const {
    std::lock_guard lock(mutex_);
    return link_inbox_;
}

}  // namespace kiv_studio::framework
