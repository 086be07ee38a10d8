/*
 * Turns the page's untyped JSON into checked records, and those back into JSON for the drawing
 * side. `accept` drives the way in: `read_input` settles shape and types through `fields` and the
 * small typed readers, then the caller, the counts and the card values are tested. Shape errors
 * say what was wrong, while a broken card rule gives one fixed message. `handover` writes the
 * records under fixed member names, so the drawing side sees one form whether the page sent
 * objects or arrays. No state is kept between calls.
 */
#include "desktop-app/feedback_model.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kiv_studio::feedback {

namespace {

using studio_core::fail;

constexpr std::array<std::string_view, 4> INPUT_KEYS = {"revision", "rtl", "dark", "cards"};
// The order is also the positional form: entry i is index i in `read_card`, and the first two are
// the required ones. Moving an entry changes what an array argument means.
constexpr std::array<std::string_view, 9> CARD_KEYS = {
    "text", "actions", "severity", "title", "body", "close", "icon", "closeIcon", "colors"};
constexpr std::array<std::string_view, 9> COLOR_KEYS = {
    "paper", "background", "border", "title", "body", "icon", "close", "buttonText", "buttonBorder"};
constexpr std::array<std::string_view, 4> SEVERITIES = {"info", "warning", "success", "error"};

// The nine colours in table order, for reading, checking and writing alike.
template <class AnyColors>
auto color_slots(AnyColors& c) {
    // Must keep the order of `COLOR_KEYS`, because `read_colors` and `handover` pair the two by
    // index; a swap would exchange two colours without an error. Being a template, it serves const
    // colours under test as well as colours being filled.
    return std::array{&c.paper, &c.background, &c.border, &c.title,        &c.body,
                      &c.icon,  &c.close,      &c.button_text, &c.button_border};
}

studio_core::Error malformed(std::string message) {
    return fail(std::string(INVALID_ARGS) + message);
}

std::string type_name(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number_float()) return "floating point";
    if (value.is_number()) return "integer";
    if (value.is_string()) return "string";
    if (value.is_array()) return "sequence";
    return "map";
}

studio_core::Error wrong_type(const Json& value, std::string_view expected) {
    return malformed("invalid type: " + type_name(value) + ", expected " + std::string(expected));
}

// The members of one record, by position: from an object (every key known, the first
// `required` keys present, null meaning absent for the others) or from an array of `min` to
// N values in table order. Absent optional values are null pointers.
template <std::size_t N>
Result<std::array<const Json*, N>> fields(const Json& value, const std::array<std::string_view, N>& keys,
                                          std::size_t required, std::string_view record) {
    // The result points into `value` and owns nothing, so `value` must outlive it.
    std::array<const Json*, N> out{};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                return malformed("unknown field `" + key + "` of " + std::string(record));
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            auto it = value.find(std::string(keys[i]));
            if (it != value.end()) out[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() < required || value.size() > N) {
            return malformed("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record));
        }
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    } else {
        return wrong_type(value, record);
    }
    for (std::size_t i = 0; i < N; ++i) {
        // A null for an optional member becomes absence here: the array ["Hi", [], null] reads as
        // a card without severity. A null in a required place stays, and the typed reader then
        // refuses it as a wrong type, not as missing.
        if (i >= required && out[i] && out[i]->is_null()) out[i] = nullptr;
        if (i < required && !out[i]) {
            return malformed("missing field `" + std::string(keys[i]) + "` of " + std::string(record));
        }
    }
    return out;
}

Result<std::string> text_of(const Json& value) {
    if (!value.is_string()) return wrong_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> flag_of(const Json& value) {
    if (!value.is_boolean()) return wrong_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::optional<std::string>> optional_text(const Json* value) {
    if (!value) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_of(*value)));
}

Result<std::int32_t> i32_of(const Json& value) {
    // Unsigned values are tested first because the library also counts them as integers. Read as
    // signed, 18446744073709551615 would wrap to -1 and pass the range test below.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return malformed("invalid value: integer `" + std::to_string(number) + "`, expected i32");
        }
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max()) {
            return malformed("invalid value: integer `" + std::to_string(number) + "`, expected i32");
        }
        return static_cast<std::int32_t>(number);
    }
    return wrong_type(value, "i32");
}

Result<Colors> read_colors(const Json& value) {
    auto f = TRY(fields(value, COLOR_KEYS, COLOR_KEYS.size(), "struct Colors"));
    Colors c;
    auto slots = color_slots(c);
    // All nine keys were required, so no pointer in `f` is null.
    for (std::size_t i = 0; i < f.size(); ++i) *slots[i] = TRY(text_of(*f[i]));
    return c;
}

Result<Card> read_card(const Json& value) {
    auto f = TRY(fields(value, CARD_KEYS, 2, "struct Card"));
    Card card;
    card.text = TRY(text_of(*f[0]));
    if (!f[1]->is_array()) return wrong_type(*f[1], "a sequence");
    for (const Json& label : *f[1]) card.actions.push_back(TRY(text_of(label)));
    card.severity = TRY(optional_text(f[2]));
    card.title = TRY(optional_text(f[3]));
    card.body = TRY(optional_text(f[4]));
    if (f[5]) card.close = TRY(flag_of(*f[5]));
    card.icon = TRY(optional_text(f[6]));
    card.close_icon = TRY(optional_text(f[7]));
    if (f[8]) card.colors = TRY(read_colors(*f[8]));
    return card;
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool within(const std::optional<std::string>& text, std::size_t limit) {
    return !text || code_points(*text) <= limit;
}

}  // namespace

std::size_t code_points(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such
    // as C3 A9 counts once. The limits on text therefore do not depend on how many bytes a script
    // needs.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool icon_ok(std::string_view icon) {
    // The byte limit includes the 22-byte prefix, which leaves 20078 for the data. The prefix
    // alone passes, and so does misplaced padding: this tests the alphabet, and decoding happens
    // on the drawing side.
    if (icon.size() < ICON_PREFIX.size() || icon.size() > MAX_ICON_BYTES) return false;
    if (!icon.starts_with(ICON_PREFIX)) return false;
    return std::all_of(icon.begin() + ICON_PREFIX.size(), icon.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    });
}

bool color_ok(std::string_view color) {
    if (color.empty()) return false;
    if (color.front() == '#') {
        std::string_view digits = color.substr(1);
        // Lengths 4, 5 and 7 pass here too, but `hex_color` on the drawing side reads 3, 6 or 8
        // digits and takes its fallback for the others.
        return digits.size() >= 3 && digits.size() <= 8 &&
               std::all_of(digits.begin(), digits.end(), hex_digit);
    }
    if (!color.starts_with("rgb(") && !color.starts_with("rgba(")) return false;
    if (color.size() > MAX_COLOR_FUNCTION_BYTES || color.back() != ')') return false;
    std::string_view rest = color;
    while (rest.starts_with("rgba(")) rest.remove_prefix(5);
    while (rest.starts_with("rgb(")) rest.remove_prefix(4);
    while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
    // For "rgb(1, 2, 3)" this sees "1, 2, 3". The number of components is not tested; with fewer
    // than three the drawing side uses its fallback.
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '.';
    });
}

bool Card::valid() const {
    if (code_points(text) > MAX_TEXT) return false;
    if (actions.size() > MAX_ACTIONS) return false;
    for (const std::string& label : actions) {
        if (code_points(label) > MAX_ACTION_LABEL) return false;
    }
    if (severity && std::find(SEVERITIES.begin(), SEVERITIES.end(), *severity) == SEVERITIES.end()) {
        return false;
    }
    if (!within(title, MAX_TITLE) || !within(body, MAX_TEXT)) return false;
    if (icon && !icon_ok(*icon)) return false;
    if (close_icon && !icon_ok(*close_icon)) return false;
    if (colors) {
        for (const std::string* value : color_slots(*colors)) {
            if (!color_ok(*value)) return false;
        }
    }
    return true;
}

Result<Input> read_input(const Json& payload) {
    const Json* value = studio_core::member(payload, "input");
    if (!value) return fail(std::string(MISSING_ARG));
    auto f = TRY(fields(*value, INPUT_KEYS, INPUT_KEYS.size(), "struct Input"));
    Input input;
    input.revision = TRY(i32_of(*f[0]));
    input.rtl = TRY(flag_of(*f[1]));
    input.dark = TRY(flag_of(*f[2]));
    if (!f[3]->is_array()) return wrong_type(*f[3], "a sequence");
    for (const Json& card : *f[3]) input.cards.push_back(TRY(read_card(card)));
    return input;
}

Result<Input> accept(std::string_view webview_label, const Json& payload) {
    Input input = TRY(read_input(payload));
    // The argument is read before the caller is checked, so a malformed request from another web
    // view reports the argument error and not this one.
    if (webview_label != MAIN_WEBVIEW) return fail(std::string(ONLY_WORKSPACE));
    if (input.revision < 0 || input.cards.size() > MAX_CARDS) return fail(std::string(INVALID_CARD));
    for (const Card& card : input.cards) {
        if (!card.valid()) return fail(std::string(INVALID_CARD));
    }
    return input;
}

Json handover(const Input& input) {
    Json out = Json::object();
    out["revision"] = input.revision;
    out["rtl"] = input.rtl;
    out["dark"] = input.dark;
    Json cards = Json::array();
    for (const Card& card : input.cards) {
        Json c = Json::object();
        c["text"] = card.text;
        c["actions"] = card.actions;
        // Absent members are left out, not written as null; the drawing side looks members up by
        // name and has a fallback for those it misses.
        if (card.severity) c["severity"] = *card.severity;
        if (card.title) c["title"] = *card.title;
        if (card.body) c["body"] = *card.body;
        if (card.close) c["close"] = *card.close;
        if (card.icon) c["icon"] = *card.icon;
        if (card.close_icon) c["closeIcon"] = *card.close_icon;
        if (card.colors) {
            auto values = color_slots(*card.colors);
            Json colors = Json::object();
            for (std::size_t i = 0; i < COLOR_KEYS.size(); ++i) {
                colors[std::string(COLOR_KEYS[i])] = *values[i];
            }
            c["colors"] = std::move(colors);
        }
        cards.push_back(std::move(c));
    }
    out["cards"] = std::move(cards);
    return out;
}

std::string handover_text(const Input& input) { return studio_core::dump_compact(handover(input)); }

// The arguments are integers and the event name is a constant, so nothing needs escaping. Revision
// 7, card 0, action 1 gives detail [7,0,1].
std::string click_script(std::int32_t revision, std::int32_t card, std::int32_t action) {
    return "window.dispatchEvent(new CustomEvent('" + std::string(PAGE_EVENT) + "',{detail:[" +
           std::to_string(revision) + "," + std::to_string(card) + "," + std::to_string(action) +
           "]}))";
}

}  // namespace kiv_studio::feedback
