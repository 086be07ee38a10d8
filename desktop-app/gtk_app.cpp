/*
 * Runs the application on GTK and WebKitGTK: it opens windows with web views, serves their pages
 * through a custom URI scheme and carries messages between page and native code. A page's call
 * arrives as a script message, is checked for page and token, and goes to the command dispatcher;
 * its answer returns to the page on the main thread. Widgets and the window table belong to that
 * thread, so methods callable from elsewhere queue work there or wait for it. The first launch
 * runs the set-up hook once, and later launches are handed to the running instance with their
 * links.
 */
#include "desktop-app/gtk_app.hpp"

#include "desktop-app/bridge.hpp"
#include "desktop-app/commands.hpp"
#include "desktop-app/deep_links.hpp"
#include "desktop-app/setup.hpp"
#include "desktop-app/thread_pool.hpp"
#include "desktop-app/ui_assets.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace kiv_studio::gtk {

namespace {

using framework::Json;
using framework::Result;
using studio_core::fail;

constexpr std::string_view NOT_FOUND_BODY = "Not found";

class GtkApp;

// One window and its web view. Signal handlers receive the address of this object as their data,
// so it must neither move nor be freed while signals can still arrive. The widget pointers are
// borrowed: GTK owns the widgets, and neither pointer may be used once `destroyed` is set.
struct View {
    GtkApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    framework::WindowHooks hooks;
    bool destroyed = false;  // kept after destruction: late signals may still name it
};

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Error";
    }
}

void finish(WebKitURISchemeRequest* request, const framework::Response& answer) {
    // g_bytes_new copies the body, so `answer` may go away while WebKit is still reading the
    // stream. Each later object holds its own reference to the one before, which is why all three
    // can be released at the end.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          std::string(reason(answer.status)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            // WebKit takes the bare type here, while the full value stays in the headers:
            // "text/html; charset=utf-8" gives "text/html". Without a semicolon find returns npos
            // and substr keeps the whole text.
            std::string type = value.substr(0, value.find(';'));
            webkit_uri_scheme_response_set_content_type(response, type.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

framework::Response asset_response(std::string_view path) {
    framework::Response answer;
    auto asset = ui_assets::served(path);
    if (!asset) {
        answer.status = 404;
        answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        answer.body = std::string(NOT_FOUND_BODY);
        return answer;
    }
    std::string_view type = ui_assets::mime_type(path);
    answer.headers = {{"Content-Type", std::string(type)}, {"X-Content-Type-Options", "nosniff"}};
    // Compares just the nine characters of "text/html", so a type followed by a charset still
    // counts. The policy applies to documents, so other assets go without it.
    if (type.substr(0, 9) == "text/html") {
        answer.headers.emplace_back("Content-Security-Policy", std::string(config::INTERFACE_CSP));
    }
    answer.body = std::string(*asset);
    return answer;
}

class GtkApp final : public framework::App, public std::enable_shared_from_this<GtkApp> {
public:
    // Must be constructed on the main thread, because the constructing thread's id is the one
    // run_on_main and ask_main compare against. The web context keeps a bare pointer to this
    // object for scheme requests, so the object has to outlive them.
    GtkApp(GtkApplication* application, Options options)
        : application_(application),
          options_(std::move(options)),
          main_thread_(std::this_thread::get_id()),
          token_(bridge::new_token()),
          // Never destroyed: its workers may still be inside long core calls at exit.
          pool_(new ThreadPool()) {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, std::string(config::SCHEME).c_str(),
                                               on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security,
                                                              std::string(config::SCHEME).c_str());
    }

    std::function<void(setup::RunEvent, std::string_view)> on_event;

    bool exiting() const { return exiting_; }
    int exit_code() const { return exit_code_; }

    void exit(int code) override {
        run_on_main([self = shared_from_this(), code] {
            // The first request wins and a later one leaves the exit code alone. The flag is set
            // before the event goes out, so a handler that calls exit again, which runs at once on
            // this thread, returns here instead of recursing. The event comes before the quit,
            // while the loop is still running.
            if (self->exiting_) return;
            self->exiting_ = true;
            self->exit_code_ = code;
            if (self->on_event) self->on_event(setup::RunEvent::exit_requested, {});
            if (self->application_) g_application_quit(G_APPLICATION(self->application_));
        });
    }

    void run_on_main(std::function<void()> work) override {
        if (std::this_thread::get_id() == main_thread_) return work();
        // Always queued on the default context: g_main_context_invoke could run the work on
        // this thread when the loop is not running yet.
        auto* boxed = new std::function<void()>(std::move(work));
        // Default priority puts the work ahead of GTK's redraws, and pieces queued from one thread
        // keep their order. Work requested on the main thread runs at once, so it can overtake
        // pieces already queued. The destroy callback owns the boxed function and frees it even if
        // the source is removed before it ran.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void spawn_blocking(std::function<void()> work) override { pool_->spawn(std::move(work)); }

    Result<void> create_window(const config::WindowConfig& config,
                               framework::WindowHooks hooks) override {
        std::string label(config.label);
        // A closed window does not count as existing, so its label can be used again.
        if (find(label)) return fail("A window labelled " + label + " already exists");
        auto view = std::make_unique<View>();
        view->app = this;
        view->label = label;
        view->hooks = std::move(hooks);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The scripts go into the content manager before the view exists and loads anything, so
        // the bridge is in place before the page's own scripts run.
        add_script(content, bridge::script(token_), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
        // Connected before the handler is registered below, so that no message can arrive without
        // a receiver.
        g_signal_connect(content,
                         ("script-message-with-reply-received::" + std::string(bridge::HANDLER)).c_str(),
                         G_CALLBACK(on_bridge_message), view.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(bridge::HANDLER).c_str(), nullptr);
        // The test hook needs a development build, the main window and a non-empty script. It is
        // injected at document end, when the page's elements are parsed, and its signal carries
        // the app rather than the view.
        if (config::DEVELOPMENT && label == config::MAIN_LABEL && !options_.test_script.empty()) {
            add_script(content, options_.test_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
            g_signal_connect(content,
                             ("script-message-with-reply-received::" + std::string(TEST_HANDLER)).c_str(),
                             G_CALLBACK(on_test_message), this);
            webkit_user_content_manager_register_script_message_handler_with_reply(
                content, std::string(TEST_HANDLER).c_str(), nullptr);
        }

        // Both properties can be set only at construction, hence g_object_new with the properties
        // listed. The view takes its own reference to the content manager, so ours is dropped
        // right after.
        GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                                 content, "web-context",
                                                 webkit_web_context_get_default(), nullptr));
        g_object_unref(content);
        view->web = WEBKIT_WEB_VIEW(web);
        g_signal_connect(web, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
        g_signal_connect(web, "create", G_CALLBACK(on_create), view.get());

        // Without a GtkApplication the window is a plain toplevel; with one, the application
        // tracks the window.
        GtkWidget* window = application_ ? gtk_application_window_new(application_)
                                         : gtk_window_new(GTK_WINDOW_TOPLEVEL);
        view->window = window;
        gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        // Only the minimum size is flagged as valid, so the zeroed remaining fields of the
        // geometry are ignored.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (label == config::MAIN_LABEL) {
            // Native notice cards are laid over the page of the main window.
            GtkWidget* overlay = gtk_overlay_new();
            gtk_container_add(GTK_CONTAINER(overlay), web);
            gtk_container_add(GTK_CONTAINER(window), overlay);
        } else {
            gtk_container_add(GTK_CONTAINER(window), web);
        }
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view.get());

        std::string uri = std::string(config::ORIGIN) + "/" + std::string(config.page);
        // Moving the unique_ptr below leaves `view` empty but the object where it is, so this
        // pointer and those already given to the signals stay valid.
        View* raw = view.get();
        // A destroyed view of the same label is kept: late signals may still name it.
        if (auto old = views_.find(label); old != views_.end()) graveyard_.push_back(std::move(old->second));
        // The table entry must exist before the load starts: the scheme handler looks the view up
        // by its web view and answers 404 for one it does not find.
        views_[label] = std::move(view);
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(raw->web, uri.c_str());
        return studio_core::ok();
    }

    Result<void> set_zoom(std::string_view label, double factor) override {
        View* view = find(label);
        if (!view) return fail("The window " + std::string(label) + " does not exist");
        webkit_web_view_set_zoom_level(view->web, factor);
        return studio_core::ok();
    }

    void present(std::string_view label) override {
        // The label is copied because the caller's text may be gone when queued work runs. The
        // lookup happens inside the work, so a window that closed in the meantime is skipped. The
        // same holds for emit and evaluate.
        run_on_main([self = shared_from_this(), label = std::string(label)] {
            View* view = self->find(label);
            if (!view) return;
            GtkWindow* window = GTK_WINDOW(view->window);
            gtk_window_deiconify(window);
            gtk_widget_show(view->window);
            gtk_window_present(window);
        });
    }

    void emit(std::string_view label, std::string_view event, const Json& payload) override {
        // The payload becomes text on the calling thread, so the queued work holds no reference to
        // the caller's JSON.
        run_on_main([self = shared_from_this(), label = std::string(label),
                     event = std::string(event), text = studio_core::dump_compact(payload)] {
            View* view = self->find(label);
            if (!view) return;
            // Event and payload travel as named arguments of the script function and are not
            // pasted into its source, so quotes or line breaks in them need no escaping.
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
            g_variant_dict_insert_value(&args, "payload", g_variant_new_string(text.c_str()));
            webkit_web_view_call_async_javascript_function(
                view->web, bridge::DELIVER_BODY.data(), static_cast<gssize>(bridge::DELIVER_BODY.size()),
                g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    Result<std::vector<std::string>> startup_links() override {
        std::lock_guard lock(links_mutex_);
        return startup_links_;
    }

    void on_deep_links(std::function<void(const Json&)> listener) override {
        std::lock_guard lock(links_mutex_);
        link_listener_ = std::move(listener);
    }

    // The links of the first launch, kept for the set-up step to ask for.
    void set_startup_links(std::vector<std::string> links) {
        std::lock_guard lock(links_mutex_);
        startup_links_ = std::move(links);
    }

    // Links of a later launch; main thread. Dropped when nobody listens yet.
    void deliver_links(const std::vector<std::string>& links) {
        std::function<void(const Json&)> listener;
        {
            std::lock_guard lock(links_mutex_);
            // The listener is copied and then called without the lock. It may therefore call
            // on_deep_links or startup_links itself, which would deadlock on this non-recursive
            // mutex if the lock were still held.
            listener = link_listener_;
        }
        if (listener) listener(Json(links));
    }

    activity::Visibility visibility(std::string_view label) override {
        return ask_main(
            [this, label = std::string(label)] {
                View* view = find(label);
                if (!view) return activity::Visibility::absent;
                // This is GTK's own visible flag, so a minimised window still counts as visible.
                return gtk_widget_get_visible(view->window) ? activity::Visibility::visible
                                                            : activity::Visibility::hidden;
            },
            activity::Visibility::unknown);
    }

    // A missing window and a main loop that did not answer in time give the same error, so a
    // caller cannot tell them apart. The pointer is borrowed and says nothing about how long the
    // window will live.
    Result<GtkWindow*> native_window(std::string_view label) override {
        std::string name(label);
        return ask_main(
            [this, name]() -> Result<GtkWindow*> {
                View* view = find(name);
                if (!view) return fail(framework::no_native_window(name));
                return GTK_WINDOW(view->window);
            },
            Result<GtkWindow*>(fail(framework::no_native_window(name))));
    }

    void evaluate(std::string_view label, std::string script) override {
        run_on_main([self = shared_from_this(), label = std::string(label), script = std::move(script)] {
            View* view = self->find(label);
            if (!view) return;
            webkit_web_view_evaluate_javascript(view->web, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }

    Result<bool> has_focus(std::string_view label) override {
        std::string name(label);
        // Serves both the missing window and the late answer. A plain false is a real answer: the
        // window exists and does not have the focus.
        auto unknown = [name] { return Result<bool>(fail(framework::focus_unknown(name))); };
        return ask_main(
            [this, name, unknown]() -> Result<bool> {
                View* view = find(name);
                if (!view) return unknown();
                return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(view->window)));
            },
            unknown());
    }

private:
    // Runs `look` on the main thread and waits for its answer; `late` when the loop does not
    // answer within two seconds (it is blocked, or not running yet).
    template <class Look, class Answer>
    Answer ask_main(Look look, Answer late) {
        // Waiting on the main thread would block the very loop that has to run the work, so there
        // the question is answered directly.
        if (std::this_thread::get_id() == main_thread_) return look();
        // Shared between the waiting caller and the queued work: after a time-out the work still
        // runs and sets a value nobody reads, and the promise has to be alive for that.
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        run_on_main([answer, look] { answer->set_value(look()); });
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return late;
        return future.get();
    }

    // Closed windows stay in the table, so being present there is not enough; a destroyed view is
    // reported as absent.
    View* find(std::string_view label) {
        auto it = views_.find(std::string(label));
        return it == views_.end() || it->second->destroyed ? nullptr : it->second.get();
    }

    View* find(WebKitWebView* web) {
        for (auto& [label, view] : views_) {
            // The destroyed check matters beyond closed windows: an old view's web pointer may
            // dangle, and a newer web view could have been given the same address.
            if (!view->destroyed && view->web == web) return view.get();
        }
        return nullptr;
    }

    static void add_script(WebKitUserContentManager* content, const std::string& source,
                           WebKitUserScriptInjectionTime when) {
        // Injection is limited to the top frame, which keeps the bridge script and the token
        // inside it out of embedded frames. The manager holds its own reference, so ours is
        // released.
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* app = static_cast<GtkApp*>(data);
        View* view = app->find(webkit_uri_scheme_request_get_web_view(request));
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        framework::Request asked{method ? method : "GET", path ? path : "/"};
        // The window's hook is asked first, and an empty answer falls through to the embedded
        // assets. It runs on the main thread, so a slow hook holds up the whole interface.
        if (view && view->hooks.resource) {
            if (auto answer = view->hooks.resource(asked)) return finish(request, *answer);
        }
        if (!view) {
            // Only the application's own windows are served.
            return finish(request, framework::Response{404, {{"Content-Type", "text/plain"}},
                                                       std::string(NOT_FOUND_BODY)});
        }
        finish(request, asset_response(asked.path));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* view = static_cast<View*>(data);
        // Requests for a new window are turned down here without asking the navigation hook. TRUE
        // tells WebKit that the decision is made; FALSE, as for response decisions below, leaves
        // it to the default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Navigation is refused unless there is a URI, a hook and the hook's consent. This covers
        // the first load from create_window too, so a window without a navigation hook never shows
        // its page.
        if (uri && view->hooks.navigation && view->hooks.navigation(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* view = static_cast<View*>(data);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The hook only gets to act on the URI, with an empty text standing for none; its result
        // changes nothing.
        if (view->hooks.new_window) (void)view->hooks.new_window(uri ? uri : "");
        return nullptr;  // new windows are always refused
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* view = static_cast<View*>(data);
        // Marked before the event goes out, so a handler that looks the window up already finds it
        // absent and may create one with the same label. The View itself survives that, so the
        // label passed along stays valid.
        view->destroyed = true;
        if (view->app->on_event) view->app->on_event(setup::RunEvent::window_destroyed, view->label);
    }

    // Main thread only. Success and failure both reach the page as a returned string holding the
    // envelope, never as a rejected call.
    static void reply_with(WebKitScriptMessageReply* reply, JSCContext* context,
                           const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* view = static_cast<View*>(data);
        GtkApp* app = view->app;
        if (app->options_.on_bridge_call) app->options_.on_bridge_call();
        JSCContext* context = jsc_value_get_context(value);
        auto refuse = [&] {
            reply_with(reply, context, bridge::envelope(fail(std::string(bridge::CALLER_REFUSED))));
            return TRUE;
        };
        // Only our own page, at our own origin, may call; frames never get the token.
        const char* page = webkit_web_view_get_uri(view->web);
        // The page is judged by the same hook that admits navigations, applied to the view's
        // current address. With no hook every call is refused.
        if (!page || !view->hooks.navigation || !view->hooks.navigation(page)) return refuse();
        // Checked first because jsc_value_to_string would turn any value, such as an object, into
        // some text.
        if (!jsc_value_is_string(value)) return refuse();
        char* text = jsc_value_to_string(value);
        auto message = bridge::parse(text ? text : "", app->token_);
        g_free(text);
        if (!message) return refuse();

        // The answer may come long after this handler returns and from another thread, so the
        // reply and its context are kept alive by hand. The sink below releases both, and since a
        // Reply calls its sink once, even when dropped unanswered, the references balance.
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        auto owner = app->shared_from_this();
        framework::Call call;
        call.name = std::move(message->name);
        call.payload = std::move(message->payload);
        call.webview = view->label;
        call.reply = std::make_shared<framework::Reply>([owner, reply, context](Result<Json> answer) {
            // The envelope is built on the answering thread; only the work on JavaScript values
            // waits for the main thread.
            owner->run_on_main([reply, context, text = bridge::envelope(answer)] {
                reply_with(reply, context, text);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        if (!commands::dispatch(*app, call)) {
            // Without this answer the unknown command would be reported as an interrupted task
            // once the reply is dropped.
            call.reply->answer(fail(commands::not_found(call.name)));
        }
        return TRUE;
    }

    static gboolean on_test_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
        auto* app = static_cast<GtkApp*>(data);
        char* text = jsc_value_to_string(value);
        if (app->options_.on_test_message) app->options_.on_test_message(text ? text : "");
        g_free(text);
        // Replies with null straight away, so the test script's pending call settles.
        JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, null);
        g_object_unref(null);
        return TRUE;
    }

    GtkApplication* application_;
    Options options_;
    const std::thread::id main_thread_;
    const std::string token_;
    ThreadPool* pool_;
    std::map<std::string, std::unique_ptr<View>> views_;  // main thread only
    std::vector<std::unique_ptr<View>> graveyard_;        // main thread only
    std::mutex links_mutex_;  // guards the two members below
    std::vector<std::string> startup_links_;
    std::function<void(const Json&)> link_listener_;
    bool exiting_ = false;                                // main thread only
    int exit_code_ = 0;                                   // main thread only
};

// State shared by the two launch signals, which get its address as their data. `started` tells the
// first launch from later ones.
struct Launch {
    std::shared_ptr<GtkApp> app;
    studio_core::quality_reports::QualityReports reports;
    bool started = false;
};

void start(GApplication* application, Launch* launch) {
    // Set before the hook runs, so an activation arriving during set-up counts as a second launch
    // instead of starting everything again.
    launch->started = true;
    // Closing the window ends the process through the exit waiter, not by itself.
    g_application_hold(application);
    auto done = setup::hook(launch->app, launch->reports);
    if (!done) {
        std::fprintf(stderr, "Velmora could not start: %s\n", done.error().c_str());
        std::exit(101);
    }
}

// With the command-line flag set, ordinary launches go to on_command_line; this handles an
// activation that carries no arguments.
void on_activate(GApplication* application, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    if (launch->started) return setup::second_launch(*launch->app);
    start(application, launch);
}

// Every launch, the first in this process and later ones forwarded by their own processes over
// the session bus, arrives here with its arguments. Those that are URLs are deep links.
int on_command_line(GApplication* application, GApplicationCommandLine* line, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> links;
    for (int i = 1; i < argc; ++i) {
        // Skips the separator that run puts in front of the arguments, in the first place only; a
        // later "--" is tested as a URL like any other argument.
        if (i == 1 && std::string_view(argv[i]) == "--") continue;
        if (deep_links::parse_url(argv[i])) links.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    if (!launch->started) {
        // Stored before start, because the set-up hook asks for these links while it runs.
        launch->app->set_startup_links(std::move(links));
        start(application, launch);
        return 0;
    }
    setup::second_launch(*launch->app);
    // Skipped for a launch without links, so the listener is not called with an empty array.
    if (!links.empty()) launch->app->deliver_links(links);
    return 0;
}

}  // namespace

Options options_from_env() {
    Options options;
    if constexpr (config::DEVELOPMENT) {
        const char* path = std::getenv(std::string(TEST_SCRIPT_ENV).c_str());
        // An unset or empty variable leaves the defaults. A file that cannot be opened gives an
        // empty script, which create_window treats as no test at all.
        if (path && *path) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            options.test_script = text.str();
            options.on_test_message = [](const std::string& line) {
                std::fprintf(stdout, "%s%s\n", TEST_LINE_PREFIX.data(), line.c_str());
                // Flushed per line, so a process reading through a pipe sees each line as it is
                // written.
                std::fflush(stdout);
            };
        }
    }
    return options;
}

std::shared_ptr<framework::App> create(GtkApplication* application, Options options) {
    auto app = std::make_shared<GtkApp>(application, std::move(options));
    // The callback is stored inside the app itself, so a strong pointer here would form a cycle
    // and the app would never be freed.
    std::weak_ptr<GtkApp> weak = app;
    app->on_event = [weak](setup::RunEvent event, std::string_view label) {
        if (auto strong = weak.lock()) setup::on_event(strong, event, label);
    };
    return app;
}

int run(studio_core::quality_reports::QualityReports reports, std::vector<std::string> args) {
    // Unlike gtk_init, the checking form returns when no display can be opened, which leaves room
    // for a message and an exit status.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s\n", NO_DISPLAY.data());
        return 101;
    }
    // Without a session bus there is no single instance to find: run non-unique.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A later launch hands its arguments (deep links among them) to the first instance and ends.
    auto flags = static_cast<GApplicationFlags>(
        G_APPLICATION_HANDLES_COMMAND_LINE | (bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
    // The identifier is the name later launches look up on the session bus to find the first
    // instance.
    GtkApplication* application = gtk_application_new(std::string(config::BUNDLE_ID).c_str(), flags);
    if (!application) {
        std::fprintf(stderr, "Velmora could not initialize: the application could not be built\n");
        return 101;
    }
    // The cast holds because create always builds a GtkApp.
    auto app = std::static_pointer_cast<GtkApp>(create(application, options_from_env()));
    // Static, so the address given to the signals stays valid for the life of the process. It is
    // initialised once, so run is meant for one call per process.
    static Launch launch{app, std::move(reports)};
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &launch);
    // Our own arguments are not GApplication options: they all follow "--".
    std::vector<char*> argv;
    // Writable arrays, because argv takes non-const pointers. The vector only points into these
    // and into `args`, so none of them may change until the run ends.
    char program[] = "kiv-studio";
    char separator[] = "--";
    argv.push_back(program);
    if (!args.empty()) argv.push_back(separator);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The closing null is not counted: one argument gives program, "--", the argument and null, so
    // the size is 4 and the count passed is 3.
    int status = g_application_run(G_APPLICATION(application), static_cast<int>(argv.size() - 1), argv.data());
    if (app->on_event) app->on_event(setup::RunEvent::exit, {});
    // A code given to exit takes precedence over the loop's own status. A process that merely
    // forwarded its arguments never started the app, so it returns the status from
    // g_application_run.
    return app->exiting() ? app->exit_code() : status;
}

}  // namespace kiv_studio::gtk
