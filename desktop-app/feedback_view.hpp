// The native view of the notice cards: one column of cards laid over the page of the main window,
// in its bottom trailing corner, replaced as a whole by every request, and the buttons whose
// presses go to a press callback. The reading of colours, images, texts and sizes is pure and
// safe from any thread; everything that builds or touches widgets runs on the main thread only.
#pragma once

#include "studio-core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace kiv_studio::feedback_view {

using studio_core::Json;

// Called on the main thread for every press: revision, card index, action index.
using Press = void (*)(std::int32_t revision, std::int32_t card, std::int32_t action);

// Widget names, so that styling and tests find the parts.
inline constexpr std::string_view COLUMN_NAME = "kiv-feedback-column";
inline constexpr std::string_view CARD_NAME = "kiv-feedback-card";
inline constexpr std::string_view CARD_OVERLAY_NAME = "kiv-feedback-card-overlay";
inline constexpr std::string_view CARD_ROW_NAME = "kiv-feedback-card-row";
inline constexpr std::string_view ICON_NAME = "kiv-feedback-icon";
inline constexpr std::string_view TITLE_NAME = "kiv-feedback-title";
inline constexpr std::string_view BODY_NAME = "kiv-feedback-body";
inline constexpr std::string_view BUTTON_NAME = "kiv-feedback-button";
inline constexpr std::string_view CLOSE_NAME = "kiv-feedback-close";

inline constexpr std::string_view CLOSE_MARK = "✕";
inline constexpr std::string_view LOG_ENTRY = "Studio feedback revision %d, cards %lu";

// Sizes in logical pixels.
inline constexpr int CARD_MAX_WIDTH = 400;
inline constexpr int SIDE_MARGIN = 16;
inline constexpr int BOTTOM_MARGIN = 24;
inline constexpr int TOP_MARGIN = 80;
inline constexpr int CARD_SPACING = 8;
inline constexpr int ICON_SIZE = 22;
inline constexpr int CLOSE_ICON_SIZE = 20;
inline constexpr int CLOSE_SIZE = 30;
inline constexpr int BUTTON_HEIGHT = 32;
inline constexpr int BUTTON_MIN_WIDTH = 72;
inline constexpr int MIN_WRAP_WIDTH = 120;

// A colour in sRGB, each part 0 to 1 (a function form may read beyond; drawing clamps).
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba WHITE = {1, 1, 1, 1};
inline constexpr Rgba CLEAR = {0, 0, 0, 0};
inline constexpr Rgba LIGHT_TEXT = {14.0 / 255, 2.0 / 255, 23.0 / 255, 1};
// The window background and separator of the light and dark appearance.
inline constexpr Rgba LIGHT_WINDOW = {246.0 / 255, 245.0 / 255, 244.0 / 255, 1};
inline constexpr Rgba DARK_WINDOW = {53.0 / 255, 53.0 / 255, 53.0 / 255, 1};
inline constexpr Rgba LIGHT_SEPARATOR = {0, 0, 0, 0.1};
inline constexpr Rgba DARK_SEPARATOR = {1, 1, 1, 0.1};

// A colour text ("#rgb", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)", "rgba(r, g, b, a)") as a
// colour; anything unreadable, or a value that is not a string, gives the fallback.
Rgba kiv_color(const Json& value, Rgba fallback);

// What a card's colours paint, each with its default for the appearance.
struct Palette {
    Rgba paper, background, border, title, body, close, button_text, button_border;
};
Palette palette(const Json& colors, bool dark);

// The bytes of a data address: everything after the first comma, strict standard base64.
std::optional<std::string> image_bytes(const Json& value);

enum class Side { left, right };
// The side of the window the column keeps to: trailing, so right unless right-to-left.
Side column_side(bool rtl);
// A card's width in a content view of the given width.
int card_width(int content_width);
// The wrapping width of a card's labels.
int wrap_width(int content_width, bool icon, bool close);
// A button's width for a title of the given width.
int button_width(double title_width);

// Which texts a card shows: the title, and the body (in the title colour when there is no
// title). Empty texts are not shown.
struct Texts {
    std::string title;
    std::string body;
    bool body_in_title_color = true;
};
Texts texts(const Json& card);

// Main thread only. Replaces whatever cards the window shows with those of the JSON text.
void kiv_show_feedback(GtkWindow* window, const char* json, Press press);

// Main thread only. The image of a data address at size by size pixels, or null; the caller
// owns the reference.
GdkPixbuf* kiv_image(const Json& value, int size);

// Main thread only. A wrapping label.
enum class Weight { regular, medium };
GtkWidget* kiv_label(const std::string& text, Rgba color, bool rtl, int lines, Weight weight,
                     int width);

}  // namespace kiv_studio::feedback_view
