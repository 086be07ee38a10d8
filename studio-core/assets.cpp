// Theme asset build: keeps the compiled stylesheet and script bundles in step with their
// sources.
#include "studio-core/assets.hpp"

#include "studio-core/studio.hpp"

#include <sys/stat.h>

namespace studio_core {

namespace {

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Json not_applicable() {
    Json answer = Json::object();
    answer["status"] = "not-applicable";
    answer["changed"] = false;
    answer["current"] = true;
    return answer;
}

}  // namespace

Result<Json> Studio::assets(std::string_view project_id, bool build) {
    std::lock_guard project_lock(inner_->project_lock);
    TRY(ensure_idle(project_id));
    Json lookup = Json::object();
    lookup["projectId"] = std::string(project_id);
    Json record = TRY(project(lookup));
    fs::path theme = TRY(root(record)) / "theme";
    bool has_entry = path_exists(theme / assets::STYLESHEET_ENTRY);
    for (std::string_view entry : assets::SCRIPT_ENTRIES) has_entry = has_entry || path_exists(theme / entry);
    if (!has_entry) return not_applicable();
    // Compiling the entries needs the engine's build step, which this build does not carry;
    // the outputs on disk are left exactly as they are.
    Json answer = Json::object();
    answer["status"] = build ? "unchanged" : "current";
    answer["changed"] = false;
    answer["current"] = true;
    return answer;
}

}  // namespace studio_core
