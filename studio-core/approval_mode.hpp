// Whether a project's proposed edits wait for the merchant ("ask"), are applied at once for
// this run of the application ("accept-edits", kept in memory) or always ("always-edits",
// kept in the registry record as "approvalMode"). Studio::project_approval_mode reads and sets
// it under the accept-edits mutex; the registry change inside takes the registry lock.
#pragma once

#include <array>
#include <string_view>

namespace studio_core::approval_mode {

inline constexpr std::string_view ASK = "ask";
inline constexpr std::string_view ACCEPT_EDITS = "accept-edits";
inline constexpr std::string_view ALWAYS_EDITS = "always-edits";
inline constexpr std::string_view REGISTRY_KEY = "approvalMode";
inline constexpr std::string_view UNKNOWN_MODE = "Unknown approval mode";

}  // namespace studio_core::approval_mode
