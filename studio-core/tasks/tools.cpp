/*
 * Builds a new JSON array on each call from two lists of ids, asking the same `metadata` function
 * for both, so built-in and provider entries are made the same way.
 */
#include "studio-core/tasks/tools.hpp"

#include "studio-core/acp_providers.hpp"
#include "studio-core/cli_tools/discovery.hpp"
#include "studio-core/cli_tools/metadata.hpp"

namespace studio_core::tasks {

Json tools() {
    Json list = Json::array();
    for (std::string_view id : cli_tools::BUILT_IN_TOOLS) list.push_back(cli_tools::metadata(id));
    for (std::string_view id : acp_providers::ids()) list.push_back(cli_tools::metadata(id));
    return list;
}

}  // namespace studio_core::tasks
