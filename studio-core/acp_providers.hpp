// The table of agents that speak the Agent Client Protocol: one constant record per provider,
// in the fixed order in which providers are listed. Read-only data, safe from any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace studio_core::acp_providers {

struct Spec {
    std::string_view id;       // compared exactly, case-sensitive
    std::string_view name;     // display name
    std::string_view vendor;   // short vendor key
    std::string_view command;  // executable name of the provider's command-line tool
    std::vector<std::string_view> acp_args;  // arguments that start ACP mode (may be empty)
    std::string_view sign_in_command;         // shown to the merchant; may be empty
};

// The record whose id equals `id` exactly, or null.
const Spec* spec(std::string_view id);

// The seventeen provider ids in table order.
const std::array<std::string_view, 17>& ids();

}  // namespace studio_core::acp_providers
