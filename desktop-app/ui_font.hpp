// The interface font script: a document-start script for the application's own web views that
// adds the embedded "Kiv Studio Suisse" face to the page's font set. Built once, on first use;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv_studio::ui_font {

inline constexpr std::string_view FAMILY = "Kiv Studio Suisse";
inline constexpr std::string_view PLACEHOLDER = "__KIV_STUDIO_UI_FONT_BYTES__";

// The finished script (the same text object on every call).
const std::string& script();

// The template with the placeholder replaced by the bytes as a JSON array of numbers.
std::string build(std::string_view script_template, std::string_view font);

// How many times the script was built in this process (it is built at most once).
int builds();

}  // namespace kiv_studio::ui_font
