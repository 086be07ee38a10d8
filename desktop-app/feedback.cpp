/*
 * Checks a request on the calling thread, then posts its text to the main thread for drawing; a
 * later press returns through the application pointer that the first hand-over stored.
 */
#include "desktop-app/feedback.hpp"

#include "desktop-app/config.hpp"

#include <gtk/gtk.h>

namespace kiv_studio::feedback {

Result<Json> studio_feedback(framework::App& app, const framework::Call& call, Draw draw) {
    TRY(framework::argument(call, "input"));
    Input input = TRY(accept(call.webview, call.payload.value));
    return native::render(app, call.webview, std::move(input), draw);
}

namespace native {

std::atomic<framework::App*> APP{nullptr};

Result<Json> render(framework::App& app, std::string_view webview, Input input, Draw draw) {
    framework::App* empty = nullptr;
    // The exchange succeeds only while `APP` is null, so later calls leave it alone.
    APP.compare_exchange_strong(empty, &app);
    std::string text = handover_text(input);
    GtkWindow* window = TRY(app.native_window(webview));
    // Held until drawn: a window destroyed meanwhile is drawn into as one without content.
    if (window) g_object_ref(window);
    // The task owns the text, since this call may return before it is drawn.
    app.run_on_main([window, text = std::move(text), draw] {
        draw(window, text.c_str(), clicked);
        if (window) g_object_unref(window);
    });
    return Json(true);
}

void clicked(std::int32_t revision, std::int32_t card, std::int32_t action) {
    framework::App* app = APP.load();
    if (!app) return;
    app->evaluate(config::MAIN_LABEL, click_script(revision, card, action));
}

}  // namespace native

}  // namespace kiv_studio::feedback
