// Fixed paths of the theme asset build (the operation itself is Studio::assets).
#pragma once

#include <array>
#include <string_view>

namespace studio_core::assets {

inline constexpr std::string_view STYLESHEET_ENTRY = "assets/tailwindcss.css";
inline constexpr std::string_view STYLESHEET_OUTPUT = "assets/styles.css";
inline constexpr std::array<std::string_view, 2> SCRIPT_ENTRIES = {"assets/js/main.js",
                                                                   "assets/js/cart/controller.js"};

}  // namespace studio_core::assets
