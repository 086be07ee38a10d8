// Loading a project's conversations and changing the active one. A change touches three files
// (the outgoing task saved into the store, the incoming task in `.kiv-studio/task.json`, the
// index) and the task map, so a journal holding the whole target index is written before the
// visible state changes and replayed forward by the next load.
#include "studio-core/conversations.hpp"

#include "studio-core/conversations_open.hpp"
#include "studio-core/files.hpp"
#include "studio-core/live_sessions.hpp"
#include "studio-core/preferences.hpp"
#include "studio-core/store_offer.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace studio_core {

using conversations::Conversation;
using conversations::Index;

namespace {

// Atomic, so the hook can be replaced while another thread is passing through a step.
std::atomic<conversations::StepHook> step_hook{nullptr};

// An empty `b` means there is no second choice, so an empty status cannot match it by accident.
bool status_is(const Json& task, std::string_view a, std::string_view b = {}) {
    const Json* status = member(task, "status");
    if (!status || !status->is_string()) return false;
    const auto& text = status->get_ref<const std::string&>();
    return text == a || (!b.empty() && text == b);
}

bool any_pending(const Json& approvals) {
    if (!approvals.is_array()) return false;
    for (const Json& approval : approvals) {
        const Json* status = member(approval, "status");
        if (status && *status == "pending") return true;
    }
    return false;
}

// `errno` is consulted only after `unlink` has failed. With `missing_is_fine`, a file already gone
// counts as removed, which lets a deletion be repeated.
Result<void> remove_file(const fs::path& path, bool missing_is_fine) {
    if (::unlink(path.c_str()) == 0 || (missing_is_fine && errno == ENOENT)) return ok();
    return files::err();
}

// A conversation's saved task as it enters: checked, marked interrupted if it was running, and
// with its approvals refreshed from the project's list.
Result<Json> entering_task(Studio& studio, const fs::path& root, std::string_view project_id,
                           const fs::path& store, std::string_view id) {
    fs::path path = TRY(conversations::task_file(store, id));
    std::optional<Json> stored = TRY(conversations::read_if_present(path));
    // A conversation about to become active must have a saved task; absence is an error, not a
    // reason to start a blank one.
    if (!stored) return fail(std::string(conversations::STATE_INVALID));
    Json task = TRY(conversations::task_state(std::move(*stored), project_id));
    task = conversations::interrupted(std::move(task));
    std::vector<Json> approvals = TRY(studio.approvals(root));
    conversations::reconcile_approvals(task, approvals);
    return task;
}

// Creates the entry if there is none and clears its worker, so callers must first establish that
// no turn is running. `switch_conversation` does so through `require_conversation_idle`, recovery
// through its own check.
void keep_task(Studio::TaskTable& table, std::string_view project_id, Json task) {
    Task& entry = table[std::string(project_id)];
    entry.document = std::move(task);
    entry.worker.reset();
}

}  // namespace

// Takes the locks step by step and moves them into the result, so the caller keeps them without a
// gap. If any step fails, the early return releases those already held. Loading comes last because
// it needs the store folder and the locked map.
Result<conversations::Open> conversations::open(Studio& studio, const Json& input) {
    std::unique_lock conversation(studio.inner().task_lock);
    Json record = TRY(studio.project(input));
    std::string project_id = TRY(field(record, "id"));
    fs::path folder = TRY(studio.root(record));
    std::unique_lock state(studio.inner().project_lock);
    auto table = studio.inner().task_table.lock();
    fs::path store = TRY(conversations::store(folder));
    Index index = TRY(studio.load_conversations(folder, project_id, store, *table));
    return Open{std::move(conversation), std::move(state), std::move(table), std::move(project_id),
                std::move(folder), std::move(store), std::move(index)};
}

void conversations::set_switch_step_hook(StepHook hook) { step_hook.store(hook); }

// The hook is loaded once into a local, so clearing it from another thread between the test and
// the call cannot lead to a null call.
void conversations::switch_step(int step) {
    if (StepHook hook = step_hook.load()) hook(step);
}

// Only builds the record; adding it to an index and saving its task are left to the caller. A
// given title must pass `conversations::title` or the call fails, and it turns `auto_title` off.
Result<Conversation> Studio::new_conversation(std::string_view project_id,
                                              std::optional<std::string_view> title) {
    std::string now = files::now();
    Conversation record;
    record.id = std::string(conversations::ID_PREFIX) + files::id();
    record.project_id = std::string(project_id);
    record.created_at = now;
    record.updated_at = now;
    if (title) {
        record.title = TRY(conversations::title(*title));
        record.auto_title = false;
    } else {
        Result<Json> loaded = load_preferences(data_dir());
        // Unreadable preferences fall back to the defaults, so they cannot stop a conversation
        // from being created. A language other than `en`, or none, selects DEFAULT_TITLE_AR.
        Json preferences = loaded ? std::move(loaded).value() : default_preferences();
        const Json* language = member(preferences, "language");
        bool english = language && *language == "en";
        record.title = std::string(english ? conversations::DEFAULT_TITLE_EN
                                           : conversations::DEFAULT_TITLE_AR);
        record.auto_title = true;
    }
    return record;
}

// Recovery must run first: until the journal is replayed, the task file and the index may name
// different conversations. Then the current task is brought up to date in file and map, and last
// the index is read, or created on a first load. The caller must hold the map's lock.
Result<Index> Studio::load_conversations(const fs::path& root, std::string_view project_id,
                                         const fs::path& store, TaskTable& table) {
    TRY(recover_conversation_switch(root, project_id, store, table));

    Json task = TRY(conversations::current_task(root, project_id, table));
    std::vector<Json> approvals = TRY(this->approvals(root));
    // Kept for comparison, so a load that changes nothing in an already mapped task does not
    // rewrite its file.
    Json before = task;
    conversations::reconcile_approvals(task, approvals);
    auto entry = table.find(std::string(project_id));
    // A task not yet in the map is written even when reconciling changed nothing, because
    // `current_task` may have marked it interrupted. The write precedes the map update, so a
    // failed write leaves the map as it was.
    if (task != before || entry == table.end()) {
        TRY(conversations::write(conversations::project_task_file(root), task));
    }
    if (entry == table.end()) {
        table.emplace(std::string(project_id), Task{task, nullptr});
    } else {
        entry->second.document = task;
    }

    std::optional<Json> stored = TRY(conversations::read_if_present(conversations::index_file(store)));
    if (stored) {
        std::optional<Index> index = conversations::index_from_json(*stored);
        if (!index) return fail(std::string(conversations::INDEX_INVALID));
        TRY(conversations::validate_index(*index, project_id));
        return std::move(*index);
    }

    // The first load of a project: its one task becomes its first conversation.
    std::optional<std::string> named;
    // The task's title is tried here first, because `new_conversation` would fail on an
    // unacceptable one and block the load. Such a title is ignored instead.
    const Json* stored_title = member(task, "title");
    if (stored_title && stored_title->is_string() &&
        conversations::title(stored_title->get_ref<const std::string&>())) {
        named = stored_title->get<std::string>();
    }
    Conversation first = TRY(new_conversation(project_id, named));
    if (!named) {
        // A title taken from the chat replaces the default but leaves `auto_title` true, as nobody
        // chose it explicitly.
        if (std::optional<std::string> from_chat = conversations::prompt_title(task)) {
            first.title = *from_chat;
        }
    }
    // The index is saved after the task it refers to. If the run stops between the two writes,
    // there is still no index, and the next load goes through this first-load path again.
    Index index{1, std::string(project_id), first.id, {first}};
    fs::path saved = TRY(conversations::task_file(store, first.id));
    TRY(conversations::write(saved, task));
    TRY(conversations::save_index(store, index));
    return index;
}

// The journal write divides the switch in two. A failure before it leaves the old conversation
// active; after it, the next load completes the switch. `index` is the target index with the new
// active id already set, and `current_task` is the outgoing conversation's task. The caller holds
// the locks.
Result<void> Studio::switch_conversation(const fs::path& root, std::string_view project_id,
                                         const fs::path& store, std::string_view previous_id,
                                         const Index& index, const Json& current_task,
                                         TaskTable& table) {
    using conversations::switch_step;
    TRY(require_conversation_idle(root, project_id, current_task, table));
    switch_step(1);
    fs::path outgoing = TRY(conversations::task_file(store, previous_id));
    // The outgoing task must be in the store before `task.json` is overwritten, or its latest
    // messages would have no copy on disk.
    TRY(conversations::write(outgoing, current_task));
    switch_step(2);
    // Read before the journal exists, so a missing or invalid incoming task cancels the switch
    // instead of leaving a journal that cannot be replayed.
    Json task = TRY(entering_task(*this, root, project_id, store, index.active_id));
    switch_step(3);
    Json journal{{"version", 1}, {"nextIndex", conversations::to_json(index)}};
    TRY(conversations::write(conversations::journal_file(store), journal));
    switch_step(4);
    // From here the order is task file, then index. If a switch from A to B stops between them,
    // the stored index still names A while the journal names B, so recovery enters B again from
    // its saved task. Once the index names B, recovery leaves the task alone.
    TRY(conversations::write(conversations::project_task_file(root), task));
    switch_step(5);
    TRY(conversations::save_index(store, index));
    switch_step(6);
    keep_task(table, project_id, std::move(task));
    switch_step(7);
    // The journal was written a few steps earlier, so its absence here is reported as an error.
    TRY(remove_file(conversations::journal_file(store), false));
    switch_step(8);
    // Switching to the conversation that is already active keeps the project's live sessions open.
    if (previous_id != index.active_id) live_sessions::close_project(project_id);
    switch_step(9);
    return ok();
}

// Does nothing without a journal. Otherwise it validates the whole journal before changing
// anything, then settles task, index and deletion in that order.
Result<void> Studio::recover_conversation_switch(const fs::path& root,
                                                 std::string_view project_id,
                                                 const fs::path& store, TaskTable& table) {
    fs::path journal_path = conversations::journal_file(store);
    std::optional<Json> journal = TRY(conversations::read_if_present(journal_path));
    if (!journal) return ok();

    auto entry = table.find(std::string(project_id));
    // Replaying may replace the task in the map, which must not happen under a turn that is still
    // running.
    if (entry != table.end() && (entry->second.worker || status_is(entry->second.document, "running"))) {
        return fail(std::string(conversations::FINISH_TURN_FIRST));
    }
    const Json* next_value = member(*journal, "nextIndex");
    std::optional<Index> next = next_value ? conversations::index_from_json(*next_value) : std::nullopt;
    if (!next) return fail(std::string(conversations::JOURNAL_INVALID));
    TRY(conversations::validate_index(*next, project_id));

    std::optional<fs::path> deleted;
    // `deleteId` is optional. It is refused if the target index still lists that conversation,
    // since removing its task would leave an index entry without a file.
    if (const Json* delete_id = member(*journal, "deleteId")) {
        if (!delete_id->is_string() || !conversations::valid_id(delete_id->get_ref<const std::string&>()) ||
            conversations::present(*next, delete_id->get_ref<const std::string&>())) {
            return fail(std::string(conversations::INVALID_DELETION_JOURNAL));
        }
        deleted = TRY(conversations::task_file(store, delete_id->get_ref<const std::string&>()));
        TRY(conversations::safe_file(*deleted));
    }

    // When the stored index already names the journal's conversation as active, the task file
    // and the task map hold that conversation's current task: the switch got past its index
    // write, or the journal never changed the active conversation. Putting the saved copy in
    // place again would overwrite newer work with an older copy, so only the index is settled.
    std::optional<Index> stored;
    // A stored index that cannot be read or parsed counts as absent, so the journal's index is put
    // in place in full.
    if (Result<std::optional<Json>> current = conversations::read_if_present(conversations::index_file(store));
        current && *current) {
        stored = conversations::index_from_json(**current);
    }
    if (stored && stored->active_id == next->active_id) {
        if (conversations::to_json(*stored) != conversations::to_json(*next)) {
            TRY(conversations::save_index(store, *next));
        }
    } else {
        Json task = TRY(entering_task(*this, root, project_id, store, next->active_id));
        TRY(conversations::write(conversations::project_task_file(root), task));
        TRY(conversations::save_index(store, *next));
        keep_task(table, project_id, std::move(task));
    }

    // Runs after the index no longer lists the conversation. A missing file is fine, because an
    // earlier replay may have removed it before stopping.
    if (deleted) TRY(remove_file(*deleted, true));
    // The journal goes last: a failure in any earlier step leaves it in place, and the next load
    // tries again.
    return remove_file(journal_path, false);
}

// Cheap checks on memory come first, and the project's approvals are read only if those pass. A
// worker, a bundle being applied, a running or waiting task, or one pending approval is enough to
// refuse.
Result<void> Studio::require_conversation_idle(const fs::path& root, std::string_view project_id,
                                               const Json& task, const TaskTable& table) {
    Error busy = fail(std::string(conversations::NOT_IDLE));
    auto entry = table.find(std::string(project_id));
    if (entry != table.end() && entry->second.worker) return busy;
    if (store_offer::applying(project_id)) return busy;
    if (status_is(task, "running", "awaiting-approval")) return busy;
    const Json* own = member(task, "approvals");
    if (own && any_pending(*own)) return busy;
    // The task's own approvals may lag behind the project's list, and the list may hold approvals
    // the task does not, so both are searched.
    std::vector<Json> approvals = TRY(this->approvals(root));
    for (const Json& approval : approvals) {
        const Json* status = member(approval, "status");
        if (status && *status == "pending") return busy;
    }
    return ok();
}

// Runs the full load for its side effects, namely recovery, reconciling and creating a first
// index, and discards the index it returns.
Result<void> Studio::ensure_conversations_ready(const Json& input) {
    Json record = TRY(project(input));
    std::string id = TRY(field(record, "id"));
    if (store_offer::applying(id)) return fail(std::string(conversations::BUNDLES_BUSY));
    fs::path folder = TRY(root(record));
    std::lock_guard state(inner_->project_lock);
    auto table = inner_->task_table.lock();
    fs::path store = TRY(conversations::store(folder));
    TRY(load_conversations(folder, id, store, *table));
    return ok();
}

// Lets a plain read skip the load when the task is already in the map and no journal is waiting.
// Otherwise it goes through `ensure_conversations_ready`.
Result<void> Studio::ensure_conversation_task_read(const Json& input) {
    Json record = TRY(project(input));
    std::string id = TRY(field(record, "id"));
    fs::path folder = TRY(root(record));
    // The map's lock lasts only for this statement, so the call below can take it again.
    bool loaded = inner_->task_table.lock()->contains(id);
    struct stat st {};
    fs::path journal = folder / ".kiv-studio" / "conversations" / "switch.json";
    bool journal_left = ::lstat(journal.c_str(), &st) == 0;
    if (loaded && !journal_left) return ok();
    return ensure_conversations_ready(input);
}

}  // namespace studio_core
