// Applying the pending edits of a finished turn without a further question, when the merchant
// granted the turn the right to edit or the project's approval mode lets edits through: one
// batch, re-checked and reviewed, written all or nothing between two checkpoints.
#include "studio-core/approvals.hpp"
#include "studio-core/approvals_write.hpp"
#include "studio-core/checkpoints.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <algorithm>

namespace studio_core {

using namespace approvals;

// Answers 0, which is not an error, when there are no proposals or when the mode is neither
// "always-edits" nor "accept-edits"; the proposals then stay pending for the merchant's decision.
// The two modes share one path and differ only in the grant recorded and the checkpoint messages.
Result<std::size_t> Studio::apply_preapproved_edits(std::string_view project_id, std::vector<Json>& proposals,
                                                    const std::optional<std::string>& note) {
    if (proposals.empty()) return std::size_t{0};
    Json record = TRY(project(Json{{"projectId", std::string(project_id)}}));
    Json answer = TRY(project_approval_mode(record, nullptr));
    const Json* mode = member(answer, "mode");
    if (mode && *mode == "always-edits") {
        return apply_granted_edits(project_id, proposals, note, GRANT_PROJECT, BEFORE_PROJECT_EDITS, PROJECT_EDITS);
    }
    if (mode && *mode == "accept-edits") {
        return apply_granted_edits(project_id, proposals, note, GRANT_SESSION, BEFORE_SESSION_EDITS, SESSION_EDITS);
    }
    return std::size_t{0};
}

// Gives the number of files really rewritten. Ineligible, stale or unadoptable batches give 0 and
// leave their records pending; only a failed step gives an error. With three proposals, one of
// which already matches its file, the answer is 2 although all three records become "allowed".
Result<std::size_t> Studio::apply_granted_edits(std::string_view project_id, std::vector<Json>& proposals,
                                                const std::optional<std::string>& note, std::string_view grant,
                                                std::string_view before_message, std::string_view after_message) {
    constexpr std::size_t NOTHING = 0;
    std::vector<Json> ids;
    for (const Json& proposal : proposals) {
        if (text_is(proposal, "tier", "normal") && text_is(proposal, "status", "pending") &&
            !flag_set(proposal, "remove")) {
            ids.push_back(value_or_null(proposal, "id"));
        }
    }
    // An oversized batch is not cut down: 65 eligible proposals apply none, since a part of a
    // linked reply must not go in alone.
    if (ids.empty() || ids.size() > MAX_BATCH) return NOTHING;

    Json record = TRY(project(Json{{"projectId", std::string(project_id)}}));
    fs::path dir = TRY(root(record));
    // Held to the end, across the review: the batch must find the list and the files as it
    // checked them, and no decision may take one of its proposals meanwhile.
    auto held = approvals::lock(dir);
    std::vector<Json> list = TRY(approvals(dir));

    std::vector<Json> batch;
    std::vector<Json> batch_ids;
    for (const Json& id : ids) {
        // The stored record replaces the caller's copy, which was read before the lock was held.
        // An id that has left the list makes the sizes differ below and stops the whole batch.
        if (const Json* stored = find(list, id)) {
            batch.push_back(*stored);
            batch_ids.push_back(id);
        }
    }
    if (batch.size() != ids.size()) return NOTHING;

    Json task = value_or_null(batch.front(), "taskId");
    std::vector<std::string> paths;
    auto current_all = [&] {
        return std::all_of(batch.begin(), batch.end(),
                           [&](const Json& proposal) { return current_normal_proposal(project_id, dir, proposal); });
    };
    for (const Json& proposal : batch) {
        const Json* path = member(proposal, "path");
        std::string key = folded(path && path->is_string() ? path->get_ref<const std::string&>() : "");
        // One folded path may occur once, so "A.css" and "a.css" in one batch stop it; otherwise
        // the second write would meet a file the first had just changed.
        if (!text_is(proposal, "source", "agent") || value_or_null(proposal, "taskId") != task ||
            std::find(paths.begin(), paths.end(), key) != paths.end()) {
            return NOTHING;
        }
        paths.push_back(std::move(key));
    }
    if (!current_all()) return NOTHING;

    Json edits = Json::array();
    for (const Json& proposal : batch) {
        edits.push_back(Json{{"path", value_or_null(proposal, "path")}, {"content", value_or_null(proposal, "after")}});
    }
    std::optional<Json> review = review_edits(project_id, edits);
    if (!review || !projects::review_adopts(*review)) return NOTHING;
    // Checked again because the approvals lock guards the list, not the theme files, which may
    // have changed while the review ran.
    if (!current_all()) return NOTHING;

    JointWrite change(*this, dir, record);
    std::size_t written = 0;
    // A lambda so that a failing TRY leaves only these steps and control still reaches the
    // roll-back below.
    auto apply = [&]() -> Result<void> {
        fs::path theme = dir / "theme";
        for (const Json& proposal : batch) {
            if (!current_normal_proposal(project_id, dir, proposal)) return fail(std::string(BATCH_LINKED_CHANGED));
            std::string rel = TRY(field(proposal, "path"));
            std::optional<std::string> before = TRY(current(theme, rel));
            std::string after = TRY(field(proposal, "after"));
            if (before && *before == after) continue;
            // The checkpoint waits for the first real difference, so a batch that changes nothing
            // adds none to the history.
            if (written == 0) {
                Json step = Json{{"source", "agent"}, {"grant", std::string(grant)}, {"taskId", task}};
                TRY(files::checkpoint_step(dir, before_message, note, step));
            }
            TRY(change.write(rel, std::move(before), std::move(after)));
            ++written;
        }
        TRY(change.stage_images(edits));
        TRY(change.record(list, batch_ids, [&](Json& r) {
            r["status"] = "allowed";
            r["grant"] = std::string(grant);
        }));
        // The records are already "allowed" here; with no file written there is no closing
        // checkpoint to make, only the staged pictures to keep.
        if (written == 0) {
            change.keep_images();
            return ok();
        }
        return change.finish(after_message, note);
    };
    Result<void> done = apply();
    if (!done) {
        if (!change.roll_back()) return fail(std::string(BATCH_ROLLBACK_INCOMPLETE));
        return std::move(done).take_error();
    }
    // Hands the new status and grant back to the caller, whose copies still say "pending".
    for (Json& proposal : proposals) {
        const Json* id = member(proposal, "id");
        if (const Json* stored = id ? find(list, *id) : nullptr) proposal = *stored;
    }
    return written;
}

}  // namespace studio_core
