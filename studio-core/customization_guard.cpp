/*
 * Decides whether one edit fits the project's work mode. guard runs its tests from general to
 * specific: mode, unchanged source, removal and size, then the path, and for a settings file a
 * comparison of old and new JSON by fixed_structure. Overlay files leave early, before any JSON is
 * read, and other paths of an appearance overlay are refused by read_only, so the JSON steps are
 * reached by campaign projects only.
 */
#include "studio-core/customization_guard.hpp"

#include "studio-core/files.hpp"
#include "studio-core/projects.hpp"

#include <algorithm>
#include <array>

namespace studio_core::customization {

namespace {

Error refuse(std::string_view text) { return fail(std::string(text)); }

bool overlay_file(std::string_view rel) { return rel == OVERLAY_STYLESHEET || rel == OVERLAY_SCRIPT; }

bool scalar(const Json& value) { return !value.is_array() && !value.is_object(); }

}  // namespace

bool read_only(const Json& project, std::string_view rel) {
    return mode(project) == "orvela" && flag_set(project, "orvelaOverlay") && !overlay_file(rel);
}

bool settings_path(std::string_view rel) {
    if (rel == "layout.json" || rel == "header.json" || rel == "footer.json") return true;
    constexpr std::string_view folder = "templates/";
    if (!rel.starts_with(folder)) return false;
    std::string_view name = rel.substr(folder.size());
    // The character set has no slash, so subfolders of "templates/" do not match:
    // "templates/home.json" passes, "templates/a/home.json" and "templates/home.schema.json" do
    // not.
    return name.size() >= 5 && name.ends_with(".json") && !name.ends_with(".schema.json") &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
           });
}

bool fixed_structure(const Json& before, const Json& after) {
    if (scalar(before)) return scalar(after);
    if (before.is_array()) {
        if (!after.is_array() || after.size() != before.size()) return false;
        // Elements are paired by index, so swapping two sections with different ids fails at the
        // first of them even though the length is the same.
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (!fixed_structure(before[i], after[i])) return false;
        }
        return true;
    }
    if (!after.is_object()) return false;
    // Checked apart from the old keys because a newly added "components" with a scalar value would
    // otherwise pass the rule for added keys.
    if (before.contains("components") != after.contains("components")) return false;
    for (std::string_view key : std::array<std::string_view, 5>{"section_id", "template", "id", "type", "order"}) {
        const Json* old_value = member(before, key);
        const Json* new_value = member(after, key);
        // An identity key may be neither added nor dropped; without this test a new scalar "type"
        // would pass as an ordinary added field.
        if (static_cast<bool>(old_value) != static_cast<bool>(new_value)) return false;
        if (old_value && *old_value != *new_value) return false;
    }
    for (const auto& [key, value] : before.items()) {
        const Json* next = member(after, key);
        if (!next) return false;
        if (!scalar(value) && !fixed_structure(value, *next)) return false;
    }
    for (const auto& [key, value] : after.items()) {
        if (!before.contains(key) && !scalar(value)) return false;
    }
    return true;
}

Result<void> guard(const fs::path& root, const Json& project, std::string_view rel,
                   std::string_view content, bool remove) {
    // The landing-page rules of a landing-authoring project are not part of this build: no
    // edit of such a project passes until they are.
    if (landing_authoring(project)) return refuse(projects::NOT_AVAILABLE);
    if (!fixed_mode(project)) return ok();
    TRY(unchanged(root, project));
    if (remove || content.size() > MAX_CUSTOMIZATION_BYTES) return refuse(REMOVAL_OR_LIMIT);
    // Comes after the size test, so the 524288-byte limit holds for the overlay files too; a file
    // of exactly that size passes.
    if (overlay_file(rel)) return ok();
    if (read_only(project, rel)) return refuse(OVERLAY_ONLY);
    if (!settings_path(rel)) return refuse(CAMPAIGN_PRESERVES);

    fs::path path = TRY(files::resolve(root / "theme", rel));
    Result<std::string> current = files::read(path);
    // The file must already exist and be unaltered by lossy UTF-8 decoding; this keeps an edit
    // from creating a settings file.
    if (!current || files::utf8_lossy(*current) != *current) return refuse(NO_NEW_SETTINGS);
    std::optional<Json> before = parse_json(*current);
    if (!before) return refuse(INVALID_EXISTING_SETTINGS);
    std::optional<Json> after = parse_json(content);
    if (!after) return refuse(INVALID_PROPOSED_SETTINGS);
    if (!fixed_structure(*before, *after)) return refuse(STRUCTURE_CHANGED);
    return ok();
}

}  // namespace studio_core::customization
