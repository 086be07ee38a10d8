// Design tool server: JSON-RPC 2.0 over standard input and output, started by an agent.
#pragma once

#include <cstdint>

namespace studio_core::design_tools {

// Serves until standard input ends; returns the process exit code.
std::int32_t serve();

}  // namespace studio_core::design_tools
