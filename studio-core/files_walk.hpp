// The theme listing's seam for tests: the moment between opening a folder and looking at what
// it holds, where a test changes the disk to show that nothing swapped in is followed.
#pragma once

#include <functional>
#include <string>

namespace studio_core::files::detail {

// Called by `files::files` right after it opens a folder below the root and before it reads the
// folder's entries, with the folder's relative path. Empty outside tests; set it only while no
// listing runs.
extern std::function<void(const std::string& rel)> on_folder_opened;

}  // namespace studio_core::files::detail
