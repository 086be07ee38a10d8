// The project registry: "projects.json" in the data folder, a JSON array of project records,
// newest first. No state in memory; every change is made by a caller holding the project lock.
#include "studio-core/registry.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>

namespace studio_core {

namespace {

// The Arabic noun changes with the number: one and two are words without a digit, 3 to 10 take the
// plural, and 11 or more take another form.
std::string arabic_total(std::size_t total) {
    if (total == 1) return "مشروع واحد";
    if (total == 2) return "مشروعين";
    if (total <= 10) return std::to_string(total) + " مشاريع";
    return std::to_string(total) + " مشروعًا";
}

// Each failure on the way, from a missing folder to an unreadable state file, reads as "not
// uploaded", so one broken project cannot fail the summary for the others.
bool has_uploaded_copy(Studio& studio, const Json& record) {
    Result<fs::path> folder = studio.root(record);
    if (!folder) return false;
    Result<Json> state = files::json_read(*folder / ".kiv-studio" / "project.json", Json::object());
    if (!state) return false;
    const Json* copy = member(*state, "working_copy");
    const Json* version = copy ? member(*copy, "server_version") : nullptr;
    return version && version->is_string() && !version->get<std::string>().empty();
}

}  // namespace

// Zero uploads are answered first, which also covers an empty registry. The noun follows the
// total, not the count: "1 of 3 projects", but "1 of 1 project".
std::string registry::observed_line(std::size_t uploaded, std::size_t total) {
    if (uploaded == 0) return std::string(NO_UPLOADS);
    std::string count = std::to_string(uploaded);
    return "رُفعت نسخة عمل إلى كيڤ من " + count + " من أصل " + arabic_total(total) +
           " على هذا الجهاز. / A working copy was uploaded to Kiv from " + count + " of " +
           std::to_string(total) + " " + (total == 1 ? "project" : "projects") +
           " on this device.";
}

Result<std::vector<Json>> Studio::projects() {
    Json list = TRY(files::json_read(inner_->root / "projects.json", Json::array()));
    // Damage is an error and not an empty list. Otherwise change_projects would go on to save over
    // the damaged file.
    if (!list.is_array()) return fail(std::string(registry::REGISTRY_DAMAGED));
    return std::vector<Json>(list.begin(), list.end());
}

// Replaces the whole list, so `records` must hold every project that is to stay registered.
Result<void> Studio::save_projects(const std::vector<Json>& records) {
    Json list = Json::array();
    for (const Json& record : records) list.push_back(record);
    return files::json_write(inner_->root / "projects.json", list);
}

Result<Json> Studio::project(const Json& input) {
    std::string id = TRY(field(input, "projectId"));
    std::vector<Json> list = TRY(projects());
    for (Json& record : list) {
        // Records are not checked when the list is read, so one without a text id is passed over
        // here. If two share an id, the first wins.
        const Json* record_id = member(record, "id");
        if (record_id && record_id->is_string() && record_id->get<std::string>() == id) {
            return std::move(record);
        }
    }
    return fail(std::string(registry::NOT_REGISTERED));
}

Result<fs::path> Studio::root(const Json& project) {
    fs::path folder = TRY(field(project, "root"));
    fs::path theme = folder / "theme";
    struct stat st {};
    // stat follows links, so this test alone would accept a link to a directory. The lstat below
    // looks at the entry itself and refuses it; a link to nothing already fails here as an
    // unavailable folder.
    if (::stat(theme.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(std::string(registry::FOLDER_UNAVAILABLE));
    }
    if (::lstat(theme.c_str(), &st) != 0) return files::err();
    if (S_ISLNK(st.st_mode)) return fail(std::string(registry::THEME_IS_LINK));
    return folder;
}

Result<void> Studio::change_projects(const std::function<Result<void>(std::vector<Json>&)>& change) {
    // Held over the read, the change and the write, so that two callers cannot overwrite each
    // other's changes. If `change` fails, nothing is saved.
    std::lock_guard held(inner_->registry_lock);
    std::vector<Json> list = TRY(projects());
    TRY(change(list));
    return save_projects(list);
}

// Takes just the id from `project`. The other fields of the caller's copy are not stored; the
// record on disk is marked dirty, stamped with the time and returned.
Result<Json> Studio::update(const Json& project) {
    Json stored;
    TRY(change_projects([&](std::vector<Json>& list) -> Result<void> {
        const Json* wanted = member(project, "id");
        for (Json& record : list) {
            const Json* id = member(record, "id");
            // A missing id on either side never matches, so a `project` without one ends in
            // PROJECT_MISSING.
            if (!wanted || !id || *id != *wanted) continue;
            record["dirty"] = true;
            record["updatedAt"] = files::now();
            stored = record;
            return ok();
        }
        return fail(std::string(registry::PROJECT_MISSING));
    }));
    return stored;
}

Result<std::vector<Json>> Studio::approvals(const fs::path& project_dir) {
    Json list =
        TRY(files::json_read(project_dir / ".kiv-studio" / "approvals.json", Json::array()));
    if (!list.is_array()) return fail(std::string(registry::APPROVALS_DAMAGED));
    return std::vector<Json>(list.begin(), list.end());
}

// Gives one line on success. Its total counts every registered record, including those whose
// folder is gone.
Result<std::vector<std::string>> Studio::observed_uploads() {
    std::vector<Json> list = TRY(projects());
    std::size_t uploaded = 0;
    for (const Json& record : list) {
        if (has_uploaded_copy(*this, record)) ++uploaded;
    }
    return std::vector<std::string>{registry::observed_line(uploaded, list.size())};
}

}  // namespace studio_core
