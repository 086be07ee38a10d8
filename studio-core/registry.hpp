// Texts of the project registry (the operations are members of Studio: projects,
// save_projects, project, root, update, approvals, observed_uploads).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core::registry {

inline constexpr std::string_view REGISTRY_DAMAGED = "Project registry is damaged";
inline constexpr std::string_view NOT_REGISTERED = "المشروع غير مسجل. / Project is not registered.";
inline constexpr std::string_view FOLDER_UNAVAILABLE =
    "مجلد المشروع غير متاح. / Project folder is unavailable.";
inline constexpr std::string_view THEME_IS_LINK = "Theme directory cannot be a symbolic link";
inline constexpr std::string_view PROJECT_MISSING = "Project missing";
inline constexpr std::string_view APPROVALS_DAMAGED = "Approval data is damaged";
inline constexpr std::string_view NO_UPLOADS =
    "لم يُرفع أي مشروع إلى كيڤ من هذا الجهاز بعد. / No project has been uploaded to Kiv from this device yet.";

// The one-line device summary of uploaded working copies.
std::string observed_line(std::size_t uploaded, std::size_t total);

}  // namespace studio_core::registry
