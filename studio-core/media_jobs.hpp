// Image-job controls: what the core keeps in memory for each running image job, so that a job
// can be cancelled and its child process ended. Safe to share between threads.
#pragma once

#include "studio-core/guarded.hpp"
#include "studio-core/process.hpp"

#include <atomic>
#include <memory>

namespace studio_core::media_jobs {

struct Control {
    std::atomic<bool> cancel{false};
    Guarded<std::shared_ptr<process::Child>> child;  // the job's process while one runs
};

}  // namespace studio_core::media_jobs
