/*
 * Reads, checks and saves the preferences. An update loads the merged object, lays the patch over
 * it, validates the whole result and only then writes it. The keys of the defaults are the list of
 * known preferences: loading drops a stored key that is not among them, while a patch with such a
 * key is refused. Loading repairs only the voice and pro mode; other stored values come back as
 * they are and are judged at the next update. Separately, the provider keys of the retired
 * provider list are removed from the vault.
 */
#include "studio-core/preferences.hpp"

#include "studio-core/acp_providers.hpp"
#include "studio-core/cli_tools/cli_tools.hpp"
#include "studio-core/cli_tools/discovery.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/vault.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

namespace studio_core {

namespace {

// Both ends are allowed: a zoom of 80 or 200 passes, 79 does not.
struct Range {
    std::string_view key;
    double low;
    double high;
};

// Checked in this order.
constexpr std::array<Range, 6> RANGES = {{
    {"budgetUsd", 0.01, 100},
    {"maxAttempts", 1, 6},
    {"chatWidth", 340, 560},
    {"filesWidth", 220, 420},
    {"zoom", 80, 200},
    {"onboardingStep", 0, 7},
}};

constexpr std::array<std::string_view, 5> CONNECTION_KEYS = {"mode", "tool", "model", "provider",
                                                             "effort"};
constexpr std::array<std::string_view, 3> GENERIC_PROVIDERS = {"openai", "google", "anthropic"};

// False also for a missing, null or non-text value, so a choice checked with this alone is
// mandatory.
bool is_one_of(const Json* value, std::initializer_list<std::string_view> allowed) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool absent_or_null(const Json* value) { return !value || value->is_null(); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The checks share one answer, so the caller cannot tell which failed. Only `effort` may be
// missing or null.
bool valid_connection(const Json& connection) {
    if (!connection.is_object()) return false;
    const Json* model = member(connection, "model");
    if (!model || !model->is_string()) return false;
    for (const auto& [key, value] : connection.items()) {
        if (!listed(CONNECTION_KEYS, key)) return false;
    }
    if (!is_one_of(member(connection, "mode"), {"tool"})) return false;

    const Json* effort = member(connection, "effort");
    if (!absent_or_null(effort) &&
        !(effort->is_string() && cli_tools::effort_id(effort->get_ref<const std::string&>()))) {
        return false;
    }

    const Json* tool = member(connection, "tool");
    // Stays null for a built-in tool. When set, it lets the provider check below accept that
    // tool's own vendor.
    const acp_providers::Spec* provider_spec = nullptr;
    if (!absent_or_null(tool)) {
        if (!tool->is_string()) return false;
        const auto& id = tool->get_ref<const std::string&>();
        provider_spec = acp_providers::spec(id);
        if (!provider_spec && !listed(cli_tools::BUILT_IN_TOOLS, id)) return false;
    }

    const Json* provider = member(connection, "provider");
    if (!provider || !provider->is_string()) return false;
    const auto& vendor = provider->get_ref<const std::string&>();
    // A vendor outside the generic three passes only together with the tool whose spec names it.
    if (!listed(GENERIC_PROVIDERS, vendor) && !(provider_spec && provider_spec->vendor == vendor)) {
        return false;
    }
    // A missing or null tool skipped the lookup above and is refused here, so an accepted
    // connection names a known tool.
    if (absent_or_null(tool)) return false;

    const auto& name = model->get_ref<const std::string&>();
    return name.size() <= 256 && name.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string outside_range(std::string_view key) {
    return std::string(OUTSIDE_RANGE_BEFORE) + std::string(key) + std::string(OUTSIDE_RANGE_AFTER);
}

// A new preference must be added here, or patches to it are refused and stored values dropped.
// Each default must also pass validate_preferences(): the first update checks all of them, even
// those the patch does not touch.
Json default_preferences() {
    Json p = Json::object();
    p["language"] = "ar";
    p["appearance"] = "system";
    p["proMode"] = false;
    p["onboardingStep"] = 0;
    p["onboardingComplete"] = false;
    p["role"] = "merchant";
    p["budgetUsd"] = 3;
    p["maxAttempts"] = 6;
    p["telemetry"] = false;
    p["crashReports"] = false;
    p["chatWidth"] = 400;
    p["filesWidth"] = 280;
    p["zoom"] = 100;
    p["connection"] = nullptr;
    p["voiceId"] = nullptr;
    p["executionBackend"] = "studio";
    p["layout"] = 2;
    return p;
}

bool valid_voice_id(std::string_view id) {
    if (id.empty() || id.size() > 63) return false;
    for (char c : id) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    // A credential can consist of just these characters, so the right form alone is not enough.
    return files::no_secret(id).ok();
}

Result<Json> load_preferences(const std::filesystem::path& data_dir) {
    Json merged = default_preferences();
    Json stored = TRY(files::json_read(data_dir / PREFERENCES_FILE, Json::object()));
    // Stored JSON that is not an object counts as nothing stored, and the plain defaults are the
    // answer.
    if (!stored.is_object()) return merged;
    for (const auto& [key, value] : stored.items()) {
        if (merged.contains(key)) merged[key] = value;
    }
    // Files written before the layout preference existed could not have chosen pro mode for
    // anyone but a team member.
    const Json* role = member(merged, "role");
    // Looks in `stored` because `merged` has a layout from the defaults in any case. A stored
    // {"role":"merchant","proMode":true} reads back with pro mode off, while with the role "team"
    // it stays on. A successful update writes the layout too, so from then on this rule no longer
    // applies.
    if (!stored.empty() && !stored.contains("layout") && !(role && *role == "team")) {
        merged["proMode"] = false;
    }
    const Json& voice = merged["voiceId"];
    // A bad voice becomes "none chosen" instead of an error; left in place, it would make
    // validation refuse updates of unrelated preferences.
    if (!voice.is_null() && !(voice.is_string() && valid_voice_id(voice.get_ref<const std::string&>()))) {
        merged["voiceId"] = nullptr;
    }
    return merged;
}

Result<void> validate_preferences(const Json& p) {
    if (!is_one_of(member(p, "executionBackend"), {"studio", "hermes"})) {
        return fail(std::string(INVALID_EXECUTION_BACKEND));
    }
    const Json* voice = member(p, "voiceId");
    if (!absent_or_null(voice) &&
        !(voice->is_string() && valid_voice_id(voice->get_ref<const std::string&>()))) {
        return fail(std::string(INVALID_VOICE));
    }
    if (!is_one_of(member(p, "language"), {"ar", "en"}) ||
        !is_one_of(member(p, "appearance"), {"system", "light", "dark"}) ||
        !is_one_of(member(p, "role"), {"merchant", "partner", "team"})) {
        return fail(std::string(INVALID_PREFERENCES));
    }
    for (std::string_view key : {"proMode", "onboardingComplete", "telemetry", "crashReports"}) {
        const Json* flag = member(p, key);
        if (!flag || !flag->is_boolean()) return fail(std::string(INVALID_PREFERENCE_TYPE));
    }
    // The loop above has shown that both flags exist and are booleans. Without that, operator[] on
    // a const object would be undefined for a missing key.
    if (p["telemetry"].get<bool>() || p["crashReports"].get<bool>()) {
        return fail(std::string(TELEMETRY_NOT_CONFIGURED));
    }
    for (const Range& range : RANGES) {
        const Json* value = member(p, range.key);
        if (!value || !value->is_number()) return fail(std::string(INVALID_NUMERIC_PREFERENCE));
        double number = value->get<double>();
        // NaN compares false with both ends of a range and would slip through the next test.
        if (!std::isfinite(number)) return fail(std::string(INVALID_NUMERIC_PREFERENCE));
        if (number < range.low || number > range.high) return fail(outside_range(range.key));
    }
    const Json* connection = member(p, "connection");
    if (!absent_or_null(connection) && !valid_connection(*connection)) {
        return fail(std::string(INVALID_CONNECTION));
    }
    return ok();
}

Result<Json> update_preferences(const std::filesystem::path& data_dir, const Json& input) {
    Json current = TRY(load_preferences(data_dir));
    const Json* patch = member(input, "patch");
    if (!patch || !patch->is_object()) return fail(std::string(INVALID_PREFERENCES));
    for (const auto& [key, value] : patch->items()) {
        if (!current.contains(key)) return fail(std::string(UNKNOWN_PREFERENCE));
        // The value is replaced whole, not merged: a patch to "connection" must carry the complete
        // connection, since fields left out are gone.
        current[key] = value;
    }
    // Checks the merged object, not just the patch, so an invalid stored value blocks updates
    // until a patch replaces it.
    TRY(validate_preferences(current));
    // The file is stored in the clear: free-text values (the model name, the layout) must not
    // carry a credential into it.
    TRY(files::no_secret(dump_compact(current)));
    TRY(files::json_write(data_dir / PREFERENCES_FILE, current));
    return current;
}

// The presence of the old provider file is the sign that keys are still to be retired. Once it is
// gone, a call ends at the stat() without touching the vault.
void Studio::retire_provider_keys(const fs::path& data_dir) {
    fs::path retired = data_dir / RETIRED_PROVIDERS_FILE;
    struct stat st {};
    if (::stat(retired.c_str(), &st) != 0) return;
    // The file goes only once the keys are gone, so a failed attempt is repeated next time.
    if (!vault::retire_provider_keys()) return;
    std::error_code ignored;
    // If the removal fails, the file stays and the next call goes through the vault again.
    fs::remove(retired, ignored);
}

}  // namespace studio_core
