// Task subsystem services used by the core object: its background processes and the outcome
// of draft proposals when a task ends. Safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/process.hpp"
#include "studio-core/tasks/task_file.hpp"

#include <memory>
#include <string_view>

namespace studio_core::tasks {

// Background processes of the task subsystem, ended together at shutdown.
void track_background(std::shared_ptr<process::Child> child);
void stop_background();

}  // namespace studio_core::tasks
