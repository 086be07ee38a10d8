/*
 * Answers a page's request with a permission word and posts a desktop notification when the user
 * is looking elsewhere. studio_notification checks the argument, caller and focus, then hands the
 * task to the blocking pool, where native::run takes a NotificationCenter through its steps. The
 * centre answers by callback, and Channel turns each callback into a wait with a time limit.
 * DesktopCenter makes its libnotify calls on detached threads that share one mutex.
 */
#include "desktop-app/notifications.hpp"

#include "desktop-app/config.hpp"
#include "studio-core/files.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kiv_studio::notifications {

namespace {

using studio_core::fail;

// Names match exactly, so "Status" is refused. A new row also needs its name in read_input's
// unknown-variant text and a decision in run on whether it posts.
constexpr std::pair<std::string_view, Action> ACTIONS[] = {
    {"status", Action::status},
    {"request", Action::request},
    {"complete", Action::complete},
    {"suggestion", Action::suggestion},
};

// A one-value channel: the first value sent is kept, and a value sent after the receiver gave
// up is dropped without effect.
template <class T>
class Channel {
public:
    // The returned function owns a share of the state, not the Channel, so it may be called after
    // receive has timed out and the Channel is gone.
    std::function<void(T)> sender() {
        return [state = state_](T value) {
            std::lock_guard lock(state->mutex);
            if (state->value) return;
            state->value = std::move(value);
            state->ready.notify_all();
        };
    }

    // The predicate makes a value sent before the wait return at once and sends a spurious wake-up
    // back to waiting. Nothing is returned once the time is up.
    std::optional<T> receive(std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, wait, [this] { return state_->value.has_value(); });
        return state_->value;
    }

private:
    struct State {
        std::mutex mutex;  // guards value
        std::condition_variable ready;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// libnotify, which is not safe to call from several threads at once; each call runs on a
// thread of its own, the way a system centre runs its completions.
class DesktopCenter final : public NotificationCenter {
public:
    void settings(std::function<void(Permission)> done) override {
        detach([done = std::move(done)] { done(server_answers() ? Permission::allowed : Permission::unavailable); },
               [done] { done(Permission::unavailable); });
    }

    // Nobody is asked on the desktop: a server that answers counts as consent.
    void request_authorization(std::function<void(Permission)> done) override { settings(std::move(done)); }

    void add(Notification notification, std::function<void(bool)> done) override {
        detach([done, notification = std::move(notification)] { done(show(notification)); },
               [done] { done(false); });
    }

private:
    static std::mutex& library() {
        static std::mutex mutex;  // guards every libnotify call
        return mutex;
    }

    // The caller must hold library(). A failed notify_init is not remembered, so the next call
    // tries again.
    static bool initialised() {
        if (notify_is_initted()) return true;
        return notify_init(std::string(config::PRODUCT_NAME).c_str());
    }

    static bool server_answers() {
        std::lock_guard lock(library());
        if (!initialised()) return false;
        // The caller owns the strings libnotify returns. They start as null because g_free ignores
        // null, which covers a query that fails and sets nothing.
        char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
        bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
        g_free(name);
        g_free(vendor);
        g_free(version);
        g_free(spec);
        return answered;
    }

    static bool show(const Notification& n) {
        std::lock_guard lock(library());
        if (!initialised()) return false;
        NotifyNotification* shown = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
        // The hint takes over the floating reference of the new GVariant, so there is no release
        // for it here.
        notify_notification_set_hint(shown, std::string(IDENTIFIER_HINT).c_str(),
                                     g_variant_new_string(n.identifier.c_str()));
        GError* error = nullptr;
        bool posted = notify_notification_show(shown, &error);
        if (error) g_error_free(error);
        g_object_unref(shown);
        return posted;
    }

    // failed reports both ways this can go wrong: on the caller's thread when no thread can be
    // started, on the new thread when work throws. Without the inner catch, an exception leaving
    // the thread function would end the process.
    template <class Work, class Failed>
    static void detach(Work work, Failed failed) {
        try {
            std::thread([work = std::move(work), failed]() mutable {
                try {
                    work();
                } catch (...) {
                    failed();
                }
            }).detach();
        } catch (const std::system_error&) {
            failed();
        }
    }
};

}  // namespace

std::string_view word(Permission permission) {
    switch (permission) {
        case Permission::undetermined: return "undetermined";
        case Permission::denied: return "denied";
        case Permission::allowed: return "allowed";
        case Permission::unavailable: return "unavailable";
    }
    return "unavailable";
}

// A missing language or a regional tag such as "ar-EG" gives English. run calls this only for
// complete and suggestion.
std::string_view body_text(Action action, const std::optional<std::string>& language) {
    bool arabic = language && *language == "ar";
    if (action == Action::suggestion) return arabic ? SUGGESTION_AR : SUGGESTION_EN;
    return arabic ? COMPLETE_AR : COMPLETE_EN;
}

// The first failed check decides the message: {"lang":"ar"} reports the unknown field, not the
// missing action.
Result<Input> read_input(const Json& value) {
    auto refuse = [](std::string detail) {
        return fail(framework::invalid_args(COMMAND, "input", detail));
    };
    if (!value.is_object()) return refuse("invalid type: expected struct Input");
    for (const auto& [key, member] : value.items()) {
        if (key != "action" && key != "language") {
            return refuse("unknown field `" + key + "`, expected `action` or `language`");
        }
    }
    Input input;
    const Json* action = studio_core::member(value, "action");
    if (!action) return refuse("missing field `action`");
    if (!action->is_string()) return refuse("invalid type: expected enum Action");
    const auto& name = action->get_ref<const std::string&>();
    auto known = std::find_if(std::begin(ACTIONS), std::end(ACTIONS),
                              [&](const auto& entry) { return entry.first == name; });
    if (known == std::end(ACTIONS)) {
        return refuse("unknown variant `" + name +
                      "`, expected one of `status`, `request`, `complete`, `suggestion`");
    }
    input.action = known->second;
    if (const Json* language = studio_core::member(value, "language"); language && !language->is_null()) {
        if (!language->is_string()) return refuse("invalid type: expected a string or null for `language`");
        input.language = language->get<std::string>();
    }
    return input;
}

std::shared_ptr<NotificationCenter> desktop_center() {
    static const std::shared_ptr<NotificationCenter> center = std::make_shared<DesktopCenter>();
    return center;
}

void studio_notification(framework::App& app, framework::Call& call,
                         std::shared_ptr<NotificationCenter> center, Waits waits) {
    auto answer_now = [&](Result<Json> result) { call.reply->answer(std::move(result)); };
    auto value = framework::argument(call, "input");
    if (!value) return answer_now(std::move(value).take_error());
    auto input = read_input(*value);
    if (!input) return answer_now(std::move(input).take_error());
    if (call.webview != config::MAIN_LABEL) return answer_now(fail(std::string(ONLY_WORKSPACE)));
    // A window whose focus cannot be read counts as looked at: nothing is posted over it.
    auto focus = app.has_focus(call.webview);
    // Read once and carried into the task, so a focus change while run waits does not alter
    // whether it posts.
    bool focused = !focus || *focus;

    // Answers "unavailable" for a task that is dropped or ends abnormally; a task that ran
    // has answered first, and a reply answers once.
    struct LostGuard {
        std::shared_ptr<framework::Reply> reply;
        ~LostGuard() {
            if (reply) reply->answer(fail(std::string(SERVICE_UNAVAILABLE)));
        }
    };
    // This function and the task share the guard, and the last one to let go runs its destructor.
    // That happens even if the pool discards the task unrun, so the page still gets an answer.
    auto guard = std::make_shared<LostGuard>();
    guard->reply = call.reply;
    app.spawn_blocking([guard, center = std::move(center), input = std::move(*input), focused, waits] {
        try {
            auto word = native::run(*center, input, focused, waits);
            if (!word) return guard->reply->answer(std::move(word).take_error());
            guard->reply->answer(Json(std::move(*word)));
        } catch (...) {
            guard->reply->answer(fail(std::string(SERVICE_UNAVAILABLE)));
        }
    });
}

namespace native {

// After a timeout, a late answer goes into state that the sender keeps alive, and nobody reads it.
Result<Permission> permission(NotificationCenter& center, std::chrono::milliseconds wait) {
    Channel<Permission> channel;
    center.settings(channel.sender());
    auto state = channel.receive(wait);
    if (!state) return fail(std::string(SETTINGS_UNREADABLE));
    return *state;
}

// With the default waits this can block for about 8 + 120 + 8 = 136 seconds, one limit per step.
Result<std::string> run(NotificationCenter& center, const Input& input, bool focused, const Waits& waits) {
    Permission state = TRY(permission(center, waits.settings));
    if (input.action == Action::status) return std::string(word(state));
    // request, complete and suggestion all ask here, even with the window focused. DesktopCenter
    // reports only allowed or unavailable, so it does not reach this branch.
    if (state == Permission::undetermined) {
        Channel<Permission> channel;
        center.request_authorization(channel.sender());
        auto answer = channel.receive(waits.permission);
        if (!answer) return fail(std::string(PERMISSION_PENDING));
        state = *answer;
    }
    bool posts = input.action == Action::complete || input.action == Action::suggestion;
    // Not posting is no error: complete with permission allowed but the window focused answers
    // "allowed" and shows nothing.
    if (state != Permission::allowed || focused || !posts) return std::string(word(state));

    Notification notification{studio_core::files::id(), std::string(TITLE),
                              std::string(body_text(input.action, input.language))};
    Channel<bool> channel;
    center.add(std::move(notification), channel.sender());
    auto delivered = channel.receive(waits.delivery);
    // Silence until the limit and an explicit false give the same error.
    if (!delivered || !*delivered) return fail(std::string(DELIVERY_FAILED));
    return std::string(word(Permission::allowed));
}

}  // namespace native

}  // namespace kiv_studio::notifications
