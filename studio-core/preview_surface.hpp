// The preview cache: prepared HTML documents kept in memory for a short time and served under
// private addresses "/__kiv_preview__/<uuid>.html" of the interface's own origin. Nothing is
// written to disk. Not thread-safe by itself: the application keeps its one instance behind a
// mutex and holds it around each single call.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::preview_surface {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view PREVIEW_PREFIX = "/__kiv_preview__/";
inline constexpr std::string_view PREVIEW_SUFFIX = ".html";
inline constexpr std::string_view DOCUMENT_TOO_LARGE = "Preview document exceeds the local size limit";

inline constexpr std::size_t MAX_DOCUMENT_BYTES = 2097152;
inline constexpr std::size_t MAX_TOTAL_BYTES = 8388608;
inline constexpr std::size_t MAX_ENTRIES = 16;
inline constexpr std::chrono::seconds LIFETIME{600};

struct Prepared {
    std::string id;    // UUID version 4, lower-case hyphenated
    std::string path;  // "/__kiv_preview__/" + id + ".html"
};

// True for the usual textual forms of a UUID: hyphenated (either case), 32 bare hex digits,
// braced, or with the "urn:uuid:" prefix.
bool uuid_text(std::string_view text);

class PreviewCache {
public:
    [[nodiscard]] Result<Prepared> prepare(std::string html, Instant now);
    [[nodiscard]] Result<Prepared> prepare_fixture(std::string html, Instant now, Json fixture);
    [[nodiscard]] Result<Prepared> prepare_document(std::string html, Instant now,
                                                    std::optional<Json> fixture);

    // A copy of the document the address names; the entry stays.
    std::optional<std::string> read(std::string_view path, Instant now);
    // A copy of the fixture kept with the entry of that id (none for plain previews).
    std::optional<Json> fixture(std::string_view id, Instant now);
    // Drops the entry of that id at once; does not purge by age.
    bool release(std::string_view id);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::string id;
        std::string html;
        std::optional<Json> fixture;
        Instant created;
    };
    void purge(Instant now);
    void drop_front();
    const Entry* find(std::string_view id) const;

    std::deque<Entry> entries_;  // oldest first
    std::size_t bytes_ = 0;
};

}  // namespace studio_core::preview_surface
