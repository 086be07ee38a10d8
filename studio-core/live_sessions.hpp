// Registry of agent sessions kept alive between turns. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace studio_core::live_sessions {

enum class Kind { claude, codex };

// Marks the registry closed and closes every kept session, ending its process.
void close_all();
// Closes every live session of one kind (the sign-in changed).
void close_kind(Kind kind);
// Closes every live session kept for the project (reason "project closed"); cannot fail.
void close_project(std::string_view project_id);
// Records the Node runtime and "claude-sdk/claude-session.mjs" beside the engine script as the
// bridge of Claude live sessions, once per process, when both are files.
void register_sdk(const std::filesystem::path& node, const std::filesystem::path& engine);

}  // namespace studio_core::live_sessions
