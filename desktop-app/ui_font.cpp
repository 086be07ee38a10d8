/*
 * Writes the embedded font's bytes as decimal numbers into the script template. script keeps the
 * one result in a static whose initializer also raises the counter that builds reads.
 */
#include "desktop-app/ui_font.hpp"

#include "desktop-app/ui_assets.hpp"

#include <atomic>
#include <mutex>

namespace kiv_studio::ui_font {

namespace {
std::atomic<int> build_count{0};
}

std::string build(std::string_view script_template, std::string_view font) {
    std::string bytes = "[";
    // Upper bound: three digits and a comma per byte, plus the brackets.
    bytes.reserve(font.size() * 4 + 2);
    for (std::size_t i = 0; i < font.size(); ++i) {
        if (i) bytes.push_back(',');
        // Without the cast, bytes above 127 would print as negative numbers where char is signed.
        bytes += std::to_string(static_cast<unsigned char>(font[i]));
    }
    bytes.push_back(']');
    std::string out;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = script_template.find(PLACEHOLDER, from);
        out.append(script_template.substr(from, at - from));
        if (at == std::string_view::npos) break;
        out += bytes;
        from = at + PLACEHOLDER.size();
    }
    return out;
}

const std::string& script() {
    static const std::string text = [] {
        build_count.fetch_add(1);
        return build(ui_assets::text(ui_assets::UI_FONT_SCRIPT), ui_assets::text(ui_assets::UI_FONT));
    }();
    return text;
}

int builds() { return build_count.load(); }

}  // namespace kiv_studio::ui_font
