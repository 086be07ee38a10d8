// Building and storing edit proposals, and the test that a pending proposal can still be
// applied exactly as proposed.
#include "studio-core/approvals.hpp"

#include "studio-core/customization_guard.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/recent_paths.hpp"
#include "studio-core/tasks/turn_request.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

namespace studio_core {

namespace approvals {

namespace {

Error refuse(std::string_view text) { return fail(std::string(text)); }

// lstat does not follow links, so a dangling link counts as present.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The table mutex is held just long enough to find or create the project's mutex, so waiting for
// one project does not hold up the others. Entries are never erased and each mutex sits behind a
// unique_ptr, so the raw pointer stays valid after the table is released. The mutex is not
// recursive: a thread holding it must not call this again for the same project, nor
// save_pending_proposals.
std::unique_lock<std::mutex> lock(const fs::path& project_dir) {
    static std::mutex table_mutex;  // guards `table`
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    // Different spellings must give one key: "/p/./a/" becomes "/p/a/" here and loses its slash
    // below. This is purely lexical; symbolic links are not resolved.
    std::string key = project_dir.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::mutex* project = nullptr;
    {
        std::lock_guard guard(table_mutex);
        std::unique_ptr<std::mutex>& slot = table[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        project = slot.get();
    }
    return std::unique_lock(*project);
}

fs::path file(const fs::path& project_dir) { return project_dir / ".kiv-studio" / "approvals.json"; }

Result<void> write(const fs::path& project_dir, const std::vector<Json>& list) {
    Json array = Json::array();
    for (const Json& record : list) array.push_back(record);
    return files::json_write(file(project_dir), array);
}

// The root locale keeps the result independent of the system's language; under Turkish rules "I"
// would become a dotless i.
std::string folded(std::string_view path) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

Result<std::optional<std::string>> current(const fs::path& theme, std::string_view rel) {
    fs::path target = TRY(files::resolve(theme, rel));
    if (!present(target)) return std::optional<std::string>();
    std::string bytes = TRY(files::read_under(theme, rel));
    return std::optional<std::string>(std::move(bytes));
}

// Decides by what the file holds now. Missing: fine if nothing was there before, and put back only
// after a removal. Holding `before`: nothing to do, so a repeated call succeeds. Holding
// `written`: overwritten with `before`, or removed when there was none. With before "a", written
// "b" and now "c", the answer is false and "c" stays.
bool restore_file(const fs::path& theme, std::string_view rel, const std::optional<std::string>& before,
                  const std::optional<std::string>& written) {
    Result<std::optional<std::string>> now = current(theme, rel);
    if (!now) return false;
    if (!*now) {
        if (!before) return true;
        // A removal that must be undone: the file is put back.
        return !written && files::write_under(theme, rel, *before).ok();
    }
    if (before && **now == *before) return true;
    if (written && **now == *written) {
        return before ? files::write_under(theme, rel, *before).ok() : files::remove_under(theme, rel).ok();
    }
    return false;
}

std::optional<std::string> turn_note(Studio& studio, std::string_view project_id, const fs::path& project_dir) {
    std::optional<Json> task;
    {
        // The table's lock covers just the copy of the document; the file read and turn_request
        // run without it.
        auto table = studio.inner().task_table.lock();
        auto entry = table->find(std::string(project_id));
        if (entry != table->end()) task = entry->second.document;
    }
    if (!task) {
        Result<Json> stored = files::json_read(project_dir / ".kiv-studio" / "task.json", Json(nullptr));
        if (!stored) return std::nullopt;
        task = std::move(*stored);
    }
    return tasks::turn_request(*task);
}

bool text_is(const Json& object, std::string_view name, std::string_view text) {
    const Json* value = member(object, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

Json value_or_null(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value ? *value : Json(nullptr);
}

// The pointer refers into `list`, so inserting or erasing records invalidates it.
Json* find(std::vector<Json>& list, const Json& id) {
    for (Json& record : list) {
        const Json* record_id = member(record, "id");
        if (record_id && *record_id == id) return &record;
    }
    return nullptr;
}

}  // namespace approvals

using namespace approvals;

// Builds a record without storing it. Path, content and baseline are checked against the theme as
// it is now, then both contents and their hashes are captured for current_normal_proposal to
// compare again later. The first failed check ends the build with its error.
Result<Json> Studio::build_proposal(const Json& project, const fs::path& project_dir, const Json& edit,
                                    const std::optional<std::string>& task_id) {
    std::string rel = TRY(field(edit, "path"));
    fs::path theme = project_dir / "theme";
    fs::path target = TRY(files::resolve(theme, rel));
    bool remove = flag_set(edit, "remove");
    std::string content;
    if (remove) {
        // A folder or a link is refused here too, not just a missing file. `content` stays empty
        // for a removal.
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(REMOVE_MISSING);
    } else {
        content = TRY(field(edit, "content"));
    }
    TRY(customization::guard(project_dir, project, rel, content, remove));
    if (content.size() > MAX_EDIT_BYTES) return refuse(EDIT_TOO_LARGE);
    TRY(files::no_secret_in(rel, content));

    bool existed = false;
    std::string before;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        existed = true;
        if (::lstat(target.c_str(), &st) != 0) return files::err();
        // Checked by size before reading, so that an oversized file is not loaded.
        if (static_cast<std::uint64_t>(st.st_size) > MAX_EDIT_BYTES) return refuse(EXISTING_TOO_LARGE);
        Result<std::string> bytes = files::read_under(theme, rel);
        // The old text goes into a JSON record and is hashed, so bytes that utf8_lossy would alter
        // stop the proposal instead of being recorded in a changed form.
        if (!bytes || files::utf8_lossy(*bytes) != *bytes) return files::err();
        before = std::move(*bytes);
    }

    std::string source = TRY(field(edit, "source"));
    if (source != "agent" && source != "manual") return refuse(UNKNOWN_SOURCE);

    // The baseline is optional, but once either member is given, "baseExisted" must be a boolean.
    // With true, a valid hash equal to that of the present bytes is needed; with false, the hash
    // must be absent or null and no file may be at the path. This catches a file that changed
    // between the proposer's read and now.
    if (edit.contains("baseExisted") || edit.contains("baseHash")) {
        const Json& base_existed = edit.contains("baseExisted") ? edit["baseExisted"] : Json(nullptr);
        if (!base_existed.is_boolean()) return refuse(INVALID_BASELINE);
        const Json* base_hash = member(edit, "baseHash");
        bool matches = false;
        if (base_existed.get<bool>()) {
            if (!base_hash || !tasks::valid_hash(*base_hash)) {
                return refuse(INVALID_BASELINE);
            }
            matches = existed && files::hash(before) == base_hash->get_ref<const std::string&>();
        } else {
            if (base_hash && !base_hash->is_null()) return refuse(INVALID_BASELINE);
            matches = !existed;
        }
        if (!matches) return refuse(BASELINE_CHANGED);
    }

    Json record = Json::object();
    record["id"] = files::id();
    record["projectId"] = value_or_null(project, "id");
    record["path"] = rel;
    record["before"] = before;
    record["after"] = content;
    record["beforeHash"] = files::hash(before);
    record["afterHash"] = files::hash(content);
    record["status"] = "pending";
    record["source"] = source;
    record["tier"] = files::sensitive(rel) ? "sensitive" : "normal";
    record["createdAt"] = files::now();
    // A new file and an existing empty one both have an empty `before` with the same hash; this
    // flag tells them apart.
    record["existed"] = existed;
    if (remove) record["remove"] = true;
    if (task_id) record["taskId"] = *task_id;
    return record;
}

Result<Json> Studio::propose(const Json& input) {
    Json record = TRY(project(input));
    std::string id = TRY(field(record, "id"));
    TRY(ensure_idle(id));
    fs::path folder = TRY(root(record));
    // Without a task id the record gets no "taskId", unlike those of propose_worker_batch.
    Json proposal = TRY(build_proposal(record, folder, input, std::nullopt));
    TRY(save_pending_proposals(folder, {proposal}));
    return proposal;
}

// All edits are built before the first is stored, so one refused edit means that nothing of the
// batch is saved. An `edits` that is not an array counts as empty.
Result<std::vector<Json>> Studio::propose_worker_batch(std::string_view project_id, std::string_view task_id,
                                                       const Json& edits) {
    bool valid_task = !task_id.empty() && task_id.size() <= MAX_TASK_ID &&
                      std::all_of(task_id.begin(), task_id.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-';
                      });
    if (!valid_task) return refuse(INVALID_NATIVE_TURN);
    Json record = TRY(project(Json{{"projectId", std::string(project_id)}}));
    fs::path folder = TRY(root(record));

    std::vector<Json> built;
    std::vector<std::string> seen;
    for (const Json& edit : edits.is_array() ? edits : Json::array()) {
        std::string rel = TRY(field(edit, "path"));
        std::string key = folded(rel);
        // Compared in folded form: "assets/A.css" and "assets/a.css" are refused in one batch,
        // since a case-insensitive file system would hold them as one file.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return refuse(DUPLICATE_PATH);
        seen.push_back(std::move(key));
        bool remove = flag_set(edit, "remove");
        std::string content = remove ? std::string() : TRY(field(edit, "content"));
        // Copies just the members build_proposal needs and sets the source to "agent" whatever the
        // edit says. The base members are passed on only when given, because their mere presence
        // turns on the baseline check.
        Json fresh = Json::object();
        fresh["path"] = rel;
        fresh["content"] = content;
        fresh["source"] = "agent";
        fresh["remove"] = remove;
        if (edit.contains("baseHash")) fresh["baseHash"] = edit["baseHash"];
        if (edit.contains("baseExisted")) fresh["baseExisted"] = edit["baseExisted"];
        built.push_back(TRY(build_proposal(record, folder, fresh, std::string(task_id))));
    }
    TRY(save_pending_proposals(folder, built));
    return built;
}

// Takes the approvals lock itself, from reading the list to writing it back. Records go in front
// one at a time, so a batch of A and B is stored as B, A.
Result<void> Studio::save_pending_proposals(const fs::path& project_dir, const std::vector<Json>& records) {
    auto held = approvals::lock(project_dir);
    std::vector<Json> list = TRY(approvals(project_dir));
    for (const Json& record : records) {
        Json path = value_or_null(record, "path");
        for (Json& older : list) {
            // A path keeps one waiting proposal: the new record takes over from the pending one,
            // while records with another status stay as they are.
            if (value_or_null(older, "path") == path && text_is(older, "status", "pending")) {
                older["status"] = "expired";
            }
        }
        list.insert(list.begin(), record);
    }
    return write(project_dir, list);
}

// Repeats the checks of build_proposal against the present state. Every failure, a failed read
// included, answers false rather than an error.
bool Studio::current_normal_proposal(std::string_view project_id, const fs::path& project_dir,
                                     const Json& record) {
    const Json* path = member(record, "path");
    if (!path || !path->is_string() || !text_is(record, "projectId", project_id) ||
        !text_is(record, "status", "pending") || !text_is(record, "tier", "normal")) {
        return false;
    }
    const std::string& rel = path->get_ref<const std::string&>();
    // The stored tier is not enough: the path is judged again by files::sensitive. Removals do not
    // qualify, even in the normal tier.
    if (flag_set(record, "remove") || files::sensitive(rel)) return false;

    Result<std::optional<std::string>> now = current(project_dir / "theme", rel);
    if (!now) return false;
    const Json* after = member(record, "after");
    if (!after || !after->is_string()) return false;
    const std::string& content = after->get_ref<const std::string&>();
    // The guard already ran when the proposal was built, but the theme or project may have changed
    // since. Here it gets the project document from disk.
    Result<Json> stored = files::json_read(project_dir / ".kiv-studio" / "project.json", Json(nullptr));
    if (!stored || !customization::guard(project_dir, *stored, rel, content, false)) return false;

    const Json* existed = member(record, "existed");
    bool present = now->has_value();
    // Presence must match the record: "existed" false with a file now at the path fails. Without a
    // boolean "existed", the file must be there.
    if (existed && existed->is_boolean() ? existed->get<bool>() != present : !present) return false;
    const Json* before_hash = member(record, "beforeHash");
    const Json* after_hash = member(record, "afterHash");
    if (!before_hash || !before_hash->is_string() || !after_hash || !after_hash->is_string()) return false;
    // An absent file is hashed as empty text, matching the empty `before` that build_proposal
    // records for a new file. The second comparison shows that `after` is still the content that
    // was proposed.
    if (files::hash(present ? **now : std::string()) != before_hash->get_ref<const std::string&>() ||
        files::hash(content) != after_hash->get_ref<const std::string&>()) {
        return false;
    }
    return content.size() <= MAX_EDIT_BYTES && files::no_secret(content).ok();
}

}  // namespace studio_core
