/*
 * Unpacks the executable's table of gzip streams into a map from name to bytes and answers lookups
 * from it. The map is a function-local static, so whichever call comes first does the unpacking
 * and concurrent callers wait for it. load forces that step and reports whether every entry
 * unpacked; find, text and served return views into the map. mime_type stands apart and goes by
 * the path's ending alone.
 */
#include "desktop-app/ui_assets.hpp"

#include <zlib.h>

#include <map>
#include <mutex>

namespace kiv_studio::ui_assets {

namespace {

// ok turns false when an entry fails to unpack, while the others stay usable. The transparent
// std::less<> lets find search by string_view without building a string.
struct Loaded {
    bool ok = true;
    std::map<std::string, std::string, std::less<>> files;
};

std::optional<std::string> gunzip(const unsigned char* data, std::size_t size) {
    z_stream stream{};
    // Adding 16 makes zlib expect a gzip header and trailer instead of its own format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char chunk[65536];
        stream.next_out = reinterpret_cast<unsigned char*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    // Truncated input also ends here: inflate runs out of bytes and returns something other than
    // Z_STREAM_END.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

const Loaded& loaded() {
    static const Loaded files = [] {
        Loaded l;
        for (std::size_t i = 0; i < detail::EMBEDDED_COUNT; ++i) {
            const Embedded& e = detail::EMBEDDED[i];
            auto bytes = gunzip(e.data, e.size);
            if (!bytes) {
                l.ok = false;
                continue;
            }
            l.files.emplace(e.name, std::move(*bytes));
        }
        return l;
    }();
    return files;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool load() { return loaded().ok; }

std::optional<std::string_view> find(std::string_view name) {
    const auto& files = loaded().files;
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
}

// A missing file and an empty one look the same here; use find to tell them apart.
std::string_view text(std::string_view name) { return find(name).value_or(std::string_view()); }

// "/" becomes "ui/index.html" and "/a.css" becomes "ui/a.css"; a path without the leading slash
// finds nothing.
std::optional<std::string_view> served(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    // Names are matched whole; ".." and the like simply name nothing in the table.
    std::string name(UI_PREFIX);
    name.append(path);
    return find(name);
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".woff2", "font/woff2"}, {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
    };
    // Relies on the ".html" row staying first in the table.
    if (path == "/" || path.empty()) return types[0].second;
    for (auto [ext, type] : types) {
        if (ends_with(path, ext)) return type;
    }
    return "application/octet-stream";
}

}  // namespace kiv_studio::ui_assets
