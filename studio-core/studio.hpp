// Studio: the one object through which the application reaches the core library. A cheap
// handle over shared state (copies share it); every map sits behind its own mutex, so a Studio
// may be used from any thread at once. Lock order: task_lock before project_lock;
// image_list_lock before project_lock; the short map locks are innermost and never held across
// a child-process wait or a network call (only shutdown ends processes while holding them).
#pragma once

#include "studio-core/guarded.hpp"
#include "studio-core/json.hpp"
#include "studio-core/quality_reports.hpp"
#include "studio-core/result.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio_core {

namespace fs = std::filesystem;

namespace conversations {
struct Conversation;
struct Index;
}
namespace media_jobs {
struct Control;
}
namespace process {
class Child;
}

inline constexpr std::string_view STOP_RUNNING_TASK =
    "أوقف المهمة قبل تعديل الملفات. / Stop the running task before editing files.";
inline constexpr std::string_view MISSING_INPUT = "Missing input: ";

// The in-memory task of one project: its task document and the agent-runner child while a
// turn runs.
struct Task {
    Json document = Json::object();
    std::shared_ptr<process::Child> worker;
};

struct RuntimePaths {
    fs::path node;
    fs::path engine;
};

struct Inner {
    // The attached reporter; empty until attached.
    Guarded<std::optional<quality_reports::QualityReports>> quality;
    // Keys of terminal failures already reported in this run (at most 512), oldest first.
    // Never locked together with `quality`.
    Guarded<std::deque<std::string>> recent_failures;
    Guarded<std::map<std::pair<std::string, std::string>, std::shared_ptr<media_jobs::Control>>>
        image_controls;
    std::mutex image_work_lock;  // held while an image worker reads and writes its job record
    std::mutex image_list_lock;  // held while image jobs are listed or deleted
    fs::path root;               // the application data folder
    std::mutex project_lock;     // serialises changes of project files, state and the registry
    std::mutex task_lock;        // serialises reads and changes of task and conversation state
    // Guards every read-change-write of the registry "projects.json"; taken after project_lock
    // and a project's approvals lock, never while the task table is held.
    std::mutex registry_lock;
    Guarded<std::map<std::string, Task>> task_table;
    Guarded<std::optional<RuntimePaths>> runtime;
    // Engine runs in progress, by process id. Entries are our unreaped children, so ending one
    // can never signal a process that reused its id.
    Guarded<std::map<std::int32_t, std::shared_ptr<process::Child>>> engine_pids;
    Guarded<std::set<std::string>> accept_edits;
    Guarded<std::map<std::string, Json>> tool_installs;
    // Set once the lifecycle file was read and rewritten in this process; only then is the
    // current activity written to it.
    std::atomic<bool> lifecycle_armed{false};
    // Set by the shutdown and by the erase of quality data, cleared by attaching the
    // reporter: while set, nothing is reported and no activity is recorded.
    std::atomic<bool> quality_stopped{false};
    std::atomic<bool> stage_previews{false};
};

// Reads a required text member of a command input: "Missing input: <name>" otherwise.
[[nodiscard]] Result<std::string> field(const Json& input, std::string_view name);

class Studio {
public:
    // ---- The object itself ------------------------------------------------------------
    [[nodiscard]] static Result<Studio> create(fs::path data_dir);

    void set_runtime(fs::path node, fs::path engine);
    void enable_stage_previews();
    [[nodiscard]] Result<void> ensure_idle(std::string_view project_id);
    void shutdown();

    const fs::path& data_dir() const { return inner_->root; }
    Inner& inner() const { return *inner_; }

    // ---- Project registry ("projects.json") -------------------------------------------
    [[nodiscard]] Result<std::vector<Json>> projects();
    [[nodiscard]] Result<void> save_projects(const std::vector<Json>& records);
    [[nodiscard]] Result<Json> project(const Json& input);
    [[nodiscard]] Result<fs::path> root(const Json& project);
    [[nodiscard]] Result<Json> update(const Json& project);
    // Reads the registry, lets `change` edit the list and writes it back, under the registry
    // lock; nothing is written when `change` fails.
    [[nodiscard]] Result<void> change_projects(
        const std::function<Result<void>(std::vector<Json>&)>& change);
    [[nodiscard]] Result<std::vector<Json>> approvals(const fs::path& project_dir);
    [[nodiscard]] Result<std::vector<std::string>> observed_uploads();

    // ---- Preferences --------------------------------------------------------------------
    // Removes the provider keys of earlier versions from the device vault while their
    // "providers.json" still exists, then that file; a failure is retried next time.
    void retire_provider_keys(const fs::path& data_dir);

    // ---- Local engine -------------------------------------------------------------------
    [[nodiscard]] Result<Json> engine(std::string_view command, const Json* project,
                                      const Json& input);

    // ---- Review of proposed edits -------------------------------------------------------
    // Runs the engine's review of up to 64 edits {path, content} of the project (once more
    // when the first run fails or cannot verify); the engine's reply, or a short failure code.
    [[nodiscard]] Result<Json> review_edits_checked(std::string_view project_id, const Json& edits);

    // ---- Brand assets ---------------------------------------------------------------------
    // The brand material of a project for the design harness (present assets, choices, guides).
    [[nodiscard]] Result<Json> design_asset_context(const Json& project);

    // ---- Theme asset build ----------------------------------------------------------------
    // Builds (build true) or checks the theme's compiled CSS and JavaScript assets.
    [[nodiscard]] Result<Json> assets(std::string_view project_id, bool build);

    // ---- Command router -----------------------------------------------------------------
    [[nodiscard]] Result<Json> invoke(std::string_view name, Json input);
    [[nodiscard]] Result<Json> invoke_inner(std::string_view name, Json input);

    // ---- Project workspace: every name no other route takes -----------------------------
    [[nodiscard]] Result<Json> project_command(std::string_view name, Json input);

    // ---- Conversations and project memory ---------------------------------------------
    // Lock order wherever several are held: task_lock (the conversation lock), project_lock
    // (the project state lock), then task_table. The operations taking a locked table expect
    // the first two held by the caller as well.
    using TaskTable = std::map<std::string, Task>;
    [[nodiscard]] Result<conversations::Conversation> new_conversation(
        std::string_view project_id, std::optional<std::string_view> title);
    [[nodiscard]] Result<conversations::Index> load_conversations(const fs::path& root,
                                                                  std::string_view project_id,
                                                                  const fs::path& store,
                                                                  TaskTable& table);
    [[nodiscard]] Result<void> switch_conversation(const fs::path& root,
                                                   std::string_view project_id,
                                                   const fs::path& store,
                                                   std::string_view previous_id,
                                                   const conversations::Index& index,
                                                   const Json& current_task, TaskTable& table);
    [[nodiscard]] Result<void> recover_conversation_switch(const fs::path& root,
                                                           std::string_view project_id,
                                                           const fs::path& store,
                                                           TaskTable& table);
    [[nodiscard]] Result<void> require_conversation_idle(const fs::path& root,
                                                         std::string_view project_id,
                                                         const Json& task,
                                                         const TaskTable& table);
    // Gates of the command router; each takes the locks it needs after the conversation lock.
    [[nodiscard]] Result<void> ensure_conversations_ready(const Json& input);
    [[nodiscard]] Result<void> ensure_conversation_task_read(const Json& input);
    // "conversation_list", "conversation_create", "conversation_select", "conversation_update".
    [[nodiscard]] Result<Json> conversation_command(std::string_view name, const Json& input);
    // Keeps the active record's title and time in step with its chat; true when it changed.
    static bool sync_conversation_metadata(conversations::Index& index, const Json& task);
    // The project record and the conversation summary a local link leads to.
    [[nodiscard]] Result<std::pair<Json, Json>> conversation_link_target(
        std::string_view project_id, std::string_view conversation_id);
    [[nodiscard]] Result<Json> conversation_preview(const Json& input);
    [[nodiscard]] Result<Json> conversation_link_create(const Json& input);
    [[nodiscard]] Result<Json> conversation_link_resolve(const Json& input);
    [[nodiscard]] Result<Json> sketch_note(const Json& input);

    // ---- Edit proposals and approvals -----------------------------------------------------
    // A new pending proposal record for one edit ({path, content | remove, source, optional
    // baseExisted/baseHash}); writes nothing.
    [[nodiscard]] Result<Json> build_proposal(const Json& project, const fs::path& project_dir,
                                              const Json& edit,
                                              const std::optional<std::string>& task_id);
    // The command "edit_propose": the stored proposal record.
    [[nodiscard]] Result<Json> propose(const Json& input);
    // The edits of an agent turn as stored proposal records, in edit order; all or none.
    [[nodiscard]] Result<std::vector<Json>> propose_worker_batch(std::string_view project_id,
                                                                 std::string_view task_id,
                                                                 const Json& edits);
    // Puts new records at the front of the approvals file; older pending records of the same
    // path expire.
    [[nodiscard]] Result<void> save_pending_proposals(const fs::path& project_dir,
                                                      const std::vector<Json>& records);
    // True while a pending normal proposal can still be applied exactly as proposed.
    bool current_normal_proposal(std::string_view project_id, const fs::path& project_dir,
                                 const Json& record);
    // The command "approval_resolve": one decision, or a group decision with "approvalIds".
    [[nodiscard]] Result<Json> resolve_approval(const Json& input);
    // Reads (requested null) or sets the project's approval mode: {"mode": ...}.
    [[nodiscard]] Result<Json> project_approval_mode(const Json& project, const Json* requested);
    // Applies the pending normal proposals of one finished turn as one batch, all or nothing;
    // gives the number of files changed. Records of `proposals` are replaced by their stored
    // state after a successful batch.
    [[nodiscard]] Result<std::size_t> apply_granted_edits(std::string_view project_id,
                                                          std::vector<Json>& proposals,
                                                          const std::optional<std::string>& note,
                                                          std::string_view grant,
                                                          std::string_view before_message,
                                                          std::string_view after_message);
    // The same under the grant of the project's approval mode; 0 under "ask".
    [[nodiscard]] Result<std::size_t> apply_preapproved_edits(
        std::string_view project_id, std::vector<Json>& proposals,
        const std::optional<std::string>& note);
    // Brings the in-memory task's copies of its proposals in line with the approvals list.
    void refresh_task_approvals(std::string_view project_id, const std::vector<Json>& approvals);
    // Places the merchant's attached pictures of a starting turn into the theme and records
    // their statuses as the request's "attachedAssets".
    [[nodiscard]] Result<void> place_attached_images(std::string_view project_id, Json& request);
    // Theme paths of the task's recent approved edits that still match their files.
    [[nodiscard]] Result<std::vector<std::string>> recent_context_paths(
        std::string_view project_id, const fs::path& project_dir);

    // ---- Source review of proposed edits --------------------------------------------------
    // Studio::review_edits_checked without its failure code: nothing when the review could
    // not be made.
    std::optional<Json> review_edits(std::string_view project_id, const Json& edits);

    // ---- Quality reports ----------------------------------------------------------------
    // Binds the reporter; the first time in the process it also reports how the previous run
    // ended and marks this run as running in the lifecycle file.
    void attach_quality_reports(quality_reports::QualityReports reports);
    // Once per process: a crash marks the lifecycle file (exceptions and fatal signals).
    void install_crash_marker();
    // Records the current activity ("during-ai-turn") in the lifecycle file, or none.
    void mark_activity(std::optional<std::string_view> activity);
    // Closes reporting before the merchant's local data is erased.
    [[nodiscard]] Result<void> erase_quality();
    // The one way a subsystem reports a failure; true when the reporter took the event.
    bool report_quality(quality_reports::EventInput event);
    // A terminal failure of one record ("task:<id>", "image:<id>", "task-save:<id>",
    // "image-save:<id>"), reported at most once; true only when recorded now.
    bool report_terminal_quality(std::string key, quality_reports::EventInput event);
    void observe_command_failure(std::string_view name);
    [[nodiscard]] Result<Json> report_frontend_quality(const Json& input);
    [[nodiscard]] Result<Json> quality_status();

    // ---- Release guard ------------------------------------------------------------------
    bool release_work_idle();
    [[nodiscard]] Result<void> with_release_idle(const std::function<Result<void>()>& install);

private:
    explicit Studio(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Helper-mode entry points: each starts its parent watch and runs the helper; the result is
// the process exit code.
std::int32_t codex_host();
std::int32_t tool_worker();
std::int32_t design_tools_worker();

}  // namespace studio_core
