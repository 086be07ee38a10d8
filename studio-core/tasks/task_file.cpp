/*
 * Makes and edits the JSON values in which a chat turn is stored. The builders return new values,
 * with `reply` resting on `message`, while settling drafts changes the given task in place.
 * Members that are missing or of the wrong type lead to a fallback or to no change, not to an
 * error.
 */
#include "studio-core/tasks/task_file.hpp"

#include "studio-core/cli_tools/discovery.hpp"
#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"

namespace studio_core::tasks {

Json empty_task(std::string_view project_id) {
    return Json{{"id", files::id()},
                {"projectId", std::string(project_id)},
                {"status", "idle"},
                {"phase", "plan"},
                {"messages", Json::array()},
                {"costUsd", 0},
                {"attempt", 1},
                {"approvals", Json::array()}};
}

Json message(std::string_view role, std::string_view content, std::string_view kind) {
    return Json{{"id", files::id()},
                {"role", std::string(role)},
                {"content", std::string(content)},
                {"createdAt", files::now()},
                {"kind", std::string(kind)}};
}

// Discovery's own validation decides, so this answer cannot drift from it; the error it gives for
// an unknown name is dropped.
bool known_tool(std::string_view tool) { return cli_tools::valid_tool(tool).ok(); }

Json reply(std::string_view content, const Json& tool) {
    Json made = message("assistant", content, "message");
    if (tool.is_string() && known_tool(tool.get_ref<const std::string&>())) made["tool"] = tool;
    return made;
}

std::string note_in(std::string_view text, bool first) {
    // Only the first separator splits the text: `a / b / c` gives `a` or `b / c`. The 3 added
    // below is the separator's length.
    std::size_t separator = text.find(" / ");
    if (separator == std::string_view::npos) return std::string(text);
    return std::string(conversations::text::trim(first ? text.substr(0, separator) : text.substr(separator + 3)));
}

std::string tool_name(const Json& task) {
    const Json* tool = member(task, "tool");
    return tool && tool->is_string() ? tool->get<std::string>() : std::string();
}

void settle_draft_messages(Json& task, std::string_view outcome) {
    // Checked before anything is touched, so an unknown word can never be stored as a status.
    if (outcome != "normal" && outcome != "not-applied" && outcome != "proposed") return;
    if (!task.is_object()) return;
    auto messages = task.find("messages");
    if (messages == task.end() || !messages->is_array()) return;
    for (Json& message : *messages) {
        const Json* role = member(message, "role");
        const Json* status = member(message, "proposalStatus");
        // Messages without a role or status, and those already settled, stay as they are, so a
        // second call finds no draft left to change.
        if (!role || *role != "assistant" || !status || *status != "draft") continue;
        if (outcome == "normal") {
            message.erase("proposalStatus");
        } else {
            message["proposalStatus"] = std::string(outcome);
        }
    }
}

}  // namespace studio_core::tasks
