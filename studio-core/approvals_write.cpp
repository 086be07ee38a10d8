/*
 * Carries out a change step by step while keeping in memory what is needed to reverse it. Writing
 * files fills a journal, marking approvals fills a second list, and rolling back works from both.
 * No step rolls back by itself when it fails: the caller has to ask for it.
 */
#include "studio-core/approvals_write.hpp"

#include "studio-core/approvals.hpp"
#include "studio-core/checkpoints.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

namespace studio_core::approvals {

JointWrite::JointWrite(Studio& studio, fs::path project_dir, Json project)
    : studio_(studio), dir_(std::move(project_dir)), project_(std::move(project)) {}

Result<void> JointWrite::write(const std::string& rel, std::optional<std::string> before,
                               std::optional<std::string> after) {
    // The arguments are moved into the journal, so the line that touches the disk must read the
    // entry, not the parameters.
    journal_.push_back(Written{rel, std::move(before), std::move(after)});
    const Written& entry = journal_.back();
    fs::path theme = dir_ / "theme";
    return entry.after ? files::write_under(theme, rel, *entry.after) : files::remove_under(theme, rel);
}

Result<void> JointWrite::stage_images(const Json& edits) {
    images_ = TRY(attachments::AppliedImages::stage(dir_, edits));
    return ok();
}

Result<void> JointWrite::record(std::vector<Json>& list, const std::vector<Json>& ids,
                                const std::function<void(Json&)>& mark) {
    std::vector<Marked> marked;
    for (const Json& id : ids) {
        Json* record = find(list, id);
        // An id that is not in the list is skipped without an error.
        if (!record) continue;
        Json before = *record;
        mark(*record);
        marked.push_back(Marked{std::move(before), *record});
    }
    // Remembered before the write: a write that fails may still have replaced the file.
    marked_ = std::move(marked);
    return approvals::write(dir_, list);
}

Result<void> JointWrite::finish(std::string_view message, const std::optional<std::string>& note) {
    TRY(studio_.update(project_));
    TRY(files::checkpoint_with(dir_, message, note, std::nullopt));
    // Comes last, so a failed update or checkpoint leaves the pictures uncommitted for roll_back
    // to drop.
    images_.commit();
    return ok();
}

bool JointWrite::roll_back() {
    images_ = attachments::AppliedImages();
    bool complete = true;
    fs::path theme = dir_ / "theme";
    // Reverse order matters when one file was written twice: after A to B and B to C, it goes from
    // C to B, then to A. A failed restore does not stop the others.
    for (auto entry = journal_.rbegin(); entry != journal_.rend(); ++entry) {
        if (!restore_file(theme, entry->rel, entry->before, entry->after)) complete = false;
    }
    journal_.clear();
    if (!marked_.empty()) {
        // Only the records this change marked are put back, and only while they still read as
        // marked: whatever else happened to the list meanwhile is kept.
        Result<std::vector<Json>> list = studio_.approvals(dir_);
        // The journal is already empty here but marked_ is kept, so another call would retry only
        // the records.
        if (!list) return false;
        bool changed = false;
        for (const Marked& change : marked_) {
            const Json* id = member(change.before, "id");
            Json* record = id ? find(*list, *id) : nullptr;
            // A record that is gone or has changed again is passed over without making the result
            // false.
            if (record && *record == change.after) {
                *record = change.before;
                changed = true;
            }
        }
        if (changed && !approvals::write(dir_, *list)) complete = false;
        marked_.clear();
    }
    return complete;
}

}  // namespace studio_core::approvals
