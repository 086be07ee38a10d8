/*
 * Filters the approval records of one task down to the theme files worth sending along. A record
 * must pass the checks on project, source, status and grant, then those on its path and its two
 * hashes; only after that is the file read, within a size limit, and its hash compared with the
 * record. A record that fails any check is skipped without an error. Nothing is kept between
 * calls.
 */
#include "studio-core/tasks/recent_paths.hpp"

#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace studio_core::tasks {

namespace {

bool text_is(const Json& object, std::string_view name, std::string_view text) {
    const Json* value = member(object, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Refuses spaces and any byte outside ASCII. It does not judge where a path leads: `../x` passes
// here, and turning the path into a file is left to `files::resolve`.
bool plain_path(std::string_view rel) {
    return !rel.empty() && rel.size() <= MAX_RECENT_PATH_BYTES &&
           std::all_of(rel.begin(), rel.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_';
           });
}

// At most `limit` bytes of a regular file (following links), or nothing.
std::optional<std::string> read_limited(const std::filesystem::path& path, std::uintmax_t limit) {
    struct stat st {};
    // The size check spares opening files that are too large, but the file can grow afterwards, so
    // the limit is checked again on the bytes read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > limit) {
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One byte more than the limit is asked for: with a limit of 98304 the buffer has 98305 bytes,
    // and filling the last one proves that the file is too long.
    std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A read error ends the loop just as the end of the file does, so a shortened text can
        // come back; the caller's hash comparison then turns it down.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > limit) return std::nullopt;
    bytes.resize(done);
    return bytes;
}

}  // namespace

bool context_text(std::string_view rel) {
    // The exclusions must come before the list of accepted suffixes, since `app.min.js` also ends
    // with `.js`. All comparisons are case-sensitive, so `A.JSON` is not accepted.
    if (rel.size() >= 12 && rel.starts_with("assets/dist/")) return false;
    if (rel == "assets/styles.css") return false;
    for (std::string_view suffix : {".map", ".min.js", ".min.css"}) {
        if (rel.ends_with(suffix)) return false;
    }
    for (std::string_view suffix : {".jinja", ".json", ".css", ".js", ".mjs", ".po", ".html", ".txt", ".svg"}) {
        if (rel.ends_with(suffix)) return true;
    }
    return false;
}

bool translation_path(std::string_view rel) {
    return rel.starts_with("locale/") && rel.ends_with("/LC_MESSAGES/messages.po");
}

// The digits come back in the case they were written in, so two spellings of the same hash compare
// as different.
std::optional<std::string> valid_hash(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex) return std::nullopt;
    return text;
}

std::vector<std::string> recent_approved_paths(const std::filesystem::path& theme,
                                               std::string_view project_id, const Json& task) {
    std::vector<std::string> result;
    if (!text_is(task, "projectId", project_id)) return result;
    const Json* records = member(task, "approvals");
    if (!records || !records->is_array()) return result;
    for (const Json& record : *records) {
        // Records are taken in stored order, and those after the twelfth accepted path are not
        // looked at.
        if (result.size() == MAX_RECENT_PATHS) break;
        if (!text_is(record, "projectId", project_id) || !text_is(record, "source", "agent") ||
            !text_is(record, "status", "allowed")) {
            continue;
        }
        if (!text_is(record, "grant", "session") && !text_is(record, "grant", "project") &&
            !text_is(record, "grant", "task")) {
            continue;
        }
        if (flag_set(record, "remove")) continue;
        const Json* path = member(record, "path");
        if (!path || !path->is_string()) continue;
        const std::string& rel = path->get_ref<const std::string&>();
        if (!plain_path(rel) || !files::no_secret(rel) || !context_text(rel) || files::sensitive(rel)) continue;
        const Json* before_value = member(record, "beforeHash");
        const Json* after_value = member(record, "afterHash");
        std::optional<std::string> before = before_value ? valid_hash(*before_value) : std::nullopt;
        std::optional<std::string> after = after_value ? valid_hash(*after_value) : std::nullopt;
        // Equal hashes mean that the edit left the content as it was.
        if (!before || !after || *before == *after) continue;
        // Only accepted paths count as repeats. With two records for a file, the first ending in
        // hash A and the second in B, and the file now at B, the first fails the hash check and
        // the second still gets in.
        if (std::find(result.begin(), result.end(), rel) != result.end()) continue;
        Result<std::filesystem::path> resolved = files::resolve(theme, rel);
        if (!resolved) continue;
        // Translation catalogues may be twice as large as other files, 196608 instead of 98304
        // bytes.
        std::optional<std::string> bytes = read_limited(
            *resolved, translation_path(rel) ? MAX_RECENT_CATALOGUE_BYTES : MAX_RECENT_FILE_BYTES);
        if (!bytes || files::hash(*bytes) != *after) continue;
        result.push_back(rel);
    }
    return result;
}

}  // namespace studio_core::tasks
