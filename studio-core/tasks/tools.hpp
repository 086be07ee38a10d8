// The agent tools that can be chosen for a task, as the interface lists them. Safe to call from
// any thread; the router calls it under the project lock.
#pragma once

#include "studio-core/json.hpp"

namespace studio_core::tasks {

// The four built-in tools, then every Agent Client Protocol provider in table order, each as
// its tool-list object.
Json tools();

}  // namespace studio_core::tasks
