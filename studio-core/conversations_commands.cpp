// The conversation commands of the interface: list, create, select and update (rename, pin,
// archive, return to an earlier message). Each holds the conversation lock, the project state
// lock and the task map lock for its whole run and answers with the stored state.
#include "studio-core/conversations.hpp"

#include "studio-core/conversation_tree.hpp"
#include "studio-core/conversations_open.hpp"
#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <set>

namespace studio_core {

using conversations::Conversation;
using conversations::Index;

namespace {

// Counts a missing status, or one that is not a string, as settled: only the two named values keep
// conversation_command from syncing the tree.
bool settled_for_tree(const Json& task) {
    const Json* status = member(task, "status");
    return !(status && (*status == "running" || *status == "awaiting-approval"));
}

// A conversation is empty while its task holds no message of the merchant or the agent.
bool empty_chat(const Json& task) {
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return true;
    for (const Json& message : *messages) {
        // Messages with other roles do not count, so create_command can still reuse a chat that
        // holds nothing else.
        const Json* role = member(message, "role");
        if (role && (*role == "user" || *role == "assistant")) return false;
    }
    return true;
}

// Returns a reference into task, or to one shared null when there are no messages. Callers must
// test is_array before walking the result and must not keep it longer than task. The null is
// static because a reference to a local would dangle.
const Json& messages_of(const Json& task) {
    static const Json none(nullptr);
    const Json* messages = member(task, "messages");
    return messages ? *messages : none;
}

// Collects the ids that create_command must not reuse as an empty chat. Input that is not a list
// gives an empty set and entries that are not strings are skipped, so a malformed list does not
// fail the command.
std::set<std::string> draft_ids(const Json& input) {
    std::set<std::string> ids;
    const Json* list = member(input, "draftConversationIds");
    if (!list || !list->is_array()) return ids;
    for (const Json& id : *list) {
        if (id.is_string()) ids.insert(id.get<std::string>());
    }
    return ids;
}

// Everything a command works on once the prologue has loaded it.
struct Session {
    fs::path root;
    std::string project_id;
    fs::path store;
    Index index;
    Json task;
    // A reference to the live table, unlike the members above, which belong to the command. Index
    // changes not yet written are therefore dropped when a command returns early with an error.
    Studio::TaskTable& table;
};

}  // namespace

// Brings the active record in line with its task and returns true when something changed, which
// tells conversation_command to save the index.
bool Studio::sync_conversation_metadata(Index& index, const Json& task) {
    Conversation* active = conversations::present(index, index.active_id);
    if (!active) return false;
    bool changed = false;
    // update_command clears this flag on a rename, so a title the user chose is not overwritten by
    // the first prompt.
    if (active->auto_title) {
        std::optional<std::string> from_chat = conversations::prompt_title(task);
        if (from_chat && *from_chat != active->title) {
            active->title = *from_chat;
            changed = true;
        }
    }
    const Json& messages = messages_of(task);
    if (messages.is_array() && !messages.empty()) {
        const Json* created = member(messages.back(), "createdAt");
        // Times are compared as text, which orders them correctly only while both use the same
        // fixed-width format. The strict comparison keeps updated_at from moving backwards and
        // avoids a save when the last message is no newer.
        if (created && created->is_string() &&
            created->get_ref<const std::string&>() > active->updated_at) {
            active->updated_at = created->get<std::string>();
            changed = true;
        }
    }
    return changed;
}

// Builds the task that rewind stores: a blank task filled with the returned messages, plus the
// approvals, the title and those work log entries whose request still matches a remaining user
// message.
Json conversations::returned_state(const Json& current, std::string_view project_id,
                                   const std::vector<Json>& returned) {
    Json task = blank_task(project_id);
    std::vector<std::string> requests;
    for (const Json& message : returned) {
        const Json* role = member(message, "role");
        const Json* content = member(message, "content");
        if (role && *role == "user" && content && content->is_string()) {
            requests.push_back(text::single_spaced(content->get_ref<const std::string&>()));
        }
    }

    Json kept = Json::array();
    if (const Json* log = member(current, "workLog"); log && log->is_array()) {
        for (const Json& item : *log) {
            const Json* request = member(item, "request");
            if (!request || !request->is_string()) continue;
            std::string_view head = request->get_ref<const std::string&>();
            // A logged request may be a shortened copy ending in an ellipsis, so the ellipsis is
            // removed and the rest compared as a prefix. For example, "Add a banner…" becomes "Add
            // a banner" and matches the message "Add a banner to the home page", which keeps the
            // entry.
            constexpr std::string_view ELLIPSIS = "…";
            while (head.ends_with(ELLIPSIS)) head.remove_suffix(ELLIPSIS.size());
            for (const std::string& text : requests) {
                if (std::string_view(text).starts_with(head)) {
                    kept.push_back(item);
                    break;
                }
            }
        }
    }

    // When no message remains, the task keeps the status and phase that blank_task gave it.
    if (!returned.empty()) {
        task["status"] = "complete";
        task["phase"] = "complete";
    }
    // Approvals come from the current task whatever message is returned to. If it has none, the
    // field is set to an explicit null.
    const Json* approvals = member(current, "approvals");
    task["approvals"] = approvals ? *approvals : Json(nullptr);
    task["messages"] = Json(returned);
    if (!kept.empty()) task["workLog"] = std::move(kept);
    if (const Json* title = member(current, "title")) task["title"] = *title;
    return task;
}

// Adds the alternative branches to the active item of the list. Branches that cannot be read, or
// an empty result, leave the plain list, so the answer does not depend on the tree.
Json conversations::state_with_branches(const Index& index, const fs::path& store) {
    Json state = public_state(index);
    Result<Json> branches = conversation_tree::alternatives(store, index.active_id);
    if (!branches || branches->empty()) return state;
    for (Json& item : state["items"]) {
        // Moving out of branches inside the loop relies on one item at most having the active id,
        // which validate_index ensures by rejecting duplicates.
        if (item["id"] == index.active_id) item["branches"] = std::move(branches).value();
    }
    return state;
}

namespace {

Result<Json> select_command(Studio& studio, Session& s, const Json& input) {
    std::string id = TRY(field(input, "conversationId"));
    // An unknown id, a malformed one and an archived conversation all get the same error.
    if (!conversations::valid_id(id) || !conversations::selectable(s.index, id)) {
        return fail(std::string(conversations::NOT_SELECTABLE));
    }
    if (id == s.index.active_id) return conversations::state_with_branches(s.index, s.store);
    std::string previous = s.index.active_id;
    // The index names the new conversation before the switch, so the old id has to be kept and
    // passed separately.
    s.index.active_id = id;
    TRY(studio.switch_conversation(s.root, s.project_id, s.store, previous, s.index, s.task, s.table));
    return conversations::state_with_branches(s.index, s.store);
}

// Appends a new conversation with a blank task and enters it.
Result<Json> add_and_enter(Studio& studio, Session& s, std::optional<std::string_view> title) {
    // Checked here as well as in create_command, because update_command also arrives here after
    // archiving the last open chat.
    if (s.index.items.size() >= conversations::MAX_CONVERSATIONS) {
        return fail(std::string(conversations::LIMIT_REACHED));
    }
    Conversation record = TRY(studio.new_conversation(s.project_id, title));
    fs::path saved = TRY(conversations::task_file(s.store, record.id));
    // The blank task is written before the index mentions the new id. If the write fails, the
    // index is unchanged and has no entry without a task file.
    TRY(conversations::write(saved, conversations::blank_task(s.project_id)));
    std::string previous = s.index.active_id;
    // The id must be copied before the next line moves record into the list.
    s.index.active_id = record.id;
    s.index.items.push_back(std::move(record));
    TRY(studio.switch_conversation(s.root, s.project_id, s.store, previous, s.index, s.task, s.table));
    return conversations::state_with_branches(s.index, s.store);
}

// Without a title, an empty chat is reused where possible: first the active one, then the most
// recently added. A new one is appended only when neither is found or when a title is given.
Result<Json> create_command(Studio& studio, Session& s, const Json& input) {
    TRY(studio.require_conversation_idle(s.root, s.project_id, s.task, s.table));
    const Json* title = member(input, "title");
    if (!title) {
        std::set<std::string> drafts = draft_ids(input);
        const std::string& active = s.index.active_id;
        // An active chat listed as a draft is not reused even though its task is empty, since the
        // caller has marked it as taken.
        if (!drafts.contains(active) && empty_chat(s.task) && conversations::selectable(s.index, active)) {
            return conversations::state_with_branches(s.index, s.store);
        }
        // Walks from the end because add_and_enter appends, so later entries were added later.
        for (auto it = s.index.items.rbegin(); it != s.index.items.rend(); ++it) {
            if (it->archived || it->id == active || drafts.contains(it->id)) continue;
            Result<fs::path> path = conversations::task_file(s.store, it->id);
            if (!path) continue;
            Result<Json> saved = conversations::read(*path, conversations::blank_task(s.project_id));
            // A chat whose task cannot be read is passed over instead of failing the command.
            if (!saved || !empty_chat(*saved)) continue;
            // This has to be a copy: active refers to s.index.active_id, which the next line
            // overwrites.
            std::string previous = active;
            s.index.active_id = it->id;
            TRY(studio.switch_conversation(s.root, s.project_id, s.store, previous, s.index, s.task, s.table));
            return conversations::state_with_branches(s.index, s.store);
        }
    }
    // Runs before the title type is checked, so at the limit a malformed title is answered with
    // the limit error.
    if (s.index.items.size() >= conversations::MAX_CONVERSATIONS) {
        return fail(std::string(conversations::LIMIT_REACHED));
    }
    if (title && !title->is_string()) return fail(std::string(conversations::INVALID_CONVERSATION_TITLE));
    std::optional<std::string_view> given;
    if (title) given = title->get_ref<const std::string&>();
    return add_and_enter(studio, s, given);
}

// Returns the active conversation to an earlier message. The task file is written first, then the
// live table, then the index.
Result<Json> rewind(Studio& studio, Session& s, const std::string& id, const Json& target) {
    if (!target.is_string() || target.get_ref<const std::string&>().empty() ||
        target.get_ref<const std::string&>().size() > 128) {
        return fail(std::string(conversations::INVALID_MESSAGE_ID));
    }
    // s.task holds the messages of the active conversation only, so returning another chat would
    // combine its tree with the wrong messages.
    if (id != s.index.active_id || conversations::archived(s.index, id)) {
        return fail(std::string(conversations::OPEN_CHAT_FIRST));
    }
    TRY(studio.require_conversation_idle(s.root, s.project_id, s.task, s.table));
    std::vector<Json> returned = TRY(conversation_tree::return_to(
        s.store, id, messages_of(s.task), target.get_ref<const std::string&>()));
    Json task = conversations::returned_state(s.task, s.project_id, returned);
    // Writing comes before the table update, so a failed write leaves the task in memory as it
    // was.
    TRY(conversations::write(conversations::project_task_file(s.root), task));
    Task& entry = s.table[s.project_id];
    entry.document = std::move(task);
    // The worker belonged to the task just replaced, so the entry lets go of it along with the old
    // document.
    entry.worker.reset();
    conversations::present(s.index, id)->updated_at = files::now();
    TRY(conversations::save_index(s.store, s.index));
    return conversations::state_with_branches(s.index, s.store);
}

Result<Json> update_command(Studio& studio, Session& s, const Json& input) {
    std::string id = TRY(field(input, "conversationId"));
    if (!conversations::valid_id(id)) return fail(std::string(conversations::INVALID_ID));
    // A rewind takes the whole command: title, pinned and archived in the same input are not
    // looked at.
    if (const Json* target = member(input, "rewindTo")) return rewind(studio, s, id, *target);

    Conversation* record = conversations::present(s.index, id);
    if (!record) return fail(std::string(conversations::NOT_IN_PROJECT));
    // Edits go to a copy that replaces the record only after each field has passed. A valid title
    // followed by a malformed pin therefore changes nothing.
    Conversation changed = *record;
    if (const Json* title = member(input, "title")) {
        if (!title->is_string()) return fail(std::string(conversations::INVALID_CONVERSATION_TITLE));
        changed.title = TRY(conversations::title(title->get_ref<const std::string&>()));
        changed.auto_title = false;
    }
    if (const Json* pinned = member(input, "pinned")) {
        if (!pinned->is_boolean()) return fail(std::string(conversations::INVALID_PIN));
        changed.pinned = pinned->get<bool>();
    }
    if (const Json* archived = member(input, "archived")) {
        if (!archived->is_boolean()) return fail(std::string(conversations::INVALID_ARCHIVE));
        changed.archived = archived->get<bool>();
    }
    changed.updated_at = files::now();
    *record = std::move(changed);

    // validate_index rejects an index whose active conversation is archived, so archiving the
    // active one must also enter another before the index is stored.
    if (record->archived && id == s.index.active_id) {
        TRY(studio.require_conversation_idle(s.root, s.project_id, s.task, s.table));
        // The record is already marked archived at this point, which is why latest_other, which
        // skips archived items, cannot return the chat being left.
        if (const Conversation* other = conversations::latest_other(s.index)) {
            std::string previous = s.index.active_id;
            s.index.active_id = other->id;
            TRY(studio.switch_conversation(s.root, s.project_id, s.store, previous, s.index, s.task, s.table));
            return conversations::state_with_branches(s.index, s.store);
        }
        return add_and_enter(studio, s, std::nullopt);
    }
    TRY(conversations::save_index(s.store, s.index));
    return conversations::state_with_branches(s.index, s.store);
}

}  // namespace

// Refreshes the active record and the tree before looking at the name, so the list command also
// picks up new messages and an unsupported name fails only after that work.
Result<Json> Studio::conversation_command(std::string_view name, const Json& input) {
    conversations::Open open = TRY(conversations::open(*this, input));
    Json task = TRY(conversations::current_task(open.root, open.project_id, *open.table));
    if (sync_conversation_metadata(open.index, task)) TRY(conversations::save_index(open.store, open.index));
    if (settled_for_tree(task)) {
        // The tree is a convenience record: a tree that cannot be written never stops a command.
        (void)conversation_tree::sync(open.store, open.index.active_id, messages_of(task));
    }

    Session session{open.root, open.project_id, open.store, std::move(open.index), std::move(task), *open.table};
    if (name == "conversation_list") return conversations::state_with_branches(session.index, session.store);
    if (name == "conversation_select") return select_command(*this, session, input);
    if (name == "conversation_create") return create_command(*this, session, input);
    if (name == "conversation_update") return update_command(*this, session, input);
    return fail(std::string(conversations::UNSUPPORTED_OPERATION));
}

}  // namespace studio_core
