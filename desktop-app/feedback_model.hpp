// Notice cards the page asks the application to show natively over the main window: the
// records of the "studio_feedback" command, how its argument is read (object or positional
// form), every rule a card must pass, the hand-over text for the drawing side and the page
// event a button press raises. No toolkit code here; pure functions, safe from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_studio::feedback {

using studio_core::Json;
using studio_core::Result;

inline constexpr std::string_view ONLY_WORKSPACE = "Only the workspace can show feedback";
inline constexpr std::string_view INVALID_CARD = "Invalid feedback card";
// The framework's argument error begins with this text, followed by the reader's message.
inline constexpr std::string_view INVALID_ARGS = "invalid args `input` for command `studio_feedback`: ";
inline constexpr std::string_view MISSING_ARG = "command studio_feedback missing required key input";
inline constexpr std::string_view MAIN_WEBVIEW = "main";
inline constexpr std::string_view PAGE_EVENT = "kiv:feedback-action";

inline constexpr std::size_t MAX_CARDS = 3;
inline constexpr std::size_t MAX_TEXT = 400;  // code points, also for "body"
inline constexpr std::size_t MAX_TITLE = 200;
inline constexpr std::size_t MAX_ACTIONS = 4;
inline constexpr std::size_t MAX_ACTION_LABEL = 64;
inline constexpr std::string_view ICON_PREFIX = "data:image/png;base64,";
inline constexpr std::size_t MAX_ICON_BYTES = 20100;
inline constexpr std::size_t MAX_COLOR_FUNCTION_BYTES = 46;

struct Colors {
    std::string paper;
    std::string background;
    std::string border;
    std::string title;
    std::string body;
    std::string icon;
    std::string close;
    std::string button_text;
    std::string button_border;
};

struct Card {
    std::string text;
    std::vector<std::string> actions;
    std::optional<std::string> severity;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<bool> close;
    std::optional<std::string> icon;
    std::optional<std::string> close_icon;
    std::optional<Colors> colors;

    // True when the card passes every rule, tested in a fixed order.
    bool valid() const;
};

struct Input {
    std::int32_t revision = 0;
    bool rtl = false;
    bool dark = false;
    std::vector<Card> cards;
};

// Reads the command's payload ({"input": Input}); a malformed argument gives INVALID_ARGS
// followed by what was wrong.
[[nodiscard]] Result<Input> read_input(const Json& payload);

// The command up to the hand-over: read the argument, then the calling web view must be the
// main one, then the revision, the number of cards and every card are checked.
[[nodiscard]] Result<Input> accept(std::string_view webview_label, const Json& payload);

// The hand-over form for the drawing side (absent optional keys left out), compact JSON.
Json handover(const Input& input);
std::string handover_text(const Input& input);

// The script that raises the page event of a press: revision, card index, action index (the
// close button reports the number of actions).
std::string click_script(std::int32_t revision, std::int32_t card, std::int32_t action);

// The two value rules, exposed for the drawing side and tests.
bool icon_ok(std::string_view icon);
bool color_ok(std::string_view color);
std::size_t code_points(std::string_view text);

}  // namespace kiv_studio::feedback
