// The task document: the JSON record of one project's (or one conversation's) chat turn and
// its messages, stored as ".kiv-studio/task.json". These helpers make fresh tasks and
// messages and settle draft proposals; they keep every field they do not know. Pure functions
// over the values given, safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <string>
#include <string_view>

namespace studio_core::tasks {

// A fresh task: `id`, `projectId`, `status` "idle", `phase` "plan", empty `messages`,
// `costUsd` 0, `attempt` 1, empty `approvals`, in this order.
Json empty_task(std::string_view project_id);

// {`id`, `role`, `content`, `createdAt`, `kind`}: a new id and the current time.
Json message(std::string_view role, std::string_view content, std::string_view kind);

// True for the built-in agent tools and the Agent Client Protocol providers.
bool known_tool(std::string_view tool);

// An assistant reply of kind "message"; it names the tool only when `tool` is a known one.
Json reply(std::string_view content, const Json& tool);

// One language half of a bilingual note: the first half (Arabic) when `first` is set, else the
// second, trimmed; a text without " / " comes back unchanged.
std::string note_in(std::string_view text, bool first);

// The task's `tool` when it is a text, else "".
std::string tool_name(const Json& task);

// Settles the assistant messages whose proposal is still "draft": "normal" drops the status,
// "not-applied" and "proposed" replace it; any other word changes nothing.
void settle_draft_messages(Json& task, std::string_view outcome);

}  // namespace studio_core::tasks
