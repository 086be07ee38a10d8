// The interface assets carried inside the executable: gzip-compressed at build time,
// decompressed once (at start-up, or on first use) and kept for the life of the process.
// Safe from any thread once loaded; `load` itself is once-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_studio::ui_assets {

// Names of the embedded files: everything under "ui/" is served to the window "main".
inline constexpr std::string_view UI_PREFIX = "ui/";
inline constexpr std::string_view UI_FONT_SCRIPT = "ui-font.js";
inline constexpr std::string_view UI_FONT = "ui/fonts/kiv-studio-suisse.woff2";

struct Embedded {
    const char* name;
    const unsigned char* data;  // gzip stream
    std::size_t size;
};

namespace detail {
extern const Embedded EMBEDDED[];
extern const std::size_t EMBEDDED_COUNT;
}  // namespace detail

// Decompresses every embedded file; false when one of them is damaged.
bool load();

// The decompressed bytes of an embedded file.
std::optional<std::string_view> find(std::string_view name);
// The same, empty when there is no such file.
std::string_view text(std::string_view name);

// The served asset for a request path of the interface ("/" is the page "index.html").
std::optional<std::string_view> served(std::string_view path);
std::string_view mime_type(std::string_view path);

}  // namespace kiv_studio::ui_assets
