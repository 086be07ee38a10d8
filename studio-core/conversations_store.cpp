// The conversation store folder `.kiv-studio/conversations`: the guard that every read and
// write passes, the saved tasks of the conversations, and the checks applied to a task taken
// from a file. No lock is taken here; the callers hold the locks of a switch.
#include "studio-core/conversations.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/task_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace studio_core::conversations {

// Checks each level from the top down and creates the missing ones, so a later step never passes
// through a link. The result is the `conversations` folder, not the `tasks` folder the loop ends
// on.
Result<fs::path> store(const fs::path& root) {
    fs::path folder = root;
    for (const char* name : {".kiv-studio", "conversations", "tasks"}) {
        folder /= name;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            // Only a missing entry leads to creation; another failure, such as denied access, is
            // returned as it is.
            if (errno != ENOENT) return files::err();
            if (::mkdir(folder.c_str(), 0777) != 0) return files::err();
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fail(std::string(STORAGE_NOT_LOCAL));
    }
    return root / ".kiv-studio" / "conversations";
}

// A missing file passes, since the first write to a path must get through. What exists must be a
// regular file of at most MAX_STORE_FILE_BYTES; a link is refused even when its target would
// qualify.
Result<void> safe_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return files::err();
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_STORE_FILE_BYTES) {
        return fail(std::string(STORAGE_FILE_UNSAFE));
    }
    return ok();
}

Result<Json> read(const fs::path& path, Json fallback) {
    TRY(safe_file(path));
    return files::json_read(path, std::move(fallback));
}

// Keeps absence apart from content: an empty optional means there is no file, which is how callers
// detect a missing journal or a project's first load.
Result<std::optional<Json>> read_if_present(const fs::path& path) {
    TRY(safe_file(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<Json>();
        return files::err();
    }
    Json value = TRY(files::json_read(path, Json(nullptr)));
    return std::optional<Json>(std::move(value));
}

Result<void> write(const fs::path& path, const Json& value) {
    TRY(safe_file(path));
    return files::json_write(path, value);
}

fs::path index_file(const fs::path& store) { return store / "index.json"; }
fs::path journal_file(const fs::path& store) { return store / "switch.json"; }
fs::path project_task_file(const fs::path& root) { return root / ".kiv-studio" / "task.json"; }

Result<void> save_index(const fs::path& store, const Index& index) {
    return write(index_file(store), to_json(index));
}

// The id is validated before it becomes part of a file name, so a path is built only from an
// accepted id. An accepted id `x` gives `tasks/x.json` under the store.
Result<fs::path> task_file(const fs::path& store, std::string_view id) {
    if (!valid_id(id)) return fail(std::string(INVALID_ID));
    return store / "tasks" / (std::string(id) + ".json");
}

Json blank_task(std::string_view project_id) { return tasks::empty_task(project_id); }

// Hands the same task back when its owner matches and the `messages`, `approvals` and `status`
// fields have the right types. Single messages and approvals are not examined here.
Result<Json> task_state(Json task, std::string_view project_id) {
    const Json* owner = member(task, "projectId");
    const Json* messages = member(task, "messages");
    const Json* approvals = member(task, "approvals");
    const Json* status = member(task, "status");
    if (!owner || !owner->is_string() || *owner != project_id || !messages ||
        !messages->is_array() || !approvals || !approvals->is_array() || !status ||
        !status->is_string()) {
        return fail(std::string(STATE_INVALID));
    }
    return task;
}

// Meant for a task read from disk: one still marked running there has no worker behind it any
// more. Other statuses pass through unchanged.
Json interrupted(Json task) {
    const Json* status = member(task, "status");
    if (!status || *status != "running") return task;
    task["status"] = "interrupted";
    tasks::settle_draft_messages(task, "not-applied");
    task["error"] = std::string(APP_CLOSED);
    return task;
}

Result<Json> current_task(const fs::path& root, std::string_view project_id,
                          const std::map<std::string, Task>& table) {
    // An entry in the map wins over the file and skips `interrupted`, because a task in memory may
    // really be running.
    auto entry = table.find(std::string(project_id));
    if (entry != table.end()) return task_state(entry->second.document, project_id);
    Json stored = TRY(read(project_task_file(root), blank_task(project_id)));
    Json task = TRY(task_state(std::move(stored), project_id));
    return interrupted(std::move(task));
}

// Replaces each approval of the task by the project's record with the same id; approvals without a
// match stay as they are, and records the task does not hold are not added.
void reconcile_approvals(Json& task, const std::vector<Json>& approvals) {
    if (!task.is_object()) return;
    if (!task.contains("approvals")) task["approvals"] = Json::array();
    Json& own = task["approvals"];
    if (!own.is_array()) return;
    for (Json& approval : own) {
        const Json* id = member(approval, "id");
        if (!id) continue;
        for (const Json& record : approvals) {
            const Json* record_id = member(record, "id");
            if (record_id && *record_id == *id) {
                approval = record;
                break;
            }
        }
    }
    // A task waiting for approval is finished once none is pending. If its only approval was
    // pending and the project's record says otherwise, the loop above copies that record in and
    // the task becomes complete.
    const Json* status = member(task, "status");
    if (!status || *status != "awaiting-approval") return;
    for (const Json& approval : own) {
        const Json* state = member(approval, "status");
        if (state && *state == "pending") return;
    }
    task["status"] = "complete";
    task["phase"] = "complete";
}

// Takes every failure, from a missing file to a malformed index, as having no active conversation.
// The index is not passed through `validate_index`, so the id is only what the file states.
std::optional<std::string> active_conversation(const fs::path& root) {
    Result<Json> stored = preview_json(root / ".kiv-studio" / "conversations" / "index.json");
    if (!stored) return std::nullopt;
    std::optional<Index> index = index_from_json(*stored);
    if (!index) return std::nullopt;
    return index->active_id;
}

}  // namespace studio_core::conversations
