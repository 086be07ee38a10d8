// Task services around approvals: the task's copies of its proposals follow the approvals
// file after a decision, merchant pictures are placed before a turn that may edit the theme,
// and recently approved paths are known to the next turn.
#include "studio-core/applied_images.hpp"
#include "studio-core/approvals.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/recent_paths.hpp"

#include <algorithm>

namespace studio_core {

using approvals::text_is;

// The task table stays locked from the lookup to the write of task.json. The list decides content
// and order: its records whose id is among the task's copies replace those copies, and a copy
// whose id is gone from the list drops out.
void Studio::refresh_task_approvals(std::string_view project_id, const std::vector<Json>& list) {
    auto table = inner_->task_table.lock();
    auto entry = table->find(std::string(project_id));
    if (entry == table->end()) return;
    Json& task = entry->second.document;
    const Json* listed = member(task, "approvals");
    Json kept = Json::array();
    for (const Json& record : list) {
        const Json* id = member(record, "id");
        // A task without an approvals array matches nothing, so kept stays empty and the task ends
        // with an empty array.
        if (!id || !listed || !listed->is_array()) continue;
        bool ours = std::any_of(listed->begin(), listed->end(), [&](const Json& copy) {
            const Json* copy_id = member(copy, "id");
            return copy_id && *copy_id == *id;
        });
        if (ours) kept.push_back(record);
    }
    bool pending = std::any_of(kept.begin(), kept.end(), [](const Json& r) { return text_is(r, "status", "pending"); });
    // The proposing message changes only once no kept record is pending. With two records, one
    // allowed is enough to clear its proposalStatus, none allowed makes it "not-applied", and one
    // still pending leaves it as it is.
    if (!pending && !kept.empty()) {
        bool allowed = std::any_of(kept.begin(), kept.end(), [](const Json& r) { return text_is(r, "status", "allowed"); });
        const Json* message_id = member(task, "proposalMessageId");
        // The contains check keeps operator[] from adding a null "messages" entry to a task that
        // has none.
        Json* messages = task.is_object() && task.contains("messages") ? &task["messages"] : nullptr;
        if (message_id && messages && messages->is_array()) {
            for (Json& message : *messages) {
                const Json* id = member(message, "id");
                if (!id || *id != *message_id || !text_is(message, "proposalStatus", "proposed")) continue;
                if (allowed) {
                    message.erase("proposalStatus");
                } else {
                    message["proposalStatus"] = "not-applied";
                }
                break;
            }
        }
    }
    if (!task.is_object()) return;
    task["approvals"] = std::move(kept);
    // This also completes a waiting task when kept is empty, although the message step above is
    // skipped then.
    if (text_is(task, "status", "awaiting-approval") && !pending) {
        task["status"] = "complete";
        task["phase"] = "complete";
    }
    // Best effort: the task in memory stays the truth until the next successful write.
    Result<Json> record = project(Json{{"projectId", std::string(project_id)}});
    Result<fs::path> folder = record ? root(*record) : Result<fs::path>(files::err());
    if (folder) (void)files::json_write(*folder / ".kiv-studio" / "task.json", task);
}

Result<void> Studio::place_attached_images(std::string_view project_id, Json& request) {
    const Json* references = member(request, "visualReferences");
    if (!references || !references->is_array() ||
        std::none_of(references->begin(), references->end(),
                     [](const Json& entry) { return attachments::merchant_image(entry); })) {
        return ok();
    }
    // Held from the status check to the end, so no other holder of this lock can act between the
    // check, the placing and the record update. The table lock is released sooner, at the end of
    // its block.
    std::lock_guard state(inner_->project_lock);
    {
        auto table = inner_->task_table.lock();
        auto entry = table->find(std::string(project_id));
        if (entry != table->end() && (text_is(entry->second.document, "status", "running") ||
                                      text_is(entry->second.document, "status", "awaiting-approval"))) {
            return fail(std::string(approvals::FINISH_CURRENT_REQUEST));
        }
    }
    Json record = TRY(project(Json{{"projectId", std::string(project_id)}}));
    fs::path folder = TRY(root(record));
    Json statuses = TRY(attachments::place_in_theme(folder, *references));
    // Worked out before statuses is moved into the request. If no entry says "added", the project
    // record is left alone, but the request still gets the statuses.
    bool added = std::any_of(statuses.begin(), statuses.end(), [](const Json& s) { return text_is(s, "status", "added"); });
    if (added) TRY(update(record));
    request["attachedAssets"] = std::move(statuses);
    return ok();
}

Result<std::vector<std::string>> Studio::recent_context_paths(std::string_view project_id, const fs::path& project_dir) {
    // A copy of the task, so the search under the theme folder runs without the table lock; a
    // project with no task passes null.
    Json task = nullptr;
    {
        auto table = inner_->task_table.lock();
        auto entry = table->find(std::string(project_id));
        if (entry != table->end()) task = entry->second.document;
    }
    return tasks::recent_approved_paths(project_dir / "theme", project_id, task);
}

}  // namespace studio_core
