/*
 * Reads or sets how a project's proposed edits are approved. One mode lives in the registry
 * record, another in an in-memory set of project ids, and a project found in neither is in "ask".
 * A change goes to the registry first and then to the set, under one mutex.
 */
#include "studio-core/approval_mode.hpp"

#include "studio-core/registry.hpp"
#include "studio-core/studio.hpp"

namespace studio_core {

Result<Json> Studio::project_approval_mode(const Json& project, const Json* requested) {
    using namespace approval_mode;
    std::string id = TRY(field(project, "id"));
    // Held across the registry change, so that a read never sees half of a change and two
    // changes never interleave.
    auto accepted = inner_->accept_edits.lock();
    const Json* stored = member(project, REGISTRY_KEY);
    bool persisted = stored && *stored == ALWAYS_EDITS;
    if (!requested) {
        std::string_view mode = persisted ? ALWAYS_EDITS : accepted->count(id) ? ACCEPT_EDITS : ASK;
        return Json{{"mode", std::string(mode)}};
    }
    if (!requested->is_string() ||
        (*requested != ASK && *requested != ACCEPT_EDITS && *requested != ALWAYS_EDITS)) {
        return fail(std::string(UNKNOWN_MODE));
    }
    bool always = *requested == ALWAYS_EDITS;
    // The registry is touched only when this flag flips. Going from "always-edits" to
    // "accept-edits" erases the key, then inserts the id below; if the registry change fails, TRY
    // returns with the set unchanged.
    if (always != persisted) {
        TRY(change_projects([&](std::vector<Json>& list) -> Result<void> {
            for (Json& record : list) {
                const Json* record_id = member(record, "id");
                if (!record_id || *record_id != id) continue;
                if (always) {
                    record[REGISTRY_KEY] = std::string(ALWAYS_EDITS);
                } else {
                    record.erase(std::string(REGISTRY_KEY));
                }
                return ok();
            }
            return fail(std::string(registry::PROJECT_MISSING));
        }));
    }
    if (*requested == ACCEPT_EDITS) {
        accepted->insert(id);
    } else {
        accepted->erase(id);
    }
    return Json{{"mode", *requested}};
}

}  // namespace studio_core
