// Read-only previews of a conversation that is not the active one, straight from its saved
// task, with each message reduced to what the chat view shows. Nothing here writes a file.
#include "studio-core/conversations.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/task_file.hpp"

#include <sys/stat.h>

namespace studio_core::conversations {

namespace {

// Returns a pointer into `object` itself, so it stays valid only while that object lives
// unchanged. A value that is not a string gives null, just as a missing key does.
const std::string* text_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (std::string_view item : allowed) {
        if (item == value) return true;
    }
    return false;
}

// Builds a fresh object from chosen fields, so whatever else the saved message holds never reaches
// the caller. The id, role, content and creation time are required and a bad one fails the
// message. An unknown `proposalStatus` or `tool` is merely left out.
Result<Json> reduced(const Json& message) {
    const std::string* id = text_of(message, "id");
    // The size is in bytes: 1 to 128 pass, 129 fails.
    if (!id || id->empty() || id->size() > 128) return fail(std::string(MESSAGE_ID_INVALID));
    const std::string* role = text_of(message, "role");
    if (!role || !one_of(*role, {"user", "assistant", "system"})) {
        return fail(std::string(MESSAGE_ROLE_INVALID));
    }
    const std::string* content = text_of(message, "content");
    if (!content) return fail(std::string(MESSAGE_CONTENT_INVALID));
    const std::string* created = text_of(message, "createdAt");
    if (!created || created->size() > 64) return fail(std::string(MESSAGE_TIME_INVALID));

    Json shown{{"id", *id}, {"role", *role}, {"content", *content}, {"createdAt", *created}};
    const std::string* status = text_of(message, "proposalStatus");
    if (status && one_of(*status, {"not-applied", "proposed", "draft"})) shown["proposalStatus"] = *status;
    // A missing `kind` is accepted, but one that is present must be a string from this list;
    // unlike `proposalStatus`, a wrong value is an error and is not dropped.
    if (const Json* kind = member(message, "kind")) {
        if (!kind->is_string() ||
            !one_of(kind->get_ref<const std::string&>(), {"plan", "tool", "error", "message", "complete"})) {
            return fail(std::string(MESSAGE_KIND_INVALID));
        }
        shown["kind"] = *kind;
    }
    const std::string* tool = text_of(message, "tool");
    if (tool && tasks::known_tool(*tool)) shown["tool"] = *tool;
    return shown;
}

}  // namespace

// One message that `reduced` refuses fails the whole preview, so a caller never gets a list with
// silent gaps. The count is checked before any message is copied; exactly MAX_PREVIEW_MESSAGES
// still passes.
Result<Json> preview_messages(const Json& task) {
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return fail(std::string(MESSAGES_INVALID));
    if (messages->size() > MAX_PREVIEW_MESSAGES) return fail(std::string(TOO_MANY_MESSAGES));
    Json shown = Json::array();
    for (const Json& message : *messages) shown.push_back(TRY(reduced(message)));
    return shown;
}

std::optional<PreviewInput> preview_input(const Json& input) {
    // With both keys required below, a size of exactly two also rules out any extra key.
    if (!input.is_object() || input.size() != 2) return std::nullopt;
    const std::string* project_id = text_of(input, "projectId");
    const std::string* conversation_id = text_of(input, "conversationId");
    if (!project_id || !conversation_id) return std::nullopt;
    return PreviewInput{*project_id, *conversation_id};
}

// Walks the same three folders as `store`, but creates none: a missing level is an error here,
// which keeps the preview free of writes. `unsafe` is the message returned when a level is not a
// real directory.
Result<Index> guarded_index(const fs::path& root, std::string_view project_id, std::string_view unsafe) {
    fs::path folder = root;
    for (const char* name : {".kiv-studio", "conversations", "tasks"}) {
        folder /= name;
        struct stat st {};
        // `lstat` looks at the entry itself, so a symbolic link to a directory fails the S_ISDIR
        // test.
        if (::lstat(folder.c_str(), &st) != 0) return files::err();
        if (!S_ISDIR(st.st_mode)) return fail(std::string(unsafe));
    }
    Json stored = TRY(preview_json(index_file(root / ".kiv-studio" / "conversations")));
    std::optional<Index> index = index_from_json(stored);
    if (!index) return fail(std::string(INDEX_UNREADABLE));
    TRY(validate_index(*index, project_id));
    return std::move(*index);
}

}  // namespace studio_core::conversations

namespace studio_core {

// Resolves the project, checks its index, and only then opens the saved task of the wanted
// conversation. The two locks are taken in the same order as in `conversations::open`; the task
// map is left unlocked because nothing is read from it.
Result<Json> Studio::conversation_preview(const Json& input) {
    std::optional<conversations::PreviewInput> wanted = conversations::preview_input(input);
    if (!wanted) return fail(std::string(conversations::INVALID_PREVIEW_REQUEST));
    if (!conversations::valid_id(wanted->conversation_id)) {
        return fail(std::string(conversations::INVALID_PREVIEW_ID));
    }
    std::lock_guard conversation(inner_->task_lock);
    Json record = TRY(project(Json{{"projectId", wanted->project_id}}));
    std::string project_id = TRY(field(record, "id"));
    fs::path folder = TRY(root(record));
    std::lock_guard state(inner_->project_lock);

    conversations::Index index =
        TRY(conversations::guarded_index(folder, project_id, conversations::HISTORY_FOLDER_UNSAFE));
    fs::path store = folder / ".kiv-studio" / "conversations";
    // The active conversation is refused because its current task lives in the task map and
    // `task.json`; its copy under `tasks` is refreshed when it is switched away from and may be
    // older.
    if (wanted->conversation_id == index.active_id ||
        !conversations::present(index, wanted->conversation_id)) {
        return fail(std::string(conversations::NOT_READABLE_HERE));
    }
    fs::path path = TRY(conversations::task_file(store, wanted->conversation_id));
    Json saved = TRY(conversations::preview_json(path));
    // Confirms that the saved task belongs to this project before any message is shown.
    Json task = TRY(conversations::task_state(std::move(saved), project_id));
    Json messages = TRY(conversations::preview_messages(task));
    return Json{{"projectId", project_id},
                {"conversationId", wanted->conversation_id},
                {"messages", std::move(messages)}};
}

}  // namespace studio_core
