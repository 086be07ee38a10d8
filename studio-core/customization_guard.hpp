// What a project's work mode lets an edit change: in the appearance overlay only the two
// overlay files, in a campaign project the overlay files and the values of existing settings
// fields, elsewhere anything. Plain functions over the record they are given and the files
// they name, read afresh on every call; no locks, safe from any thread.
#pragma once

#include "studio-core/customization.hpp"

namespace studio_core::customization {

inline constexpr std::string_view REMOVAL_OR_LIMIT =
    "هذا المسار يخصص المظهر والمحتوى دون حذف ملفات التصميم. / Customization cannot remove files or exceed its source limit.";
inline constexpr std::string_view OVERLAY_ONLY =
    "تخصيص أورفيلا يقبل CSS وJS فقط. / Orvela appearance accepts CSS and JS only.";
inline constexpr std::string_view NO_NEW_SETTINGS =
    "لا ننشئ بنية إعدادات جديدة في هذا المسار. / New settings structure is outside customization.";
inline constexpr std::string_view INVALID_EXISTING_SETTINGS = "Invalid existing settings";
inline constexpr std::string_view INVALID_PROPOSED_SETTINGS = "Invalid proposed settings";
inline constexpr std::string_view STRUCTURE_CHANGED =
    "التعديل يغيّر بنية الأقسام أو ترتيبها؛ نحتاج تخصيص قيم الحقول فقط. / Keep section identities, structure and order; change supported field values only.";
inline constexpr std::string_view CAMPAIGN_PRESERVES =
    "نحافظ على أقسام التصميم وقوالبه؛ التعديل هنا CSS وJS وحقول المحتوى الموجودة فقط. / This journey preserves templates and sections; edit CSS, JS and existing content fields only.";
inline constexpr std::size_t MAX_CUSTOMIZATION_BYTES = 524288;

// In the appearance overlay, true for every path but the two overlay files.
bool read_only(const Json& project, std::string_view rel);

// "layout.json", "header.json", "footer.json" or a page template "templates/<name>.json".
bool settings_path(std::string_view rel);

// The new value keeps the old value's structure: same arrays, same section identities and
// order, old keys kept, new keys only scalars.
bool fixed_structure(const Json& before, const Json& after);

// Whether the work mode allows writing `content` to `rel` (or removing it).
[[nodiscard]] Result<void> guard(const fs::path& root, const Json& project, std::string_view rel,
                                 std::string_view content, bool remove);

}  // namespace studio_core::customization
