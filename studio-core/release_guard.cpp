// Release guard: whether project work runs that an application update must not interrupt.
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>

namespace studio_core {

namespace {

constexpr std::string_view UPDATE_BUSY = "UPDATE_BUSY";
constexpr std::string_view UPDATE_PROJECT_REVIEW_REQUIRED = "UPDATE_PROJECT_REVIEW_REQUIRED";

// A missing or non-text value matches nothing, so a task or install without a status does not
// count as running.
bool in(const Json* value, std::initializer_list<std::string_view> texts) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    for (std::string_view t : texts) {
        if (text == t) return true;
    }
    return false;
}

// Work other than the project lock: live workers, running tasks, engine runs, installs.
bool work_running(Inner& inner) {
    {
        // The inner block drops this handle before the next table is locked, so the function does
        // not hold two of these locks together.
        auto table = inner.task_table.lock();
        for (auto& [id, task] : *table) {
            if (task.worker) return true;
            if (in(member(task.document, "status"), {"running", "awaiting-approval"})) return true;
        }
    }
    if (!inner.engine_pids.lock()->empty()) return true;
    {
        auto installs = inner.tool_installs.lock();
        for (auto& [tool, status] : *installs) {
            if (in(member(status, "status"), {"downloading", "verifying", "installing"})) {
                return true;
            }
        }
    }
    return false;
}

// A project whose store work is not settled needs the merchant's review before an update.
Result<void> project_settled(Studio& studio, const Json& record) {
    std::string root = TRY(field(record, "root"));
    fs::path theme = fs::path(root) / "theme";
    struct stat st {};
    if (::lstat(theme.c_str(), &st) != 0) {
        // No theme entry means nothing to protect, so the project counts as settled. Other lstat
        // errors leave its state unknown and ask for a review. A link counts as an entry, even if
        // its target is gone.
        if (errno == ENOENT) return ok();
        return fail(std::string(UPDATE_PROJECT_REVIEW_REQUIRED));
    }
    Result<Json> remote =
        files::json_read(fs::path(root) / ".kiv-studio" / "remote.json", Json::object());
    // A state file that cannot be read is treated as unsettled work, since a pending write could
    // not be ruled out.
    if (!remote) return fail(std::string(UPDATE_PROJECT_REVIEW_REQUIRED));
    const Json* pending = member(*remote, "pending_write");
    const Json* render = member(*remote, "render_pending");
    // The two markers are read differently: a "render_pending" of false is settled, while
    // "pending_write" must be absent or null.
    bool unsettled = (pending && !pending->is_null()) ||
                     (render && !render->is_null() && *render != false) ||
                     in(member(*remote, "remote_state"),
                        {"writing", "unknown", "creating", "uploading", "reconciling"});
    (void)studio;
    if (unsettled) return fail(std::string(UPDATE_PROJECT_REVIEW_REQUIRED));
    return ok();
}

}  // namespace

bool Studio::release_work_idle() {
    // Tries the lock without waiting, so a running project command gives an immediate "not idle".
    // The lock is released on return, so the answer holds just for that moment.
    std::unique_lock project(inner_->project_lock, std::try_to_lock);
    if (!project.owns_lock()) return false;
    return !work_running(*inner_);
}

// `install` runs while the project lock is still held, so commands that need that lock wait until
// it returns. Running work answers UPDATE_BUSY before project files are read.
Result<void> Studio::with_release_idle(const std::function<Result<void>()>& install) {
    std::unique_lock project(inner_->project_lock, std::try_to_lock);
    if (!project.owns_lock()) return fail(std::string(UPDATE_BUSY));
    if (work_running(*inner_)) return fail(std::string(UPDATE_BUSY));
    std::vector<Json> records = TRY(projects());
    // The first project that is not settled ends the call, and `install` is not run.
    for (const Json& record : records) TRY(project_settled(*this, record));
    return install();
}

}  // namespace studio_core
