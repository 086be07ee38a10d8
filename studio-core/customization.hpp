// Work modes of a project and what the local engine is told about a fixed-mode project.
// A project works in full theme authoring, as an appearance overlay on the starter theme, or as
// a campaign landing page; in the two fixed modes the captured template source must stay as it
// was. Plain functions over the record they are given and the files they name (read afresh on
// every call); no locks, no caches, safe from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::customization {

namespace fs = std::filesystem;

inline constexpr std::string_view OVERLAY_STYLESHEET = "assets/kiv-studio-custom.css";
inline constexpr std::string_view OVERLAY_SCRIPT = "assets/kiv-studio-custom.js";
inline constexpr std::size_t MAX_CONTEXT_PRODUCTS = 80;

inline constexpr std::string_view SOURCE_CHANGED =
    "تغيّر مصدر الثيم؛ احتفظنا بتعديلاتك المحلية. ابدأ مشروعًا جديدًا من النسخة الحالية. / The theme source changed; local edits are preserved. Start a project from the current version.";
inline constexpr std::string_view NOT_PREPARED =
    "ننتظر تجهيز مصدر التخصيص. / Customization source is not prepared.";
inline constexpr std::string_view TEMPLATE_CHANGED =
    "تغيّر هيكل التصميم خارج التخصيص. احتفظنا بآخر معاينة؛ راجع المصدر قبل المتابعة. / The fixed template changed outside customization; review its source before continuing.";
// The landing-authoring version rule; the landing module owns the rest of that mode.
inline constexpr std::string_view UNSUPPORTED_LANDING_VERSION = "Unsupported landing authoring version";

// "orvela", "campaign" or "current" from the record's "workMode" (exact text), else nothing.
std::optional<std::string> mode(const Json& project);

// "orvela" for an appearance overlay, "campaign" for every campaign project, else nothing.
std::optional<std::string> fixed_mode(const Json& project);

// A campaign project whose "landingAuthoringVersion" is the integer 1.
bool landing_authoring(const Json& project);

// The fixed-source check: the captured template files and the remote source are unchanged.
[[nodiscard]] Result<void> unchanged(const fs::path& root, const Json& project);

// What the engine is told about a fixed-mode project under "customization": nothing outside
// the fixed modes, the context object, or the refusal of the fixed-source check.
[[nodiscard]] Result<std::optional<Json>> context(const fs::path& root, const Json& project);

}  // namespace studio_core::customization
