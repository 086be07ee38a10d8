// Registry of agent sessions kept alive between turns. Safe to call from any thread.
#pragma once

#include <filesystem>

namespace studio_core::live_sessions {

enum class Kind { claude, codex };

// Marks the registry closed and closes every kept session, ending its process.
void close_all();
// Closes every live session of one kind (the sign-in changed).
void close_kind(Kind kind);
// Records the Node runtime and "claude-sdk/claude-session.mjs" beside the engine script as the
// bridge of Claude live sessions, once per process, when both are files.
void register_sdk(const std::filesystem::path& node, const std::filesystem::path& engine);

}  // namespace studio_core::live_sessions
