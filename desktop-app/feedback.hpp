// The "studio_feedback" command around the card model: the accepted request handed to the main
// thread for drawing over the main window, and a press of a card button raised as a page event
// of the main window. The command body is safe from any thread; `clicked` runs on the main one.
#pragma once

#include "desktop-app/feedback_model.hpp"
#include "desktop-app/feedback_view.hpp"
#include "desktop-app/framework.hpp"

#include <atomic>
#include <cstdint>

namespace kiv_studio::feedback {

// The drawing entry: window, hand-over text, press callback. Replaceable in tests.
using Draw = void (*)(GtkWindow* window, const char* json, feedback_view::Press press);

// The command: read and check the argument, then hand it over; true once handed over.
[[nodiscard]] Result<Json> studio_feedback(framework::App& app, const framework::Call& call,
                                           Draw draw = feedback_view::kiv_show_feedback);

namespace native {

// The application whose main page hears the presses: set by the first hand-over, never
// replaced. The application lives as long as the process.
extern std::atomic<framework::App*> APP;

// Posts the drawing of the accepted request to the main thread; true once posted.
[[nodiscard]] Result<Json> render(framework::App& app, std::string_view webview, Input input,
                                  Draw draw = feedback_view::kiv_show_feedback);

// A press: raises "kiv:feedback-action" in the main page with the three numbers.
void clicked(std::int32_t revision, std::int32_t card, std::int32_t action);

}  // namespace native

}  // namespace kiv_studio::feedback
