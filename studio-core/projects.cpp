// The project command router: the default route for every command name that no other route
// takes. Called with the router's project lock held.
#include "studio-core/projects.hpp"

#include "studio-core/studio.hpp"

namespace studio_core {

Result<Json> Studio::project_command(std::string_view, Json) {
    return fail(std::string(projects::NOT_AVAILABLE));
}

}  // namespace studio_core
