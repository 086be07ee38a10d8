/*
 * Keeps prepared documents in a queue in order of arrival and drops them from the front by age,
 * count and total size. Preparing, reading and fetching a fixture first purge what is too old at
 * the caller's `now`. `bytes_` must equal the summed HTML sizes, so each insertion or removal
 * changes it along with the queue.
 */
#include "studio-core/preview_surface.hpp"

#include "studio-core/files.hpp"

#include <algorithm>

namespace studio_core::preview_surface {

namespace {

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the 8-4-4-4-12 layout only; the version and variant digits are not looked at.
bool hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

}  // namespace

bool uuid_text(std::string_view text) {
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return hyphenated(text.substr(1, 36));
    }
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) {
        return hyphenated(text.substr(urn.size()));
    }
    return hyphenated(text);
}

Result<Prepared> PreviewCache::prepare(std::string html, Instant now) {
    return prepare_document(std::move(html), now, std::nullopt);
}

Result<Prepared> PreviewCache::prepare_fixture(std::string html, Instant now, Json fixture) {
    return prepare_document(std::move(html), now, std::move(fixture));
}

Result<Prepared> PreviewCache::prepare_document(std::string html, Instant now,
                                                std::optional<Json> fixture) {
    // Tested before anything is dropped, so a refused document costs no kept preview. It also
    // means that a document passing here fits into an empty cache, which lets the loop below end.
    if (html.size() > MAX_DOCUMENT_BYTES) return fail(std::string(DOCUMENT_TOO_LARGE));
    purge(now);
    // With 16 entries held, one is dropped to make room. Four documents of 2097152 bytes fill the
    // total exactly, so a fifth, however small unless empty, pushes out the oldest.
    while (entries_.size() > MAX_ENTRIES - 1 ||
           (!entries_.empty() && bytes_ + html.size() > MAX_TOTAL_BYTES)) {
        drop_front();
    }
    Prepared prepared;
    prepared.id = files::id();
    prepared.path = std::string(PREVIEW_PREFIX) + prepared.id + std::string(PREVIEW_SUFFIX);
    // Must come before the move on the next line, after which the size of `html` can no longer be
    // relied on.
    bytes_ += html.size();
    entries_.push_back(Entry{prepared.id, std::move(html), std::move(fixture), now});
    return prepared;
}

std::optional<std::string> PreviewCache::read(std::string_view path, Instant now) {
    purge(now);
    // Leaves at least one character for the id, and keeps the subtractions below from wrapping
    // round.
    if (path.size() <= PREVIEW_PREFIX.size() + PREVIEW_SUFFIX.size()) return std::nullopt;
    if (path.substr(0, PREVIEW_PREFIX.size()) != PREVIEW_PREFIX) return std::nullopt;
    if (path.substr(path.size() - PREVIEW_SUFFIX.size()) != PREVIEW_SUFFIX) return std::nullopt;
    std::string_view id = path.substr(PREVIEW_PREFIX.size(),
                                      path.size() - PREVIEW_PREFIX.size() - PREVIEW_SUFFIX.size());
    // This accepts several spellings, but find() compares exactly: a kept id written in upper case
    // passes here and still finds nothing.
    if (!uuid_text(id)) return std::nullopt;
    const Entry* entry = find(id);
    if (!entry) return std::nullopt;
    return entry->html;
}

std::optional<Json> PreviewCache::fixture(std::string_view id, Instant now) {
    purge(now);
    const Entry* entry = find(id);
    if (!entry) return std::nullopt;
    // An empty answer can mean an unknown id or a preview kept without a fixture.
    return entry->fixture;
}

bool PreviewCache::release(std::string_view id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    // The size is taken off first, because erasing invalidates `it`.
    bytes_ -= it->html.size();
    entries_.erase(it);
    return true;
}

// Looking at the front is enough while entries arrive in time order. An entry exactly 600 seconds
// old is dropped, and reading one does not extend its life.
void PreviewCache::purge(Instant now) {
    // A creation instant after `now` stops the purge: the clock passed in is the caller's.
    while (!entries_.empty() && now >= entries_.front().created &&
           now - entries_.front().created >= LIFETIME) {
        drop_front();
    }
}

void PreviewCache::drop_front() {
    bytes_ -= entries_.front().html.size();
    entries_.pop_front();
}

// The pointer is good only until the queue drops that entry, so callers copy what they need before
// returning.
const PreviewCache::Entry* PreviewCache::find(std::string_view id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

}  // namespace studio_core::preview_surface
