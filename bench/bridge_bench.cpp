// The command bridge against a bare WebKitGTK window in the same process. Both load the same
// embedded page; the bare window has its own web context, a plain scheme handler and a script
// message handler that echoes. Measured: from creating the window to the page's first painted
// frame, and the round trip of one call from the page (ours is the forwarded command
// "quality_status" through Studio::invoke). For the round trip both windows stay open and take
// turns in short batches of sequential calls, so a change in the machine's load falls on both;
// the figure of each is the median of its 1,000 calls. The page's clock is coarsened to a
// millisecond, so a round trip is timed in this process as the interval between two
// consecutive calls arriving (reply, then the next call). Needs a display (Xvfb).
#include "desktop-app/config.hpp"
#include "desktop-app/gtk_app.hpp"
#include "desktop-app/ui_assets.hpp"
#include "studio-core/studio.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CALLS = 1000;

// Posts {"painted": true} after the first frame; window.__benchBatch(n) makes n sequential
// calls and then posts {"batch": n}.
std::string measuring_script(const std::string& report, const std::string& call) {
    return "(() => {\n"
           "  const report = (o) => " + report + "(JSON.stringify(o));\n"
           "  window.__benchBatch = async (n) => {\n"
           "    for (let i = 0; i < n; i++) await " + call + ";\n"
           "    report({ batch: n });\n"
           "  };\n"
           "  requestAnimationFrame(() => requestAnimationFrame(() => report({ painted: true })));\n"
           "})();\n";
}

void spin_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// What one window's page reported, and when its calls arrived.
struct Outcome {
    bool painted = false;
    bool batch_done = false;
    std::vector<Clock::time_point> arrivals;  // of the running batch
    std::vector<double> gaps;                 // seconds between consecutive calls of a batch
    void take(const std::string& text) {
        if (text.find("\"painted\"") != std::string::npos) painted = true;
        if (text.find("\"batch\":") != std::string::npos) {
            for (std::size_t i = 1; i < arrivals.size(); ++i) {
                gaps.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
            }
            arrivals.clear();
            batch_done = true;
        }
    }
    void arrived() {
        if (painted) arrivals.push_back(Clock::now());
    }
};

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Runs one batch of `calls` calls in the page of `web` and waits for its end.
void run_batch(WebKitWebView* web, Outcome& outcome, int calls) {
    outcome.batch_done = false;
    std::string script = "window.__benchBatch(" + std::to_string(calls) + ");";
    webkit_web_view_evaluate_javascript(web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    spin_until(outcome.batch_done);
}

// ---- The bare window --------------------------------------------------------------------

struct Bare {
    WebKitWebContext* context = nullptr;
    Outcome* outcome = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;

    Bare() {
        context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(
            context, "bench",
            [](WebKitURISchemeRequest* request, gpointer) {
                std::string path = webkit_uri_scheme_request_get_path(request);
                auto asset = kiv_studio::ui_assets::served(path);
                std::string body = asset ? std::string(*asset) : std::string();
                GInputStream* stream = g_memory_input_stream_new_from_data(
                    g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
                std::string type(kiv_studio::ui_assets::mime_type(path));
                webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                                 type.substr(0, type.find(';')).c_str());
                g_object_unref(stream);
            },
            nullptr, nullptr);
    }

    // Creates the window and waits for its first painted frame; the seconds that took.
    double open(Outcome& result) {
        outcome = &result;
        auto start = Clock::now();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string script = measuring_script("window.webkit.messageHandlers.bench.postMessage",
                                              "window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ name: 'quality_status', payload: { input: {} } }))");
        WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user);
        webkit_user_script_unref(user);
        g_signal_connect(content, "script-message-with-reply-received::bench",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                             char* text = jsc_value_to_string(value);
                             Outcome* outcome = static_cast<Bare*>(data)->outcome;
                             if (std::string_view(text).find("\"name\"") != std::string_view::npos) {
                                 outcome->arrived();
                             }
                             outcome->take(text);
                             g_free(text);
                             webkit_script_message_reply_return_value(reply, value);  // echo
                             return TRUE;
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
        web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "web-context", context, nullptr));
        g_object_unref(content);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(web, "bench://localhost/index.html");
        spin_until(result.painted);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    void close() {
        gtk_widget_destroy(window);
        window = nullptr;
        web = nullptr;
    }
};

// ---- The studio's own window --------------------------------------------------------------

WebKitWebView* find_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

struct Studio {
    std::shared_ptr<kiv_studio::framework::App> app;
    Outcome* outcome = nullptr;
    std::string data_dir;
    WebKitWebView* web = nullptr;

    Studio() {
        char pattern[] = "/tmp/velmora-bridge-bench-XXXXXX";
        data_dir = ::mkdtemp(pattern);
        kiv_studio::gtk::Options options;
        options.test_script = measuring_script(
            "window.webkit.messageHandlers.kivTest.postMessage",
            "window.__KIV__.invoke('quality_status', { input: {} })");
        options.on_test_message = [this](const std::string& text) { outcome->take(text); };
        options.on_bridge_call = [this] { outcome->arrived(); };
        app = kiv_studio::gtk::create(nullptr, std::move(options));
        app->state().set_barrier(std::make_shared<kiv_studio::activity_barrier::ActivityBarrier>());
        app->state().set_studio(std::move(studio_core::Studio::create(data_dir)).value());
    }

    double open(Outcome& result) {
        outcome = &result;
        auto start = Clock::now();
        kiv_studio::framework::WindowHooks hooks;
        hooks.resource = [](const kiv_studio::framework::Request&) { return std::nullopt; };
        hooks.navigation = [](std::string_view) { return true; };
        hooks.new_window = [](std::string_view) { return false; };
        if (!app->create_window(kiv_studio::config::WINDOWS[0], std::move(hooks)).ok()) std::abort();
        spin_until(result.painted);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        web = find_web_view(main_window());
        if (!web) std::abort();
        return seconds;
    }

    void close() {
        gtk_widget_destroy(main_window());
        web = nullptr;
    }

    static GtkWidget* main_window() {
        GtkWidget* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
            if (title && std::string_view(title) == kiv_studio::config::PRODUCT_NAME) found = GTK_WIDGET(l->data);
        }
        g_list_free(toplevels);
        return found;
    }
};

Bare* bare_window = nullptr;
Studio* studio_window = nullptr;

struct Figures {
    std::vector<double> studio, bare, ratio;
};
std::map<std::string, Figures> figures;

void record(benchmark::State& state, Figures& pairs, double bare, double studio) {
    pairs.bare.push_back(bare);
    pairs.studio.push_back(studio);
    pairs.ratio.push_back(studio / bare);
    state.SetIterationTime(studio);
    state.counters["studio_us"] = median_of(pairs.studio) * 1e6;
    state.counters["bare_us"] = median_of(pairs.bare) * 1e6;
    state.counters["studio/bare"] = median_of(pairs.ratio);
}

// Each iteration opens both windows back to back, taking turns at going first; the ratio
// reported is the median of the pairs' ratios.
void BM_FirstPaint(benchmark::State& state) {
    Figures& pairs = figures["first paint"];
    auto measure = [](auto& window) {
        Outcome outcome;
        double seconds = window.open(outcome);
        window.close();
        return seconds;
    };
    for (auto _ : state) {
        double bare = 0, studio = 0;
        if (pairs.ratio.size() % 2 == 0) {
            bare = measure(*bare_window);
            studio = measure(*studio_window);
        } else {
            studio = measure(*studio_window);
            bare = measure(*bare_window);
        }
        record(state, pairs, bare, studio);
    }
}

// Each iteration: both windows open, 20 turns of 51 calls each (50 intervals), the window
// going first alternating; a figure is the median interval of a window's 1,000 calls.
void BM_RoundTrip(benchmark::State& state) {
    constexpr int TURNS = 20;
    constexpr int BATCH = CALLS / TURNS + 1;
    Figures& pairs = figures["round trip"];
    Outcome bare_outcome, studio_outcome;
    bare_window->open(bare_outcome);
    studio_window->open(studio_outcome);
    run_batch(bare_window->web, bare_outcome, BATCH);  // warm-up, not counted
    run_batch(studio_window->web, studio_outcome, BATCH);
    for (auto _ : state) {
        bare_outcome.gaps.clear();
        studio_outcome.gaps.clear();
        for (int turn = 0; turn < TURNS; ++turn) {
            if (turn % 2 == 0) {
                run_batch(bare_window->web, bare_outcome, BATCH);
                run_batch(studio_window->web, studio_outcome, BATCH);
            } else {
                run_batch(studio_window->web, studio_outcome, BATCH);
                run_batch(bare_window->web, bare_outcome, BATCH);
            }
        }
        state.counters["calls"] = static_cast<double>(studio_outcome.gaps.size());
        record(state, pairs, median_of(bare_outcome.gaps), median_of(studio_outcome.gaps));
    }
    studio_window->close();
    bare_window->close();
}

BENCHMARK(BM_FirstPaint)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->UseManualTime()->Iterations(9)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("bridge_bench needs a display (run it under Xvfb)\n", stderr);
        return 1;
    }
    if (!kiv_studio::ui_assets::load()) return 1;
    Bare bare;
    Studio studio;
    bare_window = &bare;
    studio_window = &studio;
    // One untimed window of each first, so that neither pays for the first web process alone.
    {
        Outcome a, b;
        bare.open(a);
        bare.close();
        studio.open(b);
        studio.close();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [key, pairs] : figures) {
        std::printf("%s (median of %zu pairs): studio %.1f us, bare %.1f us, ratio %.2f (target <= 1.30)\n",
                    key.c_str(), pairs.ratio.size(), median_of(pairs.studio) * 1e6,
                    median_of(pairs.bare) * 1e6, median_of(pairs.ratio));
    }
    std::fflush(stdout);
    std::_Exit(0);  // web processes and the pool are left to the process's end
}
