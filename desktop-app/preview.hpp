// The static preview surface of the window "main": the one process-wide preview cache, the
// resource hook that serves prepared documents under a strict security policy, and the two
// commands that prepare and release them. Safe from any thread: every use of the cache holds
// its mutex for one cache operation.
#pragma once

#include "desktop-app/framework.hpp"
#include "studio-core/preview_surface.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_studio::preview {

using framework::Json;
using framework::Result;

inline constexpr std::string_view REMOTE_REFUSED =
    "Remote pages cannot prepare or release workspace previews";
inline constexpr std::string_view INVALID_DOCUMENT = "Invalid preview document";
inline constexpr std::string_view INVALID_HANDLE = "Invalid preview handle";
inline constexpr std::string_view CACHE_UNAVAILABLE = "Preview cache is unavailable";
inline constexpr std::string_view METHOD_REFUSED = "Preview requests must use GET";
inline constexpr std::string_view EXPIRED = "This preview expired. Refresh the local preview.";

inline constexpr std::string_view PREVIEW_CSP =
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; "
    "font-src data:; connect-src 'none'; media-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; sandbox";

inline constexpr std::size_t MAX_HANDLE_BYTES = 128;

struct Cache {
    std::mutex mutex;  // guards cache
    studio_core::preview_surface::PreviewCache cache;
};

// The process-wide cache, created empty on first use.
Cache& CACHE();

// The resource hook: answers every request under "/__kiv_preview__/" and leaves all others
// (nothing returned) to the interface assets.
std::optional<framework::Response> serve(const framework::Request& request);

// A preview answer: the status, the five preview headers, the body.
framework::Response response(int status, std::string body);

// "preview_prepare": {"html": text} -> {"id", "path"}.
[[nodiscard]] Result<Json> preview_prepare(std::string_view webview, const Json& input);
// "preview_release": {"id": text} -> true when a document was removed.
[[nodiscard]] Result<Json> preview_release(std::string_view webview, const Json& input);

// The fixture stored with a prepared cart-fixture document.
std::optional<Json> fixture(std::string_view token);

}  // namespace kiv_studio::preview
