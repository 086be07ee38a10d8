/*
 * Brings merchant pictures into the theme folder along two roads. place_in_theme works in two
 * passes: it first judges the pictures and fixes a status for each without writing, then takes one
 * checkpoint and writes the queued ones. AppliedImages::stage writes the pictures that edits
 * reference and records each file it created; until commit is called, the destructor takes them
 * back. Both roads create files exclusively and, when that fails, compare what is already there.
 */
#include "studio-core/applied_images.hpp"

#include "studio-core/attachments.hpp"
#include "studio-core/checkpoints.hpp"
#include "studio-core/design_assets.hpp"
#include "studio-core/design_assets_intake.hpp"
#include "studio-core/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace studio_core::attachments {

namespace {

// Needs exactly 64 lower-case hex digits; an absent member gives false. place_in_theme builds a
// file name from the id, so this also keeps slashes and dots out of that path.
bool image_digest(const Json* value) {
    if (!value || !value->is_string()) return false;
    const std::string& text = value->get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Control characters removed, at most 80 characters kept.
std::string display_limited(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size();) {
        auto lead = static_cast<unsigned char>(name[i]);
        // Length of the UTF-8 sequence by its lead byte: 0xE2 gives 3, a stray continuation byte
        // 1. The next line shortens a sequence cut off by the end of the text, so that i never
        // passes it.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, name.size() - i);
        std::string_view part = name.substr(i, length);
        i += length;
        // The last case is U+0080 to U+009F, which UTF-8 encodes as 0xC2 followed by 0x80 to 0x9F.
        bool control = lead < 0x20 || lead == 0x7F ||
                       (lead == 0xC2 && part.size() == 2 && static_cast<unsigned char>(part[1]) <= 0x9F);
        if (control) continue;
        // Controls were skipped above and use up none of the 80; the 81st kept character ends the
        // loop.
        if (chars++ == MAX_DISPLAY_NAME_CHARS) break;
        out.append(part);
    }
    return out;
}

// The bytes at the target when it is a regular file of at most 4 MiB.
std::optional<std::string> placed_bytes(const fs::path& target) {
    Result<std::string> bytes = design_assets::read_regular(target, MAX_PLACED_IMAGE_BYTES);
    // Any read failure becomes nothing, which place_in_theme treats as different content and
    // reports as "kept".
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

bool merchant_image(const Json& entry) {
    const Json* kind = member(entry, "kind");
    const Json* role = member(entry, "role");
    return kind && *kind == "attachment" && !(role && *role == "reference");
}

std::string attached_name(const Json& entry) {
    constexpr std::string_view prefix = "Merchant attachment: ";
    const Json* label = member(entry, "label");
    if (!label || !label->is_string() || label->get_ref<const std::string&>().size() < 21 ||
        !label->get_ref<const std::string&>().starts_with(prefix)) {
        return "image";
    }
    std::string_view rest = std::string_view(label->get_ref<const std::string&>()).substr(prefix.size());
    // "Merchant attachment: logo.png (store card file ..." gives "logo.png". Without the suffix,
    // find returns npos and the whole rest is kept.
    return display_limited(rest.substr(0, rest.find(" (store card file")));
}

Result<Json> place_in_theme(const fs::path& project_dir, const Json& visual_references) {
    struct Queued {
        fs::path target;
        std::string bytes;
        std::size_t status;  // position in the answer
    };
    Json statuses = Json::array();
    std::vector<Queued> queued;
    std::vector<std::string> digests;
    std::size_t taken = 0;
    for (const Json& entry : visual_references.is_array() ? visual_references : Json::array()) {
        // The limit counts merchant entries before their digests are checked, so a malformed or
        // repeated one uses up one of the six places. Entries past the limit get no status.
        if (!merchant_image(entry) || taken == MAX_PLACED_IMAGES) continue;
        ++taken;
        const Json* id = member(entry, "id");
        const Json* asset = member(entry, "assetSha256");
        if (!image_digest(id) || !image_digest(asset)) continue;
        std::string digest = asset->get<std::string>();
        // A picture attached twice is answered once, under its first name.
        if (std::find(digests.begin(), digests.end(), digest) != digests.end()) continue;
        digests.push_back(digest);

        std::string rel = theme_path(digest);
        Json status = Json::object();
        status["name"] = attached_name(entry);
        status["sha256"] = digest;
        status["path"] = rel;
        Result<std::string> bytes = design_assets::read_regular(
            project_dir / ".kiv-studio" / "attachments" / (id->get<std::string>() + ".png"), MAX_PLACED_IMAGE_BYTES);
        // The digest names the target, so the stored bytes must hash to it. A refused picture is
        // reported and the rest go on.
        if (!bytes || files::hash(*bytes) != digest || !design_assets::supported(*bytes, "png", "product-images")) {
            status["status"] = "refused";
            statuses.push_back(std::move(status));
            continue;
        }
        fs::path target = TRY(files::resolve(project_dir / "theme", rel));
        struct stat st {};
        // lstat does not follow links, so a link at the target counts as occupied.
        if (::lstat(target.c_str(), &st) == 0) {
            std::optional<std::string> there = placed_bytes(target);
            status["status"] = there && *there == *bytes ? "present" : "kept";
        } else if (errno == ENOENT || errno == ENOTDIR) {
            status["status"] = "added";
            // statuses.size() is the index this status receives from the push_back below; the
            // second pass uses it to correct the answer.
            queued.push_back(Queued{target, std::move(*bytes), statuses.size()});
        } else {
            return files::err();
        }
        statuses.push_back(std::move(status));
    }
    if (queued.empty()) return statuses;

    TRY(files::checkpoint_step(project_dir, BEFORE_ADDING_IMAGES, std::nullopt, Json{{"source", "images"}}));
    fs::path folder = TRY(design_assets::intake_dir(project_dir));
    for (const Queued& picture : queued) {
        // A file may have appeared since the first pass; the "added" noted there is then replaced
        // by what is found now.
        if (design_assets::create_exclusive(folder, picture.target, picture.bytes)) continue;
        std::optional<std::string> there = placed_bytes(picture.target);
        statuses[picture.status]["status"] = there && *there == picture.bytes ? "present" : "kept";
    }
    return statuses;
}

AppliedImages& AppliedImages::operator=(AppliedImages&& other) noexcept {
    if (this != &other) {
        // The copies this object still answers for go first, because their list is about to be
        // replaced.
        roll_back();
        added_ = std::exchange(other.added_, {});
    }
    return *this;
}

AppliedImages::~AppliedImages() { roll_back(); }

// Best effort: a file that cannot be read or unlinked is passed over. Clearing the list makes a
// later call do nothing.
void AppliedImages::roll_back() {
    for (const auto& [target, digest] : added_) {
        Result<std::string> bytes = files::read(target);
        if (bytes && files::hash(*bytes) == digest) ::unlink(target.c_str());
    }
    added_.clear();
}

Result<AppliedImages> AppliedImages::stage(const fs::path& project_dir, const Json& edits) {
    std::map<std::string, std::string> images = TRY(referenced_images(project_dir, edits));
    // An early return below destroys this object, which rolls back the copies made so far; folders
    // that were created stay.
    AppliedImages staged;
    for (const auto& [rel, bytes] : images) {
        fs::path target = TRY(files::resolve(project_dir / "theme", rel));
        std::string digest = files::hash(bytes);
        fs::path folder = target.parent_path();
        if (folder.empty() || !target.has_filename()) return fail(std::string(INVALID_IMAGE_PATH));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return files::err();
        if (design_assets::create_exclusive(folder, target, bytes)) {
            staged.added_.emplace_back(target, digest);
            continue;
        }
        Result<std::string> present = files::read(target);
        // The same picture is already in place. It is not recorded in added_, so a rollback leaves
        // it alone.
        if (present && files::hash(*present) == digest) continue;
        return files::err();
    }
    return staged;
}

}  // namespace studio_core::attachments
