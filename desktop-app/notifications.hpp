// System notifications for the merchant who is not looking at the studio: the command
// "studio_notification", which always answers the permission state as one word, and the steps
// that read and ask for the permission and post one notification through a notification
// centre. The centre is an interface of ours (the desktop's notification server through
// libnotify, a fake in tests). Everything here is safe from any thread; `native::run` blocks
// its caller while it waits for the centre.
#pragma once

#include "desktop-app/framework.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_studio::notifications {

using framework::Json;
using framework::Result;

inline constexpr std::string_view COMMAND = "studio_notification";
inline constexpr std::string_view ONLY_WORKSPACE = "Only the workspace can show notifications";
inline constexpr std::string_view SERVICE_UNAVAILABLE = "Notification service unavailable";
inline constexpr std::string_view SETTINGS_UNREADABLE = "Cannot read notification settings";
inline constexpr std::string_view PERMISSION_PENDING = "Notification permission pending";
inline constexpr std::string_view DELIVERY_FAILED = "System notification delivery failed";

inline constexpr std::string_view TITLE = "Velmora";
inline constexpr std::string_view COMPLETE_AR = "اكتملت خطوة العمل.";
inline constexpr std::string_view COMPLETE_EN = "A step has finished.";
inline constexpr std::string_view SUGGESTION_AR = "وصلك اقتراح جديد.";
inline constexpr std::string_view SUGGESTION_EN = "A new suggestion is ready.";
// A vendor hint carrying our identifier of the notification.
inline constexpr std::string_view IDENTIFIER_HINT = "x-velmora-identifier";

enum class Action { status, request, complete, suggestion };

struct Input {
    Action action = Action::status;
    std::optional<std::string> language;
};

// The argument "input"; anything that does not match gives the framework's argument error.
[[nodiscard]] Result<Input> read_input(const Json& value);

enum class Permission { undetermined, denied, allowed, unavailable };
std::string_view word(Permission permission);

// One notification: delivered at once, with no sound, badge, thread, category or actions.
struct Notification {
    std::string identifier;  // a new random UUID for each
    std::string title;
    std::string body;
};
// The body for the action; Arabic only for the exact language "ar".
std::string_view body_text(Action action, const std::optional<std::string>& language);

// A notification centre. Each operation answers exactly once through its completion, from any
// thread and possibly late; the centre keeps no state of the caller's.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // The current permission state.
    virtual void settings(std::function<void(Permission)> done) = 0;
    // Asks the merchant (alerts only): allowed, denied, or unavailable after an error.
    virtual void request_authorization(std::function<void(Permission)> done) = 0;
    // Posts the notification; true when it was accepted.
    virtual void add(Notification notification, std::function<void(bool)> done) = 0;
};

// The desktop's notification server on the session bus, through libnotify. There is no
// permission prompt on the desktop: the state is "allowed" while a server answers and
// "unavailable" while none does.
std::shared_ptr<NotificationCenter> desktop_center();

// How long each step waits for the centre.
struct Waits {
    std::chrono::milliseconds settings{std::chrono::seconds(8)};
    std::chrono::milliseconds permission{std::chrono::seconds(120)};
    std::chrono::milliseconds delivery{std::chrono::seconds(8)};
};

// The command: caller check, focus, then `native::run` on the blocking pool; the reply gets
// the permission word or an error text.
void studio_notification(framework::App& app, framework::Call& call,
                         std::shared_ptr<NotificationCenter> center = desktop_center(),
                         Waits waits = {});

namespace native {

// The current permission state, or SETTINGS_UNREADABLE when the centre does not answer in time.
[[nodiscard]] Result<Permission> permission(NotificationCenter& center, std::chrono::milliseconds wait);

// Reads the state, asks for it once while undetermined, and posts for "complete" and
// "suggestion" when allowed and the window is not focused. Blocks while it waits.
[[nodiscard]] Result<std::string> run(NotificationCenter& center, const Input& input, bool focused,
                                      const Waits& waits = {});

}  // namespace native

}  // namespace kiv_studio::notifications
