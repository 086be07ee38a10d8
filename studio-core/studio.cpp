/*
 * Creates the shared state behind Studio, answers whether a project is idle, and takes everything
 * down at exit. Shutdown runs in a fixed order: it closes quality reporting, records an orderly
 * end, flushes the reporter, then ends image jobs, tools, live sessions, background work and
 * engine runs, and finally cancels the tasks in memory. The helper-mode functions at the end start
 * a parent watch before they run their helper.
 */
#include "studio-core/studio.hpp"

#include "studio-core/app_quality.hpp"
#include "studio-core/cli_tools/cli_tools.hpp"
#include "studio-core/design_tools/serve.hpp"
#include "studio-core/files.hpp"
#include "studio-core/live_sessions.hpp"
#include "studio-core/media_jobs.hpp"
#include "studio-core/parent_watch.hpp"
#include "studio-core/process.hpp"
#include "studio-core/tasks/tasks.hpp"
#include "studio-core/tool_install/tool_install.hpp"

#include <sys/stat.h>

namespace studio_core {

Result<std::string> field(const Json& input, std::string_view name) {
    const Json* value = member(input, name);
    if (!value || !value->is_string()) {
        return fail(std::string(MISSING_INPUT) + std::string(name));
    }
    return value->get<std::string>();
}

Result<Studio> Studio::create(fs::path data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return files::err(ec);
    // Set explicitly because the folder may already exist with wider permissions, and a new one
    // gets its mode from the umask.
    if (::chmod(data_dir.c_str(), 0700) != 0) return files::err();
    auto inner = std::make_shared<Inner>();
    inner->root = std::move(data_dir);
    return Studio(std::move(inner));
}

void Studio::set_runtime(fs::path node, fs::path engine) {
    // Both registrations read the paths before they are moved into the shared state below.
    tool_install::register_runtime(node, inner_->root);
    live_sessions::register_sdk(node, engine);
    *inner_->runtime.lock() = RuntimePaths{std::move(node), std::move(engine)};
}

void Studio::enable_stage_previews() { inner_->stage_previews.store(true); }

// A project without a loaded task, or a task without a status, counts as idle. The answer holds
// only at the time of the check, since the table lock is released on return.
Result<void> Studio::ensure_idle(std::string_view project_id) {
    auto table = inner_->task_table.lock();
    auto it = table->find(std::string(project_id));
    if (it == table->end()) return ok();
    const Json* status = member(it->second.document, "status");
    if (status && *status == "running") return fail(std::string(STOP_RUNNING_TASK));
    return ok();
}

void Studio::shutdown() {
    // Set first, so that work ended further down is not reported as a failure.
    inner_->quality_stopped.store(true);

    Json lifecycle = Json::object();
    lifecycle["running"] = false;
    (void)files::json_write(inner_->root / app_quality::LIFECYCLE_FILE, lifecycle);

    // Copies the reporter out, so the lock is already free during the flush.
    std::optional<quality_reports::QualityReports> reporter = *inner_->quality.lock();
    if (reporter) {
        reporter->pause();
        reporter->flush(quality_reports::FLUSH_LIMIT);
    }

    {
        auto controls = inner_->image_controls.lock();
        for (auto& [key, control] : *controls) {
            // The flag is set before the child is killed, so a worker that sees its child end can
            // already find the cancellation.
            control->cancel.store(true);
            auto child = control->child.lock();
            if (*child) (*child)->kill_tree();
        }
    }

    cli_tools::shutdown();
    live_sessions::close_all();
    tasks::stop_background();

    {
        auto running = inner_->engine_pids.lock();
        for (auto& [pid, child] : *running) child->kill_tree();
        running->clear();
    }

    auto table = inner_->task_table.lock();
    for (auto& [project_id, task] : *table) {
        if (task.worker) {
            task.worker->kill_tree();
            task.worker.reset();
        }
        // Applies to every loaded task, including those with no worker.
        task.document["status"] = "cancelled";
        tasks::settle_draft_messages(task.document, "not-applied");
    }
}

std::int32_t codex_host() {
    parent_watch::start(false);
    return cli_tools::codex_host();
}

std::int32_t tool_worker() {
    parent_watch::start(false);
    return cli_tools::worker();
}

std::int32_t design_tools_worker() {
    parent_watch::start(true);
    return design_tools::serve();
}

}  // namespace studio_core
