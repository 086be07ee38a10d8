// Notice cards and system notifications end to end: the framework over GTK runs in a child of
// the test on a display and bus of the test's own, its page calls the commands through the real
// bridge, and the child reads the widget tree of the main window, presses card buttons and moves
// the keyboard focus. The notifications go to a fake notification server on the same bus.
#include "app/desktop_session.hpp"
#include "desktop-app/config.hpp"
#include "desktop-app/feedback.hpp"
#include "desktop-app/gtk_app.hpp"
#include "desktop-app/notifications.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>


using studio_core::Json;
using test_support::Desktop;
using test_support::in_app_child;
using test_support::LIMIT;
using test_support::Lines;
using test_support::Session;
namespace view = kiv_studio::feedback_view;
namespace notifications = kiv_studio::notifications;

namespace {

// The page side: every command answer and every press event is reported back.
constexpr std::string_view PAGE = R"JS(
  const report = (o) => window.webkit.messageHandlers.kivTest.postMessage(JSON.stringify(o));
  window.addEventListener("kiv:feedback-action", (e) => report({ event: e.detail }));
  window.kivCall = async (name, input) => {
    try { report({ answer: await window.__KIV__.invoke(name, { input }) }); }
    catch (error) { report({ error: String(error) }); }
  };
  report({ ready: true });
)JS";

void collect(GtkWidget* widget, std::string_view name, std::vector<GtkWidget*>& found) {
    if (gtk_widget_get_name(widget) == name) found.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        struct Search {
            std::string_view name;
            std::vector<GtkWidget*>* found;
        } search{name, &found};
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                auto* s = static_cast<Search*>(data);
                collect(child, s->name, *s->found);
            },
            &search);
    }
}

std::vector<GtkWidget*> named(GtkWidget* root, std::string_view name) {
    std::vector<GtkWidget*> found;
    collect(root, name, found);
    return found;
}

std::string label_of(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    GtkWidget* child = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

int x_in(GtkWidget* widget, GtkWidget* root) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, root, 0, 0, &x, &y);
    return x;
}

// Where the column sits in the overlay: the gaps to each edge.
Json placement(GtkWidget* column, GtkWidget* overlay) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(column, overlay, 0, 0, &x, &y);
    int width = gtk_widget_get_allocated_width(overlay), height = gtk_widget_get_allocated_height(overlay);
    return Json{{"left", x},
                {"right", width - x - gtk_widget_get_allocated_width(column)},
                {"bottom", height - y - gtk_widget_get_allocated_height(column)},
                {"cardWidth", gtk_widget_get_allocated_width(named(column, view::CARD_NAME).front())}};
}

// A one-pixel PNG.
const std::string ICON = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

TEST(NoticeCards, DrawnOverTheMainWindowInTheTrailingCornerAndPressesReachThePage) {
    START_DESKTOP(desktop);
    auto result = in_app_child(desktop, PAGE, [](Session& s) {
        // A new application process as far as the cards go: the test process's own earlier
        // hand-overs must not have claimed the press path.
        kiv_studio::feedback::native::APP = nullptr;
        Json out;
        GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(s.main));
        out["overlay"] = GTK_IS_OVERLAY(overlay) != 0;
        auto shown = [&](GtkWidget* before) {
            GtkWidget* column = nullptr;
            s.spin_until([&] {
                auto columns = named(overlay, view::COLUMN_NAME);
                column = columns.size() == 1 && columns[0] != before ? columns[0] : nullptr;
                return column && gtk_widget_get_mapped(column) && gtk_widget_get_allocated_width(column) > 1;
            });
            return column;
        };

        Json first = {{"revision", 7}, {"rtl", false}, {"dark", false},
                      {"cards", {{{"text", "unused"}, {"actions", {"Open", "Undo"}}, {"title", "Saved"},
                                  {"body", "Your theme was saved."}, {"close", true}, {"icon", ICON}},
                                 {{"text", "Second"}, {"actions", {"Later"}}}}}};
        out["first"] = s.call("studio_feedback", first);
        GtkWidget* column = shown(nullptr);
        if (!column) return out;
        out["ltr"] = placement(column, overlay);
        out["cards"] = named(column, view::CARD_NAME).size();
        Json buttons = Json::array();
        for (GtkWidget* button : named(column, view::BUTTON_NAME)) buttons.push_back(label_of(button));
        out["buttons"] = buttons;
        auto closes = named(column, view::CLOSE_NAME);
        out["close"] = closes.size() == 1 ? label_of(closes[0]) : "";
        auto titles = named(column, view::TITLE_NAME);
        auto bodies = named(column, view::BODY_NAME);
        auto icons = named(column, view::ICON_NAME);
        out["title"] = titles.size() == 1 ? label_of(titles[0]) : "";
        Json texts = Json::array();
        for (GtkWidget* body : bodies) texts.push_back(label_of(body));
        out["bodies"] = texts;
        if (icons.size() == 1 && titles.size() == 1 && closes.size() == 1) {
            out["iconBeforeTitle"] = x_in(icons[0], overlay) < x_in(titles[0], overlay);
            out["closeAfterTitle"] = x_in(closes[0], overlay) > x_in(titles[0], overlay);
        }

        // Presses: the second button of the first card, its close button, the second card's button.
        auto buttons_now = named(column, view::BUTTON_NAME);
        Json events = Json::array();
        for (GtkWidget* button : {buttons_now[1], closes[0], buttons_now[2]}) {
            std::size_t seen = s.reports.size();
            gtk_button_clicked(GTK_BUTTON(button));
            events.push_back(s.event_after(seen));
        }
        out["events"] = events;
        out["stillShown"] = named(overlay, view::COLUMN_NAME).size();

        Json second = {{"revision", 8}, {"rtl", true}, {"dark", true},
                       {"cards", {{{"text", "نص"}, {"actions", {"حسنا"}}, {"title", "عنوان"}, {"close", true},
                                   {"icon", ICON}}}}};
        out["second"] = s.call("studio_feedback", second);
        GtkWidget* replaced = shown(column);
        if (!replaced) return out;
        out["rtl"] = placement(replaced, overlay);
        out["rtlCards"] = named(overlay, view::CARD_NAME).size();
        auto rtl_icon = named(replaced, view::ICON_NAME), rtl_title = named(replaced, view::TITLE_NAME),
             rtl_close = named(replaced, view::CLOSE_NAME);
        if (rtl_icon.size() == 1 && rtl_title.size() == 1 && rtl_close.size() == 1) {
            out["iconAfterTitle"] = x_in(rtl_icon[0], overlay) > x_in(rtl_title[0], overlay);
            out["closeBeforeTitle"] = x_in(rtl_close[0], overlay) < x_in(rtl_title[0], overlay);
        }

        out["refused"] = s.call("studio_feedback", Json{{"revision", 9}, {"rtl", false}, {"dark", false},
                                                        {"cards", {{{"text", "x"}, {"actions", Json::array()},
                                                                    {"severity", "loud"}}}}});
        out["keptAfterRefusal"] = named(overlay, view::COLUMN_NAME).size();
        out["cleared"] = s.call("studio_feedback",
                                Json{{"revision", 10}, {"rtl", false}, {"dark", false}, {"cards", Json::array()}});
        out["clearedAll"] = s.spin_until([&] { return named(overlay, view::COLUMN_NAME).empty(); });
        return out;
    });
    ASSERT_TRUE(result) << "the child failed";
    const Json& r = *result;
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["overlay"], true);
    EXPECT_EQ(r["first"], true);
    EXPECT_EQ(r["ltr"]["right"], 16);
    EXPECT_EQ(r["ltr"]["bottom"], 24);
    EXPECT_EQ(r["ltr"]["cardWidth"], 400);
    EXPECT_EQ(r["cards"], 2);
    EXPECT_EQ(r["buttons"], Json::array({"Open", "Undo", "Later"}));
    EXPECT_EQ(r["close"], "✕");
    EXPECT_EQ(r["title"], "Saved");
    // The first card shows its body (not its text), the second its text in the title's place.
    EXPECT_EQ(r["bodies"], Json::array({"Your theme was saved.", "Second"}));
    EXPECT_EQ(r["iconBeforeTitle"], true);
    EXPECT_EQ(r["closeAfterTitle"], true);
    EXPECT_EQ(r["events"], Json::array({Json::array({7, 0, 1}), Json::array({7, 0, 2}), Json::array({7, 1, 0})}));
    EXPECT_EQ(r["stillShown"], 1) << "a press changes nothing on screen by itself";

    EXPECT_EQ(r["second"], true);
    EXPECT_EQ(r["rtl"]["left"], 16);
    EXPECT_EQ(r["rtl"]["bottom"], 24);
    EXPECT_EQ(r["rtlCards"], 1) << "a new request replaces every card shown";
    EXPECT_EQ(r["iconAfterTitle"], true);
    EXPECT_EQ(r["closeBeforeTitle"], true);

    EXPECT_EQ(r["refused"], (Json{{"error", "Invalid feedback card"}}));
    EXPECT_EQ(r["keptAfterRefusal"], 1);
    EXPECT_EQ(r["cleared"], true);
    EXPECT_EQ(r["clearedAll"], true);
}

namespace {

// The notification calls of one child: focused, then with the focus moved to another window.
Json notify_steps(Session& s) {
    Json out;
    gtk_window_present(s.main);
    out["focused"] = s.spin_until([&] { return gtk_window_is_active(s.main) != 0; });
    out["whileFocused"] = s.call("studio_notification", Json{{"action", "complete"}});
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    out["unfocused"] = s.spin_until([&] { return !gtk_window_is_active(s.main); });
    out["complete"] = s.call("studio_notification", Json{{"action", "complete"}, {"language", "ar"}});
    out["suggestion"] = s.call("studio_notification", Json{{"action", "suggestion"}, {"language", "AR"}});
    out["status"] = s.call("studio_notification", Json{{"action", "status"}});
    out["request"] = s.call("studio_notification", Json{{"action", "request"}});
    out["refused"] = s.call("studio_notification", Json{{"action", "Status"}});
    return out;
}

}  // namespace

TEST(SystemNotifications, PostedToTheDesktopServerOnlyWhileTheMainWindowIsNotFocused) {
    START_DESKTOP(desktop);
    studio_core::process::Spawn spawn;
    spawn.program = test_support::binary_dir() / "tests" / "fake_notification_server";
    spawn.env = test_support::base_env();
    spawn.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address());
    spawn.pipe_stdin = spawn.pipe_stderr = false;
    auto server = std::move(studio_core::process::Child::spawn(spawn)).value();
    Lines shown(server->take_stdout());
    auto ready = shown.next(std::chrono::steady_clock::now() + LIMIT);
    ASSERT_EQ(ready, "ready");

    auto result = in_app_child(desktop, PAGE, notify_steps);
    std::vector<Json> notes;
    for (int i = 0; i < 2 && result; ++i) {
        if (auto line = shown.next(std::chrono::steady_clock::now() + LIMIT)) notes.push_back(*studio_core::parse_json(*line));
    }
    server->kill_tree();
    server->reap();
    ASSERT_TRUE(result) << "the child failed";
    const Json& r = *result;
    SCOPED_TRACE(r.dump());
    ASSERT_EQ(r["focused"], true);
    ASSERT_EQ(r["unfocused"], true);
    EXPECT_EQ(r["whileFocused"], "allowed");
    EXPECT_EQ(r["complete"], "allowed");
    EXPECT_EQ(r["suggestion"], "allowed");
    EXPECT_EQ(r["status"], "allowed");
    EXPECT_EQ(r["request"], "allowed");
    EXPECT_EQ(r["refused"]["error"],
              "invalid args `input` for command `studio_notification`: unknown variant `Status`, expected "
              "one of `status`, `request`, `complete`, `suggestion`");

    // Two notifications, in order: nothing was posted while the window had the focus.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["summary"], notifications::TITLE);
    EXPECT_EQ(notes[0]["body"], notifications::COMPLETE_AR);
    EXPECT_EQ(notes[1]["body"], notifications::SUGGESTION_EN);
    for (const Json& note : notes) {
        EXPECT_EQ(note["app"], "Velmora");
        EXPECT_EQ(note["replaces"], 0);
        EXPECT_EQ(note["actions"], 0);
        EXPECT_EQ(note["hints"][std::string(notifications::IDENTIFIER_HINT)].get<std::string>().size(), 36u);
    }
    EXPECT_NE(notes[0]["hints"], notes[1]["hints"]) << "each notification has its own identifier";
    EXPECT_NE(notes[0]["id"], notes[1]["id"]);
}

TEST(SystemNotifications, WithoutANotificationServerTheStateIsUnavailable) {
    START_DESKTOP(desktop);
    auto result = in_app_child(desktop, PAGE, [](Session& s) {
        return Json{{"status", s.call("studio_notification", Json{{"action", "status"}})},
                    {"complete", s.call("studio_notification", Json{{"action", "complete"}})}};
    });
    ASSERT_TRUE(result) << "the child failed";
    EXPECT_EQ(*result, (Json{{"status", "unavailable"}, {"complete", "unavailable"}}));
}
