/*
 * Draws a request as a column of cards floating over the window's content, replacing the column
 * drawn before. `kiv_show_feedback` parses the text, removes the old column and has `build_card`
 * make one card per entry; the helpers turn loose JSON into colours, texts, pixbufs and sizes,
 * with fallbacks where a value is absent or unreadable. Presses leave through the callback stored
 * with each button. The pointer `column` is the one piece of state that outlasts a call, and it
 * has no lock, so the widget code must stay on the main thread.
 */
#include "desktop-app/feedback_view.hpp"

#include "studio-core/router.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kiv_studio::feedback_view {

namespace {

// The column now shown, or null; cleared by GTK when the column is destroyed.
GtkWidget* column = nullptr;

// Answers null for a value that is not an object, so callers can look into a failed parse or a
// misshapen member without testing it first.
const Json* key(const Json& object, std::string_view name) {
    return object.is_object() ? studio_core::member(object, name) : nullptr;
}

std::optional<std::string> string_at(const Json& object, std::string_view name) {
    const Json* value = key(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool flag_at(const Json& object, std::string_view name) {
    const Json* value = key(object, name);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<unsigned long long> hex_value(std::string_view digits) {
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The number must use up the whole text: from_chars stops at the first character that is no
    // hex digit and would otherwise accept the part before it.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Leading spaces skipped, then the longest number there; no number reads as 0.
double number_part(std::string_view part) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars does not depend on the locale, so "0.5" reads the same where a comma is the
    // decimal sign.
    return error == std::errc() ? value : 0;
}

std::optional<Rgba> hex_color(std::string digits) {
    // The short form doubles its digits: "f80" becomes "ff8800".
    if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    auto value = hex_value(digits);
    if (!value) return std::nullopt;
    double alpha = 1;
    if (digits.size() == 8) {
        // Alpha is the lowest byte of the long form. It is taken off and the rest shifted down, so
        // that the red, green and blue shifts below fit both lengths: "ff880080" gives alpha
        // 128/255 and leaves ff8800.
        alpha = static_cast<double>(*value & 0xff) / 255;
        *value >>= 8;
    }
    return Rgba{static_cast<double>((*value >> 16) & 0xff) / 255,
                static_cast<double>((*value >> 8) & 0xff) / 255, static_cast<double>(*value & 0xff) / 255,
                alpha};
}

std::optional<Rgba> function_color(std::string_view text) {
    std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.empty() || text.back() != ')') return std::nullopt;
    // The last character is ')' and so lies after `open`, which keeps this length from going below
    // zero. In "rgba(255, 0, 0, 0.5)", 20 characters with `open` at 4, it takes 14 characters from
    // index 5.
    std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        std::size_t comma = inside.find(',', from);
        parts.push_back(inside.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    // Three parts make an opaque colour and a fourth is the alpha; parts after that are ignored.
    if (parts.size() < 3) return std::nullopt;
    return Rgba{number_part(parts[0]) / 255, number_part(parts[1]) / 255, number_part(parts[2]) / 255,
                parts.size() >= 4 ? number_part(parts[3]) : 1.0};
}

// ---- Widgets (main thread) ----

std::string css_color(Rgba c) {
    // `function_color` divides by 255 without a limit, so "rgb(300,0,0)" arrives here with red
    // near 1.18 and is cut to 1.
    GdkRGBA rgba{std::clamp(c.red, 0.0, 1.0), std::clamp(c.green, 0.0, 1.0), std::clamp(c.blue, 0.0, 1.0),
                 std::clamp(c.alpha, 0.0, 1.0)};
    char* text = gdk_rgba_to_string(&rgba);
    std::string out(text);
    g_free(text);
    return out;
}

// A 1-pixel outline drawn inside the widget, so that it takes no room from the layout.
std::string outline(Rgba color) { return "box-shadow: inset 0 0 0 1px " + css_color(color) + ";"; }

// Styles this one widget (a provider added to a widget's own context reaches no other).
void paint(GtkWidget* widget, const std::string& rules) {
    GtkCssProvider* provider = gtk_css_provider_new();
    std::string css = "* {" + rules + "}";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    // One step above application priority, so these rules win over an application-wide style
    // sheet. The style context takes its own reference, which is why the provider can be released
    // right after.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_unref(provider);
}

GtkWidget* named_box(GtkOrientation orientation, int spacing, std::string_view name = {}) {
    GtkWidget* box = gtk_box_new(orientation, spacing);
    if (!name.empty()) gtk_widget_set_name(box, std::string(name).c_str());
    return box;
}

// Every widget of the column takes the request's direction, whatever the process's default.
void set_direction(GtkWidget* widget, GtkTextDirection direction) {
    gtk_widget_set_direction(widget, direction);
    if (GTK_IS_CONTAINER(widget)) {
        // Unlike a foreach, forall also visits a container's internal children, so parts that GTK
        // adds itself get the direction too. The direction travels inside the pointer argument;
        // nothing is allocated.
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                set_direction(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(data)));
            },
            GINT_TO_POINTER(direction));
    }
}

// A push button that knows which card and action it stands for.
struct KivFeedbackButton {
    std::int32_t revision = 0;
    std::int32_t card = 0;
    std::int32_t action_index = 0;
    Press callback = nullptr;
};

void send_feedback(GtkButton*, gpointer data) {
    auto* button = static_cast<KivFeedbackButton*>(data);
    if (button->callback) button->callback(button->revision, button->card, button->action_index);
}

GtkWidget* feedback_button(KivFeedbackButton what, std::string_view name, int radius, Rgba border) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, std::string(name).c_str());
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(button, FALSE);
    paint(button, "background: none; text-shadow: none; padding: 0; min-height: 0; min-width: 0;"
                  " border: none; border-radius: " + std::to_string(radius) + "px; " + outline(border));
    // The signal connection owns the heap copy of `what` and deletes it when the handler goes
    // away, normally with the button. A card can thus be destroyed without tracking its buttons.
    g_signal_connect_data(button, "clicked", G_CALLBACK(send_feedback), new KivFeedbackButton(what),
                          [](gpointer data, GClosure*) { delete static_cast<KivFeedbackButton*>(data); },
                          GConnectFlags(0));
    return button;
}

int content_width(GtkWidget* content, GtkWindow* window) {
    int width = gtk_widget_get_allocated_width(content);
    // GTK reports a width of 1 for a widget that has had no allocation, hence the comparison with
    // 1 and not 0.
    if (width > 1) return width;
    // Not laid out yet: the window's size stands in.
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return width;
}

GtkWidget* build_card(const Json& card, std::int32_t index, std::int32_t revision, bool rtl, bool dark,
                      int width, Press press) {
    const Json* colors = key(card, "colors");
    // Colours that are missing or not an object become an empty object, so the palette consists of
    // the defaults for the light or dark look.
    Palette p = palette(colors && colors->is_object() ? *colors : Json::object(), dark);

    GtkWidget* view = named_box(GTK_ORIENTATION_VERTICAL, 0, CARD_NAME);
    // On a very narrow window `card_width` can be negative, which GTK would not take as a size; -1
    // leaves the height to the content.
    gtk_widget_set_size_request(view, std::max(0, card_width(width)), -1);
    paint(view, "border-radius: 12px; background-color: " + css_color(p.paper) + ";");

    GtkWidget* overlay = named_box(GTK_ORIENTATION_VERTICAL, 0, CARD_OVERLAY_NAME);
    gtk_widget_set_vexpand(overlay, TRUE);
    // The tint lies on a box of its own above the paper colour, so a translucent or clear
    // background shows the paper and not the page behind the card.
    paint(overlay, "border-radius: 12px; background-color: " + css_color(p.background) + "; " + outline(p.border));
    gtk_container_add(GTK_CONTAINER(view), overlay);

    GtkWidget* row = named_box(GTK_ORIENTATION_HORIZONTAL, 12, CARD_ROW_NAME);
    gtk_widget_set_margin_top(row, 6);
    gtk_widget_set_margin_bottom(row, 6);
    // `wrap_width` counts these two side margins as its 32 and the row's spacing of 12 beside the
    // icon. Change them together, or the labels no longer fit the card.
    gtk_widget_set_margin_start(row, 16);
    gtk_widget_set_margin_end(row, 16);
    gtk_container_add(GTK_CONTAINER(overlay), row);

    GdkPixbuf* icon = nullptr;
    if (const Json* value = key(card, "icon")) icon = kiv_image(*value, ICON_SIZE);
    // An icon that cannot be decoded gets no slot, and the text is then given the full width as if
    // no icon had been sent.
    if (icon) {
        GtkWidget* slot = named_box(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(slot, ICON_SIZE, -1);
        gtk_widget_set_valign(slot, GTK_ALIGN_START);
        GtkWidget* image = gtk_image_new_from_pixbuf(icon);
        // The image widget holds its own reference, so this one is released. Later `icon` serves
        // only for its null test.
        g_object_unref(icon);
        gtk_widget_set_name(image, std::string(ICON_NAME).c_str());
        gtk_widget_set_size_request(image, ICON_SIZE, ICON_SIZE);
        gtk_widget_set_margin_top(image, 7);
        gtk_widget_set_margin_bottom(image, 7);
        gtk_widget_set_halign(image, GTK_ALIGN_START);
        gtk_container_add(GTK_CONTAINER(slot), image);
        gtk_container_add(GTK_CONTAINER(row), slot);
    }

    GtkWidget* stack = named_box(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_margin_top(stack, 6);
    gtk_widget_set_margin_bottom(stack, 6);
    gtk_widget_set_hexpand(stack, TRUE);
    gtk_widget_set_valign(stack, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(row), stack);

    bool close = flag_at(card, "close");
    int wrap = wrap_width(width, icon != nullptr, close);
    Texts shown = texts(card);
    bool labelled = false;
    if (!shown.title.empty()) {
        GtkWidget* label = kiv_label(shown.title, p.title, rtl, 2, Weight::medium, wrap);
        gtk_widget_set_name(label, std::string(TITLE_NAME).c_str());
        gtk_container_add(GTK_CONTAINER(stack), label);
        labelled = true;
    }
    if (!shown.body.empty()) {
        GtkWidget* label = kiv_label(shown.body, shown.body_in_title_color ? p.title : p.body, rtl, 4,
                                     Weight::regular, wrap);
        gtk_widget_set_name(label, std::string(BODY_NAME).c_str());
        gtk_container_add(GTK_CONTAINER(stack), label);
        labelled = true;
    }

    std::int32_t actions = 0;
    const Json* listed = key(card, "actions");
    if (listed && listed->is_array()) {
        GtkWidget* buttons = named_box(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(buttons, GTK_ALIGN_START);
        // 12 after the last label instead of the stack's 4.
        if (labelled) gtk_widget_set_margin_top(buttons, 8);
        for (const Json& action : *listed) {
            // An entry that is no string still makes a button, with an empty label, so that the
            // indices reported stay those of the list in the request.
            std::string title = action.is_string() ? action.get<std::string>() : std::string();
            GtkWidget* button = feedback_button({revision, index, actions, press}, BUTTON_NAME, 16,
                                                p.button_border);
            GtkWidget* label = gtk_label_new(title.c_str());
            paint(label, "font-size: 12px; font-weight: 400; color: " + css_color(p.button_text) + ";");
            int natural = 0;
            // Measured after `paint`, so that the width belongs to the 12px font the label is
            // drawn with.
            gtk_widget_get_preferred_width(label, nullptr, &natural);
            gtk_container_add(GTK_CONTAINER(button), label);
            gtk_widget_set_size_request(button, button_width(natural), BUTTON_HEIGHT);
            gtk_container_add(GTK_CONTAINER(buttons), button);
            ++actions;
        }
        // An empty row would still add the stack's spacing and its own margin below the text, so
        // it is destroyed instead of being added.
        if (actions > 0) {
            gtk_container_add(GTK_CONTAINER(stack), buttons);
        } else {
            gtk_widget_destroy(buttons);
        }
    }

    if (close) {
        GtkWidget* slot = named_box(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(slot, CLOSE_SIZE, -1);
        gtk_widget_set_valign(slot, GTK_ALIGN_START);
        gtk_widget_set_margin_start(slot, 4);  // 16 after the text stack instead of the row's 12
        // After the loop `actions` equals the number of buttons, one past the last index. On a
        // card with two actions the close button therefore reports 2, which no action button uses.
        GtkWidget* button = feedback_button({revision, index, actions, press}, CLOSE_NAME, 15, CLEAR);
        gtk_widget_set_size_request(button, CLOSE_SIZE, CLOSE_SIZE);
        gtk_widget_set_margin_top(button, 2);
        gtk_widget_set_halign(button, GTK_ALIGN_START);
        GdkPixbuf* face = nullptr;
        if (const Json* value = key(card, "closeIcon")) face = kiv_image(*value, CLOSE_ICON_SIZE);
        // Without a usable image the button shows the text mark in the palette's close colour, so
        // a card that asks for closing still has something visible to press.
        if (face) {
            gtk_container_add(GTK_CONTAINER(button), gtk_image_new_from_pixbuf(face));
            g_object_unref(face);
        } else {
            GtkWidget* mark = gtk_label_new(std::string(CLOSE_MARK).c_str());
            paint(mark, "color: " + css_color(p.close) + ";");
            gtk_container_add(GTK_CONTAINER(button), mark);
        }
        gtk_container_add(GTK_CONTAINER(slot), button);
        gtk_container_add(GTK_CONTAINER(row), slot);
    }
    return view;
}

}  // namespace

Rgba kiv_color(const Json& value, Rgba fallback) {
    if (!value.is_string()) return fallback;
    std::string_view text = value.get_ref<const std::string&>();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Text without a leading '#' goes to the function form, which looks for the parentheses and
    // does not check the name before them. Names such as "red" have none and end in the fallback.
    std::optional<Rgba> color = text.starts_with('#') ? hex_color(std::string(text.substr(1)))
                                                      : function_color(text);
    return color.value_or(fallback);
}

Palette palette(const Json& colors, bool dark) {
    Rgba text = dark ? WHITE : LIGHT_TEXT;
    Rgba separator = dark ? DARK_SEPARATOR : LIGHT_SEPARATOR;
    // A member that is absent and one that cannot be read lead to the same fallback, so one bad
    // colour does not affect the others.
    auto pick = [&](std::string_view name, Rgba fallback) {
        const Json* value = key(colors, name);
        return value ? kiv_color(*value, fallback) : fallback;
    };
    return Palette{pick("paper", dark ? DARK_WINDOW : LIGHT_WINDOW),
                   pick("background", CLEAR),
                   pick("border", separator),
                   pick("title", text),
                   pick("body", text),
                   pick("close", text),
                   pick("buttonText", text),
                   pick("buttonBorder", separator)};
}

std::optional<std::string> image_bytes(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string data(text.substr(comma + 1));
    // Tested beforehand because g_base64_decode reports no error: it skips characters outside the
    // alphabet and would return bytes from damaged text.
    if (!studio_core::router::standard_base64(data)) return std::nullopt;
    gsize size = 0;
    guchar* bytes = g_base64_decode(data.c_str(), &size);
    // Built with the explicit size, since image data contains zero bytes that would end a C string
    // early.
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

Side column_side(bool rtl) { return rtl ? Side::left : Side::right; }

int card_width(int content) { return std::min(CARD_MAX_WIDTH, content - 2 * SIDE_MARGIN); }

int wrap_width(int content, bool icon, bool close) {
    // The 32 is the row's two margins of 16. The icon costs its size and the spacing of 12; the
    // close button costs its size, that spacing and its own start margin of 4. With a card width
    // of 300 and neither of them, 268 is left, and the minimum applies when the result is smaller.
    int w = card_width(content) - 32;
    if (icon) w -= ICON_SIZE + 12;
    if (close) w -= CLOSE_SIZE + 16;
    return std::max(w, MIN_WRAP_WIDTH);
}

int button_width(double title_width) {
    // Rounded up so that a fraction of a pixel never cuts the title: 40.2 becomes 41, plus 32 for
    // both sides gives 73, unless the minimum is larger.
    return std::max(BUTTON_MIN_WIDTH, static_cast<int>(std::ceil(title_width)) + 32);
}

Texts texts(const Json& card) {
    Texts out;
    auto title = string_at(card, "title");
    auto body = string_at(card, "body");
    if (!body && !title) body = string_at(card, "text");
    if (title) out.title = *title;
    if (body) out.body = *body;
    out.body_in_title_color = out.title.empty();
    return out;
}

GdkPixbuf* kiv_image(const Json& value, int size) {
    auto bytes = image_bytes(value);
    if (!bytes || bytes->empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                          bytes->size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns `image`, so the scaled copy must be made before the loader is released. The
    // copy is a square whatever the proportions of the source, and the caller owns its reference.
    GdkPixbuf* sized = image ? gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR) : nullptr;
    g_object_unref(loader);
    return sized;
}

GtkWidget* kiv_label(const std::string& text, Rgba color, bool rtl, int lines, Weight weight, int width) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD);
    // GTK applies the line limit only to a label that both wraps and ellipsizes, so the three
    // settings belong together; longer text ends in an ellipsis.
    gtk_label_set_lines(GTK_LABEL(label), lines);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // The label is exactly the wrapping width: its natural width never widens the card.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_size_request(label, width, -1);
    gtk_label_set_justify(GTK_LABEL(label), rtl ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_LEFT);
    // Start-aligned: the column's direction makes that the right edge for right-to-left.
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_set_direction(label, rtl ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    paint(label, "font-size: 14px; font-weight: " + std::string(weight == Weight::medium ? "500" : "400") +
                     "; color: " + css_color(color) + ";");
    return label;
}

void kiv_show_feedback(GtkWindow* window, const char* json, Press press) {
    // A null pointer or unreadable text becomes a JSON null, in which `key` finds no cards; the
    // call then just removes the old column.
    Json request = studio_core::parse_json(json ? json : "").value_or(Json());
    if (column) gtk_widget_destroy(column);  // clears `column` through its weak pointer

    const Json* cards = key(request, "cards");
    const Json* revision_value = key(request, "revision");
    std::int32_t revision =
        revision_value && revision_value->is_number_integer() ? revision_value->get<std::int32_t>() : 0;
    std::size_t count = cards && cards->is_array() ? cards->size() : 0;
    g_debug(LOG_ENTRY.data(), revision, static_cast<unsigned long>(count));
    // Tested after the old column is gone, so a request with an empty card list is how the notices
    // are taken down.
    if (count == 0 || !window) return;

    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    // The cards need an overlay as the window's direct child, because only that can float them
    // above the page without moving it. With other content nothing is drawn.
    if (!content || !GTK_IS_OVERLAY(content)) return;
    bool rtl = flag_at(request, "rtl");
    bool dark = flag_at(request, "dark");
    int width = content_width(content, window);

    column = named_box(GTK_ORIENTATION_VERTICAL, CARD_SPACING, COLUMN_NAME);
    // Resets `column` to null if the window takes the column down with it. Without this the next
    // request would destroy a widget that no longer exists.
    g_object_add_weak_pointer(G_OBJECT(column), reinterpret_cast<gpointer*>(&column));
    bool right = column_side(rtl) == Side::right;
    gtk_widget_set_valign(column, GTK_ALIGN_END);
    gtk_widget_set_margin_top(column, TOP_MARGIN);
    gtk_widget_set_margin_bottom(column, BOTTOM_MARGIN);
    for (std::size_t i = 0; i < count; ++i) {
        // The position in the request is the card number that a press reports back, so the order
        // of the cards must be kept.
        GtkWidget* card = build_card((*cards)[i], static_cast<std::int32_t>(i), revision, rtl, dark, width,
                                     press);
        gtk_container_add(GTK_CONTAINER(column), card);
    }
    set_direction(column, rtl ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    // The column itself is placed in absolute terms, whatever the direction of its cards.
    gtk_widget_set_direction(column, GTK_TEXT_DIR_LTR);
    // With the column itself set back to left-to-right, start means left and end means right,
    // which is what `column_side` decided.
    gtk_widget_set_halign(column, right ? GTK_ALIGN_END : GTK_ALIGN_START);
    (right ? gtk_widget_set_margin_end : gtk_widget_set_margin_start)(column, SIDE_MARGIN);
    gtk_overlay_add_overlay(GTK_OVERLAY(content), column);
    // New GTK widgets start hidden; this shows the column with everything built inside it.
    gtk_widget_show_all(column);
}

}  // namespace kiv_studio::feedback_view
