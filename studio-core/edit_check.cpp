/*
 * Holds two independent commands on a merchant's project. edit_check validates one file's new
 * text, passes it to the studio's review and returns selected parts of the reply.
 * design_variant_discard deletes a variant set's folder, then marks the set's pending approvals as
 * expired, first in the approvals file and then in the task table's copy. It takes the project
 * lock, the approvals lock and the task table lock in that order, and code that needs several of
 * them must keep to it.
 */
#include "studio-core/edit_check.hpp"

#include "studio-core/approvals.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>

namespace studio_core::commands {

namespace {

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A UUID in its hyphenated text form (the form the studio gives variant sets).
bool uuid_text(std::string_view text) {
    // The groups are 8-4-4-4-12 digits, which puts the hyphens at 8, 13, 18 and 23. Because no
    // slash or dot can pass, an accepted id is always a single folder name when it is joined to a
    // path.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
    }
    return true;
}

// A missing key becomes null, so the answer keeps the same shape whatever the review returned.
Json copied(const Json& reply, std::string_view key) {
    const Json* value = member(reply, key);
    return value ? *value : Json(nullptr);
}

// Removes the set's folder unless it is a link; true when it was found as a folder.
Result<bool> remove_variant_folder(const fs::path& folder) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as found. The later lstat looks at the link
    // itself; such a link is left in place and the result is still true.
    bool found = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!found) return false;
    if (::lstat(folder.c_str(), &st) != 0) return files::err();
    if (!S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return files::err(ec);
    }
    return true;
}

}  // namespace

std::string check_failed(std::string_view code) {
    return std::string(CHECK_FAILED_BEFORE) + std::string(code) + std::string(CHECK_FAILED_AFTER);
}

Result<Json> edit_check(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    std::string path = TRY(field(input, "path"));
    const Json* content = member(input, "content");
    if (!content || !content->is_string()) return fail(std::string(INVALID_CONTENT));
    fs::path folder = TRY(studio.root(record));
    // Only guards the check: nothing is read or written at the resolved place.
    TRY(files::resolve(folder / "theme", path));
    // The size is counted in bytes, not characters, and content of exactly 1048576 bytes still
    // passes.
    if (content->get_ref<const std::string&>().size() > MAX_CHECKED_CONTENT) {
        return fail(std::string(TOO_LARGE_TO_CHECK));
    }
    std::string project_id = TRY(field(record, "id"));

    Json edits = Json::array({Json{{"path", path}, {"content", *content}}});
    Result<Json> reply = studio.review_edits_checked(project_id, edits);
    if (!reply) return fail(check_failed(reply.error()));

    Json answer = Json::object();
    answer["path"] = path;
    for (std::string_view key : {"introduced", "resolved", "passed", "unverified"}) {
        answer[std::string(key)] = copied(*reply, key);
    }
    return answer;
}

Result<Json> design_variant_discard(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    std::string project_id = TRY(field(record, "id"));
    const Json* set = member(input, "set");
    if (!set || !set->is_string() || !uuid_text(set->get_ref<const std::string&>())) {
        return fail(std::string(INVALID_DESIGN_VARIANT));
    }
    const std::string& set_id = set->get_ref<const std::string&>();
    fs::path folder = TRY(studio.root(record));

    // This happens before the locks are taken. If the removal fails, the command stops here and
    // the approvals stay as they were.
    bool discarded =
        TRY(remove_variant_folder(studio.data_dir() / DESIGN_VARIANTS_FOLDER / project_id / set_id));

    // Approvals and edit proposals rewrite the same file under the project lock; reading and
    // writing it without that lock could drop a record written in between.
    std::lock_guard project_lock(studio.inner().project_lock);
    // Turns store their proposals without the project lock, under the project's approvals lock.
    auto approvals_lock = approvals::lock(folder);
    fs::path approvals_file = folder / ".kiv-studio" / "approvals.json";
    Json approvals = TRY(files::json_read(approvals_file, Json::array()));
    // Task ids are matched by this prefix with case significant, so the set id must be given in
    // the same letter case as in the stored task id.
    const std::string prefix = "variant-" + set_id + "-";
    std::vector<Json> expired;
    // Anything other than an array is left untouched, and the file is then not rewritten.
    if (approvals.is_array()) {
        for (Json& approval : approvals) {
            const Json* status = member(approval, "status");
            const Json* task = member(approval, "taskId");
            if (!status || *status != "pending" || !task || !task->is_string() ||
                !task->get_ref<const std::string&>().starts_with(prefix)) {
                continue;
            }
            approval["status"] = "expired";
            expired.push_back(copied(approval, "id"));
        }
    }
    // The file is written first; if that fails, the copy in memory keeps its old statuses too.
    if (!expired.empty()) {
        TRY(files::json_write(approvals_file, approvals));
        auto table = studio.inner().task_table.lock();
        auto task = table->find(project_id);
        if (task != table->end()) {
            Json* held = task->second.document.is_object() &&
                                 task->second.document.contains("approvals")
                             ? &task->second.document["approvals"]
                             : nullptr;
            if (held && held->is_array()) {
                for (Json& approval : *held) {
                    const Json* id = member(approval, "id");
                    if (!id || !approval.is_object()) continue;
                    for (const Json& gone : expired) {
                        if (*id == gone) approval["status"] = "expired";
                    }
                }
            }
        }
        // Expiring an approval counts as a discard even when the folder was already gone.
        discarded = true;
    }
    return Json{{"discarded", discarded}};
}

}  // namespace studio_core::commands
