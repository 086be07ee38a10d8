/*
 * Keeps one process-wide list of child processes behind a lock; a tracked child stays in it, kept
 * alive by its shared pointer, until a stop takes the whole list.
 */
#include "studio-core/tasks/tasks.hpp"

#include "studio-core/guarded.hpp"

#include <vector>

namespace studio_core::tasks {

namespace {
Guarded<std::vector<std::shared_ptr<process::Child>>>& background() {
    static Guarded<std::vector<std::shared_ptr<process::Child>>> children;
    return children;
}
}  // namespace

void track_background(std::shared_ptr<process::Child> child) {
    background().lock()->push_back(std::move(child));
}

void stop_background() {
    std::vector<std::shared_ptr<process::Child>> taken;
    // The lock lasts for this line only, so killing and reaping do not hold up `track_background`.
    // A child added after the swap waits for the next stop.
    taken.swap(*background().lock());
    for (auto& child : taken) {
        child->kill_tree();
        child->reap();
    }
}

}  // namespace studio_core::tasks
