// Command bodies the core answers itself at the start of the interface and on its settings
// screen: the bootstrap, the preferences update and the diagnostic summary with its export.
// Callers hold the project lock (the router's last stage takes it).
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <array>
#include <string_view>

namespace studio_core {
class Studio;
}

namespace studio_core::commands {

inline constexpr std::string_view VERSION = VELMORA_VERSION;
inline constexpr std::string_view PLATFORM = "linux";

inline constexpr std::array<std::string_view, 4> KNOWN_LIMITATIONS = {
    "دخول كيڤ يعمل من نافذة لوحة كيڤ. اختبارات الإصدار لم تتحقق بعد من الرفع والمعاينة الرسمية والتفعيل على متجر حقيقي. / Kiv sign-in works through the dashboard window; release testing has not yet verified upload, official preview and activation on a live store.",
    "مهام مفاتيح API متوقفة حتى تتوفر محاسبة الأسعار وحد التكلفة. الأدوات المستقلة تدعم دخول الحساب ومقترحات تحتاج الموافقة عند التحقق من عزلها. / API-key tasks require reliable pricing and budget enforcement. Independently installed tools support account sign-in and approval-based proposals when their isolation is verified.",
    "فاحص ثابت محدود؛ لا يشغّل Tarvos/Jinja ولا يثبت نجاح فحص كيڤ. / Limited static checks, not official Kiv validation.",
    "اختبارات ويندوز والتوقيع والتحديث وبيتا المستخدمين لم تُنفّذ. / Windows, signing, updates and user beta are not verified.",
};

inline constexpr std::array<std::string_view, 3> LOGGING_NOTES = {
    "No request content, keys or authorization headers are logged.",
    "Native files and single-use approval editor enabled.",
    "Checkpoints are kept in a hidden bare git repository written by the built-in git library, without any git executable; a restore verifies the SHA-256 of every file.",
};

inline constexpr std::string_view DIAGNOSTICS_PREFIX = "diagnostics-";

// {version, projects, preferences, tools, native, blocked}; retires old provider keys first.
[[nodiscard]] Result<Json> studio_bootstrap(Studio& studio);
// The saved preferences after applying the input's "patch".
[[nodiscard]] Result<Json> preferences_update(Studio& studio, const Json& input);
// {version, platform, projectCount, checks, observed, logs}.
[[nodiscard]] Result<Json> diagnostics_read(Studio& studio);
// Writes "diagnostics-<id>.json" in the data folder; answers {path}.
[[nodiscard]] Result<Json> diagnostics_export(Studio& studio);

}  // namespace studio_core::commands
