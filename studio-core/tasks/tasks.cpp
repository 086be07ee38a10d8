#include "studio-core/tasks/tasks.hpp"

#include "studio-core/guarded.hpp"

#include <vector>

namespace studio_core::tasks {

namespace {
Guarded<std::vector<std::shared_ptr<process::Child>>>& background() {
    static Guarded<std::vector<std::shared_ptr<process::Child>>> children;
    return children;
}
}  // namespace

void track_background(std::shared_ptr<process::Child> child) {
    background().lock()->push_back(std::move(child));
}

void stop_background() {
    std::vector<std::shared_ptr<process::Child>> taken;
    taken.swap(*background().lock());
    for (auto& child : taken) {
        child->kill_tree();
        child->reap();
    }
}

void settle_draft_messages(Json& task, std::string_view outcome) {
    Json* messages = task.is_object() && task.contains("messages") ? &task["messages"] : nullptr;
    if (!messages || !messages->is_array()) return;
    for (Json& message : *messages) {
        const Json* role = member(message, "role");
        const Json* status = member(message, "proposalStatus");
        if (role && *role == "assistant" && status && *status == "draft") {
            message["proposalStatus"] = std::string(outcome);
        }
    }
}

}  // namespace studio_core::tasks
