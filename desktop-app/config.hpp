// The application's compiled-in configuration: product, bundle identifier, the one
// window "main", the interface origin and its content security policy. Constants only.
#pragma once

#include <string_view>

namespace kiv_studio::config {

inline constexpr std::string_view PRODUCT_NAME = "Velmora";
// Names the application data folder ($XDG_DATA_HOME/<id>) and the D-Bus name of the single
// instance.
inline constexpr std::string_view BUNDLE_ID = "com.velmora.studio";

// The interface is served from kiv-studio://localhost/ by our own URI scheme handler.
inline constexpr std::string_view SCHEME = "kiv-studio";
inline constexpr std::string_view HOST = "localhost";
inline constexpr std::string_view ORIGIN = "kiv-studio://localhost";

inline constexpr std::string_view MAIN_LABEL = "main";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view page;
    int width;
    int height;
    int min_width;
    int min_height;
};

inline constexpr WindowConfig WINDOWS[] = {
    {MAIN_LABEL, PRODUCT_NAME, "index.html", 1440, 900, 1100, 700},
};

// The bridge is a script message handler, not a network address, so connect-src needs no
// entry for it.
inline constexpr std::string_view INTERFACE_CSP =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; "
    "frame-src 'self' http://127.0.0.1:*; media-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// Set in development builds (the default for a source checkout); a release build turns it
// off, which removes the build-tree fallbacks and every test hook.
#if defined(VELMORA_DEVELOPMENT) && VELMORA_DEVELOPMENT
inline constexpr bool DEVELOPMENT = true;
#else
inline constexpr bool DEVELOPMENT = false;
#endif

}  // namespace kiv_studio::config
