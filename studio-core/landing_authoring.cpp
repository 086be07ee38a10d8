/*
 * Takes the registry lock before looking the project up and returns that same lock, so the answer
 * still holds while the caller keeps the guard.
 */
#include "studio-core/landing_authoring.hpp"

namespace studio_core::landing_authoring {

Operations& operations() {
    static Operations registry;
    return registry;
}

Result<StartGuard> start_guard(std::string_view project_id) {
    StartGuard guard(operations().mutex);
    if (operations().projects.count(std::string(project_id)) != 0) {
        return fail(std::string(PREVIEW_BEING_PREPARED));
    }
    return guard;
}

}  // namespace studio_core::landing_authoring
