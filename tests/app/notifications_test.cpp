#include "desktop-app/notifications.hpp"

#include "app/headless_app.hpp"

#include <gtest/gtest.h>

#include <set>

using studio_core::Json;
namespace notifications = kiv_studio::notifications;
using notifications::Action;
using notifications::Permission;
using test_support::HeadlessApp;
using test_support::PendingCall;

namespace {

// A centre whose state the test sets; it answers at once unless told to stay silent.
class FakeCenter final : public notifications::NotificationCenter {
public:
    Permission state = Permission::allowed;
    Permission prompt_answer = Permission::allowed;
    bool delivers = true;
    bool silent_settings = false, silent_prompt = false, silent_delivery = false;
    bool throws = false;

    int settings_read = 0, prompts = 0;
    std::vector<notifications::Notification> posted;

    void settings(std::function<void(Permission)> done) override {
        if (throws) throw std::runtime_error("centre broke");
        ++settings_read;
        if (!silent_settings) done(state);
    }
    void request_authorization(std::function<void(Permission)> done) override {
        ++prompts;
        if (!silent_prompt) done(prompt_answer);
    }
    void add(notifications::Notification n, std::function<void(bool)> done) override {
        posted.push_back(std::move(n));
        if (!silent_delivery) done(delivers);
    }
};

std::string outcome(const notifications::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error(); }

notifications::Input input(Action action, std::optional<std::string> language = std::nullopt) {
    return notifications::Input{action, std::move(language)};
}

// No waiting at all: a silent centre is seen at once as not answering.
constexpr notifications::Waits NO_WAIT{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                       std::chrono::milliseconds(0)};

}  // namespace

TEST(Notifications, RunByActionStateAndFocus) {
    struct Case {
        Action action;
        Permission state;
        bool focused;
        std::string expected;
        int prompts;
        bool posts;
    };
    const Case cases[] = {
        {Action::status, Permission::undetermined, false, "undetermined", 0, false},  // never prompts
        {Action::status, Permission::allowed, false, "allowed", 0, false},            // never posts
        {Action::status, Permission::denied, false, "denied", 0, false},
        {Action::request, Permission::undetermined, false, "allowed", 1, false},
        {Action::request, Permission::allowed, false, "allowed", 0, false},
        {Action::complete, Permission::allowed, true, "allowed", 0, false},  // looked at: nothing
        {Action::complete, Permission::allowed, false, "allowed", 0, true},
        {Action::complete, Permission::undetermined, false, "allowed", 1, true},
        {Action::suggestion, Permission::denied, false, "denied", 0, false},
        {Action::suggestion, Permission::unavailable, false, "unavailable", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        FakeCenter center;
        center.state = c.state;
        EXPECT_EQ(outcome(notifications::native::run(center, input(c.action), c.focused)), c.expected);
        EXPECT_EQ(center.prompts, c.prompts);
        EXPECT_EQ(center.posted.size(), c.posts ? 1u : 0u);
    }
}

TEST(Notifications, PromptAnswersReplaceTheState) {
    for (Permission answer : {Permission::denied, Permission::unavailable}) {
        FakeCenter center;
        center.state = Permission::undetermined;
        center.prompt_answer = answer;
        EXPECT_EQ(outcome(notifications::native::run(center, input(Action::complete), false)),
                  notifications::word(answer));
        EXPECT_TRUE(center.posted.empty());
    }
}

TEST(Notifications, PostedContentByActionAndLanguage) {
    struct Case {
        Action action;
        std::optional<std::string> language;
        std::string_view body;
    };
    const Case cases[] = {
        {Action::complete, "ar", notifications::COMPLETE_AR},
        {Action::complete, "AR", notifications::COMPLETE_EN},
        {Action::complete, std::nullopt, notifications::COMPLETE_EN},
        {Action::suggestion, "ar", notifications::SUGGESTION_AR},
        {Action::suggestion, "ar-SA", notifications::SUGGESTION_EN},
        {Action::suggestion, "en", notifications::SUGGESTION_EN},
    };
    FakeCenter center;
    for (const Case& c : cases) {
        ASSERT_EQ(outcome(notifications::native::run(center, input(c.action, c.language), false)), "allowed");
        EXPECT_EQ(center.posted.back().title, "Velmora");
        EXPECT_EQ(center.posted.back().body, c.body);
    }
    EXPECT_EQ(notifications::COMPLETE_AR, "اكتملت خطوة العمل.");
    EXPECT_EQ(notifications::SUGGESTION_AR, "وصلك اقتراح جديد.");
    // Every notification carries an identifier of its own, so none replaces another.
    std::set<std::string> ids;
    for (const auto& n : center.posted) {
        EXPECT_EQ(n.identifier.size(), 36u);
        EXPECT_EQ(n.identifier[14], '4');
        ids.insert(n.identifier);
    }
    EXPECT_EQ(ids.size(), center.posted.size());
}

TEST(Notifications, SilenceAndRefusalsOfTheCentre) {
    struct Case {
        const char* name;
        std::function<void(FakeCenter&)> set;
        Action action;
        std::string expected;
    };
    const Case cases[] = {
        {"settings", [](FakeCenter& c) { c.silent_settings = true; }, Action::status,
         "error: Cannot read notification settings"},
        {"prompt", [](FakeCenter& c) { c.state = Permission::undetermined; c.silent_prompt = true; },
         Action::request, "error: Notification permission pending"},
        {"delivery silent", [](FakeCenter& c) { c.silent_delivery = true; }, Action::complete,
         "error: System notification delivery failed"},
        {"delivery refused", [](FakeCenter& c) { c.delivers = false; }, Action::suggestion,
         "error: System notification delivery failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCenter center;
        c.set(center);
        EXPECT_EQ(outcome(notifications::native::run(center, input(c.action), false, NO_WAIT)), c.expected);
    }
}

TEST(Notifications, InputIsReadStrictly) {
    const std::string prefix = "invalid args `input` for command `studio_notification`: ";
    struct Case {
        Json value;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{{"action", "status"}}, ""},
        {{{"action", "complete"}, {"language", nullptr}}, ""},
        {{{"action", "suggestion"}, {"language", "ar"}}, ""},
        {{{"action", "status"}, {"extra", 1}}, "unknown field `extra`, expected `action` or `language`"},
        {{{"language", "ar"}}, "missing field `action`"},
        {{{"action", "Status"}},
         "unknown variant `Status`, expected one of `status`, `request`, `complete`, `suggestion`"},
        {{{"action", 1}}, "invalid type: expected enum Action"},
        {{{"action", "status"}, {"language", 5}}, "invalid type: expected a string or null for `language`"},
        {Json::array({"status"}), "invalid type: expected struct Input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto read = notifications::read_input(c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << read.error();
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), prefix + c.error);
        }
    }
    auto read = notifications::read_input(Json{{"action", "suggestion"}, {"language", "ar"}});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->action, Action::suggestion);
    EXPECT_EQ(read->language, "ar");
}

TEST(Notifications, CommandChecksTheCallerThenAsksTheFocus) {
    struct Case {
        const char* name;
        std::string webview;
        std::optional<bool> focused;  // nothing: the focus cannot be read
        std::string expected;
        std::size_t posted;
    };
    const Case cases[] = {
        {"other web view", "preview", false, "error: Only the workspace can show notifications", 0},
        {"not focused", "main", false, "allowed", 1},
        {"focused", "main", true, "allowed", 0},
        {"focus unknown", "main", std::nullopt, "allowed", 0},  // counted as looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessApp app;
        app.focused = c.focused;
        auto center = std::make_shared<FakeCenter>();
        PendingCall pending("studio_notification", Json{{"input", {{"action", "complete"}}}}, c.webview);
        notifications::studio_notification(app, pending.call, center);
        auto answer = pending.get();
        EXPECT_EQ(answer.ok() ? answer->get<std::string>() : "error: " + answer.error(), c.expected);
        EXPECT_EQ(center->posted.size(), c.posted);
        if (c.webview != "main") {
            EXPECT_EQ(center->settings_read, 0) << "nothing is asked of the centre";
        }
    }
}

TEST(Notifications, CommandAnswersUnavailableWhenItsTaskFails) {
    HeadlessApp app;
    auto center = std::make_shared<FakeCenter>();
    center->throws = true;
    PendingCall pending("studio_notification", Json{{"input", {{"action", "status"}}}});
    notifications::studio_notification(app, pending.call, center);
    auto answer = pending.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), notifications::SERVICE_UNAVAILABLE);

    PendingCall malformed("studio_notification", Json::object());
    notifications::studio_notification(app, malformed.call, center);
    EXPECT_EQ(malformed.get().error(),
              "invalid args `input` for command `studio_notification`: command studio_notification "
              "missing required key input");
}
