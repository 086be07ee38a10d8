// The light description of an agent tool that the tool list shows: what the tool is, whether
// an executable was found and where. Building it never starts a tool and reads no sign-in
// state. Safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace studio_core::cli_tools {

inline constexpr std::string_view NOT_INSTALLED =
    "مو مثبّتة على جهازك. / Not installed on this computer.";
inline constexpr std::string_view FOUND_CODEX =
    "عُثر على أداة مستقلة؛ اربط حسابها الخاص داخل Velmora. / Standalone tool found; connect its separate account inside Velmora.";
inline constexpr std::string_view FOUND_ANTIGRAVITY =
    "عُثر على أداة Google مستقلة بإعدادات Velmora خاصة. بعد الربط تستخدم حساب Google الرسمي الحالي ومخزن Keychain المشترك؛ لم يُقرأ الحساب قبل اختيار ربط. / Standalone Google tool found with private Studio configuration. After Connect it uses your existing official Google account and shared Keychain; the account has not been read before Connect.";
inline constexpr std::string_view FOUND_OTHER =
    "عُثر على أداة مستقلة؛ اضغط تحقق لفحص الدخول الفعلي. / Standalone tool found; check to verify actual sign-in.";

// Display name of a tool id (empty for an unknown id).
std::string_view display_name(std::string_view id);

// The base status object: id, name, installed, installable, authenticated, authState, mode,
// the provider's docsUrl, signInCommand and acp, then path, or the not-installed detail.
Json tool_base(std::string_view id, const std::optional<std::filesystem::path>& path);

// The tool-list object of a tool; never fails (an unknown id counts as not found).
Json metadata(std::string_view id);

}  // namespace studio_core::cli_tools
