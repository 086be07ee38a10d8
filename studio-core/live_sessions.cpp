#include "studio-core/live_sessions.hpp"

#include <mutex>
#include <optional>

namespace studio_core::live_sessions {

namespace {

struct Registry {
    std::mutex mutex;  // guards everything below
    bool closed = false;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> sdk;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void close_all() {
    std::lock_guard lock(registry().mutex);
    registry().closed = true;
}

void close_kind(Kind) {}

// No session is kept between turns in this build, so there is nothing to close yet.
void close_project(std::string_view) {}

void register_sdk(const std::filesystem::path& node, const std::filesystem::path& engine) {
    std::error_code ec;
    auto bridge = engine.parent_path() / "claude-sdk" / "claude-session.mjs";
    if (!std::filesystem::is_regular_file(bridge, ec) ||
        !std::filesystem::is_regular_file(node, ec)) {
        return;
    }
    std::lock_guard lock(registry().mutex);
    if (!registry().sdk) registry().sdk.emplace(node, bridge);
}

}  // namespace studio_core::live_sessions
