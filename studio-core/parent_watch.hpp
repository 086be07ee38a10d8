// Process watch of helper processes, and ending a process with all its descendants.
// Safe to call from any thread.
#pragma once

#include <sys/types.h>

namespace studio_core::parent_watch {

// Starts the "parent-watch" thread of a helper process. `started_by_agent` is true for the
// design tool server: it then watches only the application named by KIV_STUDIO_APP_PID, and
// nothing when that variable is absent. When the watched process is gone the helper exits 1.
void start(bool started_by_agent);

// Ends with SIGKILL the process's group, the groups of its descendants and every descendant
// found in /proc (only the group when /proc cannot be read). Callers must know the id is still
// their unreaped child; process::Child::kill_tree guarantees that.
void kill_tree(pid_t pid);

}  // namespace studio_core::parent_watch
