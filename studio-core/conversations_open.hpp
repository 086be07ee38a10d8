// A project's conversations opened for a command that may change them: the conversation lock,
// the project state lock and the task map are taken in that order and held for as long as the
// value lives (they are released in the reverse order), and the store is loaded.
#pragma once

#include "studio-core/conversations.hpp"
#include "studio-core/guarded.hpp"
#include "studio-core/studio.hpp"

#include <mutex>

namespace studio_core::conversations {

struct Open {
    std::unique_lock<std::mutex> conversation;
    std::unique_lock<std::mutex> state;
    Guarded<Studio::TaskTable>::Locked table;
    std::string project_id;
    fs::path root;
    fs::path store;
    Index index;
};

// Finds the project named by the input's `projectId` and loads its conversations.
[[nodiscard]] Result<Open> open(Studio& studio, const Json& input);

}  // namespace studio_core::conversations
