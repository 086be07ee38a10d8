// The merchant's preferences: one JSON object, "preferences.json" in the application data
// folder, merged over fixed defaults on every read and checked whole before every write.
// Nothing is kept in memory. Reads may run at any time; callers that write hold the project
// lock so that updates never interleave.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace studio_core {

inline constexpr std::string_view PREFERENCES_FILE = "preferences.json";
// The provider list of earlier versions; only ever retired, never written.
inline constexpr std::string_view RETIRED_PROVIDERS_FILE = "providers.json";

inline constexpr std::string_view INVALID_EXECUTION_BACKEND = "Invalid execution backend";
inline constexpr std::string_view INVALID_VOICE =
    "اختيار الصوت غير صالح. / Invalid voice preference.";
inline constexpr std::string_view INVALID_PREFERENCES = "Invalid preferences";
inline constexpr std::string_view INVALID_PREFERENCE_TYPE = "Invalid preference type";
inline constexpr std::string_view TELEMETRY_NOT_CONFIGURED =
    "Telemetry is not configured in this local build";
inline constexpr std::string_view INVALID_NUMERIC_PREFERENCE = "Invalid numeric preference";
inline constexpr std::string_view OUTSIDE_RANGE_BEFORE = "Preference ";
inline constexpr std::string_view OUTSIDE_RANGE_AFTER = " outside allowed range";
inline constexpr std::string_view INVALID_CONNECTION = "Invalid connection preference";
inline constexpr std::string_view UNKNOWN_PREFERENCE = "Unknown preference";

// "Preference <key> outside allowed range".
std::string outside_range(std::string_view key);

// The defaults, in the order in which the object keeps its keys.
Json default_preferences();

// The stored preferences merged over the defaults; never writes.
[[nodiscard]] Result<Json> load_preferences(const std::filesystem::path& data_dir);

// Every value rule, in a fixed order; the first failure is the answer.
[[nodiscard]] Result<void> validate_preferences(const Json& preferences);

// A voice id: 1 to 63 characters of A-Z, a-z, 0-9, "-" and "_" that do not look like a secret.
bool valid_voice_id(std::string_view id);

// Applies the input's "patch" to the current preferences and saves the result when every
// rule passes; the saved object is the answer. Nothing is written on any failure.
[[nodiscard]] Result<Json> update_preferences(const std::filesystem::path& data_dir,
                                              const Json& input);

}  // namespace studio_core
