// Agent tool registry: the agent-runner and Codex-host helper modes and the drivers' shutdown.
#pragma once

#include <cstdint>
#include <string_view>

namespace studio_core::cli_tools {

// The agent runner for one turn: a worker request on standard input, JSON lines on standard
// output. Returns the process exit code.
std::int32_t worker();
// The Codex host helper process; returns its exit code.
std::int32_t codex_host();
// Stops the kept agent-tool connections of every driver. Safe to call more than once.
void shutdown();
// True for 1 to 32 characters from a-z, 0-9, "_" and "-".
bool effort_id(std::string_view text);

}  // namespace studio_core::cli_tools
