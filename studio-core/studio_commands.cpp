/*
 * Builds the JSON answers for the start of the interface, preference changes and diagnostics, from
 * what the Studio object holds and the fixed texts of the header. Both diagnostic commands go
 * through one helper, so what is shown and what is exported differ only in the key of the
 * limitations list and in the logging notes. A failing step wrapped in TRY ends the command and
 * becomes its result.
 */
#include "studio-core/studio_commands.hpp"

#include "studio-core/files.hpp"
#include "studio-core/preferences.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/tools.hpp"

namespace studio_core::commands {

namespace {

template <std::size_t N>
Json texts(const std::array<std::string_view, N>& list) {
    Json array = Json::array();
    for (std::string_view text : list) array.push_back(std::string(text));
    return array;
}

Json strings(const std::vector<std::string>& list) {
    Json array = Json::array();
    for (const std::string& text : list) array.push_back(text);
    return array;
}

// The device summary both diagnostics share; the list of limitations goes under `checks_key`.
Result<Json> summary(Studio& studio, std::string_view checks_key) {
    // Only the number of projects is used below, so no project content reaches a diagnostic answer
    // or file.
    std::vector<Json> projects = TRY(studio.projects());
    std::vector<std::string> observed = TRY(studio.observed_uploads());
    Json summary = Json::object();
    summary["version"] = std::string(VERSION);
    summary["platform"] = std::string(PLATFORM);
    summary["projectCount"] = projects.size();
    summary[std::string(checks_key)] = texts(KNOWN_LIMITATIONS);
    summary["observed"] = strings(observed);
    return summary;
}

}  // namespace

Result<Json> studio_bootstrap(Studio& studio) {
    // No result is taken from this call, so the answer does not tell whether it worked.
    studio.retire_provider_keys(studio.data_dir());
    std::vector<Json> projects = TRY(studio.projects());
    Json preferences = TRY(load_preferences(studio.data_dir()));
    Json answer = Json::object();
    answer["version"] = std::string(VERSION);
    answer["projects"] = Json(projects);
    answer["preferences"] = std::move(preferences);
    answer["tools"] = tasks::tools();
    answer["native"] = true;
    answer["blocked"] = texts(KNOWN_LIMITATIONS);
    return answer;
}

Result<Json> preferences_update(Studio& studio, const Json& input) {
    return update_preferences(studio.data_dir(), input);
}

Result<Json> diagnostics_read(Studio& studio) {
    Json answer = TRY(summary(studio, "checks"));
    answer["logs"] = texts(LOGGING_NOTES);
    return answer;
}

Result<Json> diagnostics_export(Studio& studio) {
    // A new id for each call gives every export a name of its own.
    fs::path target = studio.data_dir() / (std::string(DIAGNOSTICS_PREFIX) + files::id() + ".json");
    // Only fixed texts and counts go into the file: nothing the merchant stored, no token.
    Json content = TRY(summary(studio, "limitations"));
    TRY(files::json_write(target, content));
    // A Linux path may hold bytes that are not UTF-8, which a JSON string cannot carry; for such a
    // folder the answered path can differ from the real one.
    return Json{{"path", files::utf8_lossy(target.string())}};
}

}  // namespace studio_core::commands
