// Project workspace texts shared by the command routers.
#pragma once

#include <string_view>

namespace studio_core::projects {

inline constexpr std::string_view NOT_AVAILABLE =
    "هذا التكامل غير متاح في النسخة المحلية بعد. / This integration is not available in the local build yet.";
inline constexpr std::string_view MANUAL_CHECKPOINT = "Manual checkpoint";

}  // namespace studio_core::projects
