// The merchant's decision on one pending proposal or on a linked group of them, and the
// verdict of the source check that every path applying reviewed edits shares.
#include "studio-core/approvals.hpp"
#include "studio-core/approvals_write.hpp"
#include "studio-core/checkpoints.hpp"
#include "studio-core/customization_guard.hpp"
#include "studio-core/files.hpp"
#include "studio-core/harness.hpp"
#include "studio-core/studio.hpp"

#include <algorithm>

namespace studio_core {

namespace projects {

// A "dependencyFiles" array decides alone, even when empty; the "introduced" issues are searched
// only when that array is absent or of another type. Entries that are not strings are dropped.
std::vector<std::string> dependency_files(const Json& review) {
    std::vector<std::string> out;
    const Json* listed = member(review, "dependencyFiles");
    if (listed && listed->is_array()) {
        for (const Json& item : *listed) {
            if (item.is_string()) out.push_back(item.get<std::string>());
        }
        return out;
    }
    const Json* introduced = member(review, "introduced");
    if (!introduced || !introduced->is_array()) return out;
    for (const Json& issue : *introduced) {
        const Json* id = member(issue, "id");
        const Json* severity = member(issue, "severity");
        const Json* file = member(issue, "file");
        if (id && *id == "ASSET-03" && severity && *severity == "error" && file && file->is_string()) {
            out.push_back(file->get<std::string>());
        }
    }
    return out;
}

// Fails closed: an absent member, or one of the wrong type, counts as a refusal, so the text
// "true" in "adoptionReady" does not pass. Introduced issues below "error" severity are tolerated.
// The last line still refuses a review that lists needed files without reporting any error for
// them.
bool review_adopts(const Json& review) {
    const Json* ready = member(review, "adoptionReady");
    const Json* unverified = member(review, "unverified");
    const Json* unchecked = member(review, "uncheckedFiles");
    const Json* introduced = member(review, "introduced");
    if (!ready || *ready != true || !unverified || *unverified != false) return false;
    if (!unchecked || !unchecked->is_array() || !unchecked->empty()) return false;
    if (!introduced || !introduced->is_array()) return false;
    for (const Json& issue : *introduced) {
        const Json* severity = member(issue, "severity");
        if (severity && *severity == "error") return false;
    }
    return dependency_files(review).empty();
}

// Group writes never remove a file, so there is always written content to compare with; the
// wrapper turns it into the optional that restore_file takes.
bool restore_group_file(const std::filesystem::path& theme, std::string_view rel,
                        const std::optional<std::string>& before, std::string_view written) {
    return approvals::restore_file(theme, rel, before, std::string(written));
}

}  // namespace projects

using namespace approvals;

namespace {

Error refuse(std::string_view text) { return fail(std::string(text)); }

// The id goes in twice, once for each language of the message. Without a string id both places
// stay blank.
std::string restore_needed(const Json& snapshot) {
    const Json* id = member(snapshot, "id");
    std::string text = id && id->is_string() ? id->get<std::string>() : std::string();
    return std::string(RESTORE_NEEDED_FIRST) + text + std::string(RESTORE_NEEDED_MIDDLE) + text +
           std::string(RESTORE_NEEDED_LAST);
}

// Changes the list in memory only: the caller must hold the approvals lock and write the list
// afterwards. Ids with no record are passed over.
void mark_status(std::vector<Json>& list, const std::vector<Json>& ids, std::string_view status) {
    for (const Json& id : ids) {
        if (Json* record = find(list, id)) (*record)["status"] = std::string(status);
    }
}

// 2 to 64 proposals of one reply, declined together or applied as one unit.
Result<Json> resolve_group(Studio& studio, const Json& record, const Json& input) {
    std::string project_id = TRY(field(record, "id"));
    fs::path dir = TRY(studio.root(record));
    std::string decision = TRY(field(input, "decision"));
    if (decision != "deny" && decision != "allow-once") return refuse(CHOOSE_GROUP);
    std::string approval_id = TRY(field(input, "approvalId"));
    // The const [] needs the key to be present; resolve_approval comes here only after finding it
    // in the input.
    const Json& ids_value = input["approvalIds"];
    if (!ids_value.is_array()) return refuse(CHOOSE_GROUP);
    std::vector<Json> ids;
    for (const Json& id : ids_value) {
        // Repeats are refused, not merged; otherwise one id sent twice would satisfy the minimum
        // of 2.
        if (!id.is_string() || std::find(ids.begin(), ids.end(), id) != ids.end()) return refuse(CHOOSE_GROUP);
        ids.push_back(id);
    }
    // The single "approvalId" must be one of the group, so the proposal the request names cannot
    // fall outside what is decided.
    if (ids.size() < MIN_GROUP || ids.size() > MAX_GROUP ||
        std::find(ids.begin(), ids.end(), Json(approval_id)) == ids.end()) {
        return refuse(CHOOSE_GROUP);
    }

    auto held = approvals::lock(dir);
    std::vector<Json> list = TRY(studio.approvals(dir));
    std::vector<Json> group;
    for (const Json& id : ids) {
        Json* found = find(list, id);
        if (!found) return refuse(CHOOSE_GROUP);
        // Copies, so that later status changes in the list do not alter the proposals being
        // checked and written.
        group.push_back(*found);
    }
    const Json* task = member(group.front(), "taskId");
    if (!task || !task->is_string() || task->get_ref<const std::string&>().empty()) return refuse(CHOOSE_GROUP);
    std::vector<std::string> paths;
    // One unfit member refuses the whole group, for a denial as well as an approval. The paths are
    // compared folded, so two proposals differing only in letter case count as the same file.
    for (const Json& proposal : group) {
        const Json* path = member(proposal, "path");
        std::string key = folded(path && path->is_string() ? path->get_ref<const std::string&>() : "");
        if (!text_is(proposal, "projectId", project_id) || !text_is(proposal, "source", "agent") ||
            value_or_null(proposal, "taskId") != *task || !text_is(proposal, "tier", "normal") ||
            flag_set(proposal, "remove") || !text_is(proposal, "status", "pending") ||
            std::find(paths.begin(), paths.end(), key) != paths.end()) {
            return refuse(CHOOSE_GROUP);
        }
        paths.push_back(std::move(key));
    }

    // Declining touches no theme file, so it skips the check against the current files: a group
    // whose files have since changed can still be declined.
    if (decision == "deny") {
        mark_status(list, ids, "denied");
        TRY(approvals::write(dir, list));
        studio.refresh_task_approvals(project_id, list);
        return Json{{"applied", false}, {"deniedIds", ids_value}};
    }

    auto all_current = [&] {
        return std::all_of(group.begin(), group.end(),
                           [&](const Json& proposal) { return studio.current_normal_proposal(project_id, dir, proposal); });
    };
    if (!all_current()) return refuse(LINKED_FILE_CHANGED);
    Json edits = Json::array();
    for (const Json& proposal : group) {
        edits.push_back(Json{{"path", value_or_null(proposal, "path")}, {"content", value_or_null(proposal, "after")}});
    }
    std::optional<Json> review = studio.review_edits(project_id, edits);
    // A missing review is not a failed one: it gets its own message, and in both cases the records
    // stay pending and no checkpoint has been made yet.
    if (!review) return refuse(GROUP_CHECK_UNAVAILABLE);
    if (!projects::review_adopts(*review)) return fail(harness::approval_review_error(*review, GROUP_CHECK_FAILED));
    // The review may take a while and the theme files are not covered by the approvals lock, so
    // what was true before it is confirmed again.
    if (!all_current()) return refuse(LINKED_FILE_CHANGED);

    std::optional<std::string> note = turn_note(studio, project_id, dir);
    Json step = Json{{"source", "agent"}, {"taskId", *task}};
    // Taken before the first write because its id is what the merchant is told to go back to when
    // the roll-back cannot finish.
    Json snapshot = TRY(files::checkpoint_step(dir, BEFORE_APPROVED_EDITS, note, step));

    JointWrite change(studio, dir, record);
    auto joint = [&]() -> Result<void> {
        fs::path theme = dir / "theme";
        for (const Json& proposal : group) {
            // Each file is checked once more just before its own write, which narrows the time in
            // which an outside change could be overwritten. A refusal here may come after earlier
            // files were written; the roll-back below covers them.
            if (!studio.current_normal_proposal(project_id, dir, proposal)) return refuse(LINKED_FILE_CHANGED);
            std::string rel = TRY(field(proposal, "path"));
            std::optional<std::string> before = TRY(current(theme, rel));
            std::string after = TRY(field(proposal, "after"));
            TRY(change.write(rel, std::move(before), std::move(after)));
        }
        TRY(change.stage_images(edits));
        // The records change only after all files and pictures are in place, so a failed write
        // does not leave a proposal marked "allowed".
        TRY(change.record(list, ids, [](Json& r) { r["status"] = "allowed"; }));
        return change.finish(APPROVED_EDITS, note);
    };
    Result<void> done = joint();
    if (!done) {
        // Two different outcomes: an incomplete roll-back names the checkpoint to restore, while a
        // complete one reports the cause inside the brackets that GROUP_RESTORED opens.
        if (!change.roll_back()) return fail(restore_needed(snapshot));
        return fail(std::string(GROUP_RESTORED) + done.error() + ")");
    }
    studio.refresh_task_approvals(project_id, list);
    return Json{{"applied", true}, {"appliedIds", ids_value}, {"snapshot", snapshot}};
}

}  // namespace

// Decides one proposal, or passes a request with "approvalIds" to resolve_group. A denial needs
// only a pending record; an approval must also match the file on disk, its own hashes and the
// guards before anything is written.
Result<Json> Studio::resolve_approval(const Json& input) {
    Json record = TRY(project(input));
    std::string project_id = TRY(field(record, "id"));
    TRY(ensure_idle(project_id));
    // Branches off before the lock is taken: resolve_group locks the same project's approvals
    // itself, and a std::mutex must not be locked twice by one thread.
    if (input.contains("approvalIds")) return resolve_group(*this, record, input);

    fs::path dir = TRY(root(record));
    // Held to the end: the decision must find the list and the file as it checked them.
    auto held = approvals::lock(dir);
    std::vector<Json> list = TRY(approvals(dir));
    std::string approval_id = TRY(field(input, "approvalId"));
    Json* found = find(list, approval_id);
    if (!found) return refuse(APPROVAL_NOT_FOUND);
    // A copy, because marking the status changes the stored record while the checks and the write
    // still need the proposal as it was found.
    Json proposal = *found;
    if (value_or_null(proposal, "projectId") != record["id"] || !text_is(proposal, "status", "pending")) {
        return refuse(APPROVAL_USED);
    }
    std::string decision = TRY(field(input, "decision"));
    std::vector<Json> ids{proposal["id"]};
    if (decision == "deny") {
        mark_status(list, ids, "denied");
        TRY(approvals::write(dir, list));
        refresh_task_approvals(project_id, list);
        return Json{{"applied", false}};
    }
    if (decision != "allow-once") return refuse(ONLY_ALLOW_ONCE);

    fs::path theme = dir / "theme";
    std::string rel = TRY(field(proposal, "path"));
    std::optional<std::string> now = TRY(current(theme, rel));
    std::string before_hash = TRY(field(proposal, "beforeHash"));
    const Json* existed = member(proposal, "existed");
    bool present = now.has_value();
    // A record without a boolean "existed" is taken to concern a file that was there, so it
    // matches only while the file is present.
    bool existence_matches = existed && existed->is_boolean() ? existed->get<bool>() == present : present;
    // A missing file is hashed as empty text, so the hash alone cannot tell it from an empty file.
    // For a proposal with "existed" false and an empty file since created at that path, the hashes
    // agree but the existence does not, and the proposal expires.
    if (files::hash(present ? *now : std::string()) != before_hash || !existence_matches) {
        // Expiry is saved before the refusal, so the same approval cannot be tried again even if
        // the file later returns to its old content. A group in this situation is refused but
        // stays pending.
        mark_status(list, ids, "expired");
        TRY(approvals::write(dir, list));
        refresh_task_approvals(project_id, list);
        return refuse(FILE_CHANGED);
    }
    std::string after = TRY(field(proposal, "after"));
    std::string after_hash = TRY(field(proposal, "afterHash"));
    // Proves that the stored text is still the one that was proposed; it comes before the guards
    // and the review so that they judge the content that would be written.
    if (files::hash(after) != after_hash) return refuse(CONTENT_ALTERED);
    bool removal = flag_set(proposal, "remove");
    TRY(files::no_secret_in(rel, after));
    TRY(customization::guard(dir, record, rel, after, removal));

    bool agent = text_is(proposal, "source", "agent");
    // Edits from other sources are reviewed only in a project for which fixed_mode holds; agent
    // edits are always reviewed.
    if (agent || customization::fixed_mode(record)) {
        Json edits = Json::array({Json{{"path", rel}, {"content", after}}});
        std::optional<Json> review = review_edits(project_id, edits);
        if (!review) return refuse(CHECK_UNAVAILABLE);
        // Asked before review_adopts, which would refuse these reviews too, so that the merchant
        // gets the message about approving linked files together.
        if (!projects::dependency_files(*review).empty()) return refuse(NEEDS_DEFINITIONS);
        if (!projects::review_adopts(*review)) {
            return fail(harness::approval_review_error(*review, SOURCE_CHECK_FAILED));
        }
    }

    std::optional<std::string> note = agent ? turn_note(*this, project_id, dir) : std::nullopt;
    Json step = Json::object();
    step["source"] = agent ? "agent" : "you";
    if (const Json* task = member(proposal, "taskId"); task && task->is_string()) step["taskId"] = *task;
    if (removal) step["kind"] = "remove";
    Json snapshot = TRY(files::checkpoint_step(dir, BEFORE_APPROVED_EDIT, note, step));

    JointWrite change(*this, dir, record);
    TRY(change.stage_images(Json::array({Json{{"content", after}, {"remove", value_or_null(proposal, "remove")}}})));
    // No content stands for a removal, which is different from writing an empty file.
    Result<void> written = change.write(rel, now, removal ? std::nullopt : std::optional<std::string>(after));
    // Each step runs only if the one before succeeded, and the first error is kept. Using a result
    // instead of TRY keeps control here, so that a failure at any of the three steps reaches the
    // roll-back.
    if (written) {
        written = change.record(list, ids, [](Json& r) { r["status"] = "allowed"; });
    }
    if (written) written = change.finish(APPROVED_EDIT, note);
    if (!written) {
        // Nothing of a failed decision stays applied: the file and the record are put back.
        if (!change.roll_back()) return fail(restore_needed(snapshot));
        return std::move(written).take_error();
    }
    refresh_task_approvals(project_id, list);
    return Json{{"applied", true}, {"snapshot", snapshot}};
}

}  // namespace studio_core
