/*
 * Scans the text of proposed edits for pictures named by digest and gathers the PNG bytes the
 * theme still lacks. For each digest, referenced_images checks the theme's own copy first and
 * searches the attachments folder only when that copy is absent. Nothing is written here: the
 * caller receives the bytes keyed by theme path. A theme copy that no longer matches its digest
 * fails the whole call.
 */
#include "studio-core/attachments.hpp"

#include "studio-core/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace studio_core::attachments {

namespace {

constexpr std::string_view REFERENCE = "design-intake/";
constexpr std::size_t DIGEST_LENGTH = 64;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every digest named as "design-intake/<64 lower-case hex digits>.png", in text order.
std::vector<std::string> referenced_digests(std::string_view text) {
    std::vector<std::string> found;
    // A rejected match resumes one character later, so a reference starting inside the rejected
    // text is still found.
    for (std::size_t at = text.find(REFERENCE); at != std::string_view::npos; at = text.find(REFERENCE, at + 1)) {
        std::string_view rest = text.substr(at + REFERENCE.size());
        if (rest.size() < DIGEST_LENGTH + 4) continue;
        std::string_view digest = rest.substr(0, DIGEST_LENGTH);
        if (!std::all_of(digest.begin(), digest.end(), hex_digit) || rest.substr(DIGEST_LENGTH, 4) != ".png") {
            continue;
        }
        found.emplace_back(digest);
        // The prefix has 14 characters, so this adds 14 + 64 + 3 = 81, and the loop's own + 1
        // resumes just past ".png".
        at += REFERENCE.size() + DIGEST_LENGTH + 3;
    }
    return found;
}

// The first attachment PNG whose bytes have the digest, looking at no more than 1,000 entries.
std::optional<std::string> find_attachment(const fs::path& folder, std::string_view digest) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::size_t examined = 0;
    // Entries of every kind count towards the limit, not just PNG files.
    for (; it != fs::directory_iterator() && examined < MAX_SEARCHED_ENTRIES; it.increment(ec), ++examined) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".png" || !it->is_regular_file(ec)) continue;
        std::error_code size_ec;
        auto size = fs::file_size(path, size_ec);
        // The size is checked before reading so a huge file is not loaded, and again afterwards
        // because the file may grow in between.
        if (size_ec || size > MAX_STAGED_IMAGE_BYTES) continue;
        Result<std::string> bytes = files::read(path);
        if (!bytes || bytes->size() > MAX_STAGED_IMAGE_BYTES) continue;
        if (files::hash(*bytes) == digest) return std::move(*bytes);
    }
    return std::nullopt;
}

}  // namespace

std::string theme_path(std::string_view digest) {
    return "assets/design-intake/" + std::string(digest) + ".png";
}

Result<std::map<std::string, std::string>> referenced_images(const fs::path& project_dir,
                                                             const Json& edits) {
    std::map<std::string, std::string> found;
    if (!edits.is_array()) return found;
    fs::path theme = project_dir / "theme";
    for (const Json& edit : edits) {
        const Json* content = member(edit, "content");
        if (flag_set(edit, "remove") || !content || !content->is_string()) continue;
        for (const std::string& digest : referenced_digests(content->get_ref<const std::string&>())) {
            std::string rel = theme_path(digest);
            // Only pictures already collected are skipped; a digest that matched no attachment is
            // searched for again at its next mention.
            if (found.count(rel)) continue;
            fs::path target = TRY(files::resolve(theme, rel));
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0) {
                if (static_cast<std::uint64_t>(st.st_size) > MAX_STAGED_IMAGE_BYTES) {
                    return fail(std::string(ATTACHMENT_CHANGED));
                }
                std::string bytes = TRY(files::read(target));
                // The path promises this digest, so a copy with other content is an error and is
                // not replaced from the attachments.
                if (bytes.size() > MAX_STAGED_IMAGE_BYTES || files::hash(bytes) != digest) {
                    return fail(std::string(ATTACHMENT_CHANGED));
                }
                continue;  // already in place
            }
            // ENOENT and ENOTDIR both mean the theme has no such file; any other failure leaves
            // that unknown and ends the call.
            if (errno != ENOENT && errno != ENOTDIR) return files::err();
            std::optional<std::string> bytes = find_attachment(project_dir / ".kiv-studio" / "attachments", digest);
            // A digest without a matching attachment is left out silently, so the caller cannot
            // assume every reference has an entry.
            if (bytes) found.emplace(std::move(rel), std::move(*bytes));
        }
    }
    return found;
}

}  // namespace studio_core::attachments
