/*
 * Keeps a conversation's history as entries linked by parentId and derives its current state by
 * replaying them. Tree::load turns lines into entries; leaf picks the last node, branch walks from
 * it towards the root, and versions folds updates into the latest contents and the removed ids.
 * sync compares these with the task's messages and appends the differences. return_to runs sync,
 * then appends a branch_summary that moves the leaf, and alternatives reads those summaries to
 * list what was left behind. Since old entries are not rewritten, file order decides which version
 * and which leaf are current.
 */
#include "studio-core/conversation_tree.hpp"

#include "studio-core/conversations.hpp"
#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace studio_core::conversation_tree {

namespace {

Error unavailable() { return fail(std::string(TREE_UNAVAILABLE)); }

// The pointer refers into the entry, so it is valid only while that entry lives and is not
// changed.
const std::string* text_of(const Json& entry, std::string_view key) {
    const Json* value = member(entry, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_type(const Json& entry, std::string_view type) {
    const std::string* value = text_of(entry, "type");
    return value && *value == type;
}

// Only these two types form the parent chain. A "message_update" also has a parentId, but it never
// becomes the leaf or a step of a branch.
bool is_node(const Json& entry) { return is_type(entry, "message") || is_type(entry, "branch_summary"); }

Json session_line(std::string_view conversation_id) {
    return Json{{"type", "session"},
                {"version", 3},
                {"id", std::string(conversation_id)},
                {"timestamp", timestamp()}};
}

// A "message_update" line for the message `id`: `removed` true, or its whole new version.
Json update_line(const std::string& id, const Json* message) {
    Json line{{"type", "message_update"},
              {"id", files::id()},
              {"parentId", id},
              {"timestamp", timestamp()},
              {"targetId", id}};
    if (message) {
        line["message"] = *message;
    } else {
        line["removed"] = true;
    }
    return line;
}

}  // namespace

fs::path file(const fs::path& folder, std::string_view conversation_id) {
    return folder / "trees" / (std::string(conversation_id) + ".jsonl");
}

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto since = now.time_since_epoch();
    // Subtracting the whole seconds leaves 0 to 999, padded to three digits: 45 ms past the second
    // gives ".045Z".
    long long millis = duration_cast<milliseconds>(since - floor<seconds>(since)).count();
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%03lldZ", millis);
    return files::utc_seconds(now) + fraction;
}

Result<Tree> Tree::load(const fs::path& path, std::string_view conversation_id) {
    Tree tree;
    tree.path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return tree;
        return unavailable();
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_TREE_BYTES) {
        return fail(std::string(TREE_UNSAFE));
    }
    // O_NOFOLLOW covers a symbolic link put in place after the lstat above; open then fails with
    // ELOOP, reported as unsafe.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? fail(std::string(TREE_UNSAFE)) : unavailable();
    // One byte beyond the limit is requested, so a file that grew after the size check shows up as
    // too large instead of being silently cut.
    std::optional<std::string> bytes = conversations::read_capped(fd, MAX_TREE_BYTES + 1);
    ::close(fd);
    if (!bytes) return unavailable();
    if (bytes->size() > MAX_TREE_BYTES) return fail(std::string(TREE_UNSAFE));
    if (!conversations::text::valid_utf8(*bytes)) return unavailable();

    std::string_view rest = *bytes;
    bool first = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::optional<Json> value = parse_json(line);
        // An unreadable line, such as one cut short by a crash, is skipped so that it does not
        // cost the rest of the history. It also leaves `first` set, so the next readable line is
        // still checked as the header.
        if (!value || !text_of(*value, "type")) continue;
        if (first && is_type(*value, "session")) {
            const std::string* id = text_of(*value, "id");
            if (!id || *id != conversation_id) return fail(std::string(TREE_OTHER_CHAT));
        }
        first = false;
        if (!is_type(*value, "session")) tree.entries.push_back(std::move(*value));
    }
    tree.needs_newline = !bytes->empty() && bytes->back() != '\n';
    return tree;
}

Result<void> Tree::append(std::string_view conversation_id, std::vector<Json> added) {
    if (added.empty()) return ok();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unavailable();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unavailable();

    std::string text;
    // Ends the cut-off line first; otherwise the first new entry would be glued to it and both
    // would be skipped as unreadable on the next load.
    if (needs_newline) {
        text.push_back('\n');
        needs_newline = false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return unavailable();
    }
    // True for a file just created by open and for an existing empty one, so the header precedes
    // the first entry in both cases.
    if (st.st_size == 0) text += dump_compact(session_line(conversation_id)) + "\n";
    for (const Json& entry : added) text += dump_compact(entry) + "\n";

    bool written = files::detail::write_all(fd, text) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written) return unavailable();
    // Memory follows the disk: entries are added only after the write and flush succeeded. Growing
    // the vector can move its elements, so pointers obtained from nodes before this call must not
    // be used after it.
    for (Json& entry : added) entries.push_back(std::move(entry));
    return ok();
}

std::optional<std::string> Tree::leaf(const std::vector<Json>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Updates are passed over, so editing or removing an old message does not move the point
        // where new messages attach.
        if (!is_node(*it)) continue;
        const std::string* id = text_of(*it, "id");
        if (!id) return std::nullopt;
        return *id;
    }
    return std::nullopt;
}

std::map<std::string, const Json*> Tree::nodes(const std::vector<Json>& entries) {
    std::map<std::string, const Json*> index;
    for (const Json& entry : entries) {
        const std::string* id = text_of(entry, "id");
        if (is_node(entry) && id) index[*id] = &entry;
    }
    return index;
}

// Walks upwards by parentId and reverses the result. A branch_summary is followed but not listed:
// with a, b, c in a chain and a summary whose parent is a, the branch from that summary is just a.
// A parent that is not in the index ends the walk.
std::vector<std::string> Tree::branch(const std::vector<Json>& entries,
                                      const std::optional<std::string>& leaf) {
    std::vector<std::string> ids;
    if (!leaf) return ids;
    std::map<std::string, const Json*> index = nodes(entries);
    auto at = index.find(*leaf);
    if (at == index.end()) return ids;
    // Every node reached through the index has a text id, so the id names the visit.
    std::set<std::string> visited;
    while (true) {
        const Json& node = *at->second;
        if (!visited.insert(at->first).second) break;
        if (is_type(node, "message")) {
            ids.push_back(at->first);
            if (ids.size() > MAX_BRANCH_IDS) break;
        }
        const std::string* parent = text_of(node, "parentId");
        if (!parent) break;
        at = index.find(*parent);
        if (at == index.end()) break;
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

// Replays entries in file order, so the last one for an id wins. Removal keeps the id's content in
// `latest`, and a later update carrying a message clears the removed mark again.
Versions Tree::versions(const std::vector<Json>& entries) {
    Versions found;
    for (const Json& entry : entries) {
        if (is_type(entry, "message")) {
            const std::string* id = text_of(entry, "id");
            if (!id) continue;
            const Json* message = member(entry, "message");
            found.latest[*id] = message ? *message : Json(nullptr);
            found.removed.erase(*id);
        } else if (is_type(entry, "message_update")) {
            const std::string* target = text_of(entry, "targetId");
            if (!target) continue;
            if (flag_set(entry, "removed")) {
                found.removed.insert(*target);
                continue;
            }
            const Json* message = member(entry, "message");
            found.latest[*target] = message ? *message : Json(nullptr);
            found.removed.erase(*target);
        }
    }
    return found;
}

Result<void> sync(const fs::path& folder, std::string_view conversation_id, const Json& messages) {
    if (!messages.is_array()) return ok();
    Tree tree = TRY(Tree::load(file(folder, conversation_id), conversation_id));
    Versions known = Tree::versions(tree.entries);
    std::optional<std::string> leaf = Tree::leaf(tree.entries);
    // Limits the removals below to the current branch; messages on abandoned branches are missing
    // from the task as well, but must stay available to alternatives and return_to.
    std::vector<std::string> active = Tree::branch(tree.entries, leaf);

    std::set<std::string> present;
    for (const Json& message : messages) {
        if (const std::string* id = text_of(message, "id")) present.insert(*id);
    }

    std::vector<Json> added;
    for (const std::string& id : active) {
        if (!present.contains(id) && !known.removed.contains(id)) {
            added.push_back(update_line(id, nullptr));
            known.removed.insert(id);
        }
    }
    for (const Json& message : messages) {
        const std::string* id = text_of(message, "id");
        if (!id || id->empty() || id->size() > 128) continue;
        auto latest = known.latest.find(*id);
        if (latest == known.latest.end()) {
            const std::string* created = text_of(message, "createdAt");
            added.push_back(Json{{"type", "message"},
                                 {"id", *id},
                                 {"parentId", leaf ? Json(*leaf) : Json(nullptr)},
                                 {"timestamp", created ? *created : timestamp()},
                                 {"message", message}});
            // Only a new message moves the leaf; a new version of a known one keeps its place in
            // the chain.
            leaf = *id;
        } else if (conversations::same_value(latest->second, message) &&
                   !known.removed.contains(*id)) {
            continue;
        } else {
            added.push_back(update_line(*id, &message));
        }
        // A message listed twice in the task is compared with what was just prepared.
        known.latest[*id] = message;
        known.removed.erase(*id);
    }
    // An unchanged task leaves `added` empty, and append then writes nothing.
    return tree.append(conversation_id, std::move(added));
}

// Starts at each summary's fromId and climbs to the nearest message not removed. After a, b, c and
// a return to a, the summary has fromId c, so c is listed, labelled with the start of its latest
// content.
Result<Json> alternatives(const fs::path& folder, std::string_view conversation_id) {
    Tree tree = TRY(Tree::load(file(folder, conversation_id), conversation_id));
    Json items = Json::array();
    bool any_summary = std::any_of(tree.entries.begin(), tree.entries.end(),
                                   [](const Json& e) { return is_type(e, "branch_summary"); });
    if (!any_summary) return items;

    std::map<std::string, const Json*> index = Tree::nodes(tree.entries);
    Versions known = Tree::versions(tree.entries);
    std::vector<std::string> active = Tree::branch(tree.entries, Tree::leaf(tree.entries));
    // Seeded with the current branch, so a message still in the chat is not offered as an
    // alternative, and two returns from the same place give one item.
    std::set<std::string> listed(active.begin(), active.end());

    for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
        if (!is_type(*it, "branch_summary")) continue;
        const std::string* from = text_of(*it, "fromId");
        if (!from) continue;
        std::set<std::string> visited;
        std::string id = *from;
        while (true) {
            auto at = index.find(id);
            if (at == index.end() || !visited.insert(id).second) break;
            const Json& node = *at->second;
            if (is_type(node, "message") && !known.removed.contains(id)) {
                if (listed.insert(id).second) {
                    const Json& latest = known.latest[id];
                    const std::string* content = text_of(latest, "content");
                    std::string_view trimmed = content ? conversations::text::trim(*content) : "";
                    if (!trimmed.empty()) {
                        items.push_back(Json{
                            {"id", id},
                            {"label", std::string(conversations::text::first_chars(trimmed, LABEL_CHARS))}});
                    }
                }
                // The climb ends at the first surviving message even if it was already listed or
                // has no text, so an ancestor does not stand in for it.
                break;
            }
            const std::string* parent = text_of(node, "parentId");
            if (!parent) break;
            id = *parent;
        }
    }
    return items;
}

Result<std::vector<Json>> return_to(const fs::path& folder, std::string_view conversation_id,
                                    const Json& messages, std::string_view target) {
    // Runs first so that edits and messages not yet recorded are in the tree before the leaf
    // moves; the tree is then loaded anew because sync works on its own copy.
    TRY(sync(folder, conversation_id, messages));
    Tree tree = TRY(Tree::load(file(folder, conversation_id), conversation_id));
    std::map<std::string, const Json*> index = Tree::nodes(tree.entries);
    // The search covers all nodes, not just the current branch, so a message on an abandoned
    // branch can be returned to as well.
    auto node = index.find(std::string(target));
    if (node == index.end() || !is_type(*node->second, "message")) {
        return fail(std::string(MESSAGE_GONE));
    }
    std::optional<std::string> leaf = Tree::leaf(tree.entries);
    // As the last node with the target as parent, this entry becomes the new leaf: later messages
    // attach below it, and the old leaf stays reachable through fromId.
    Json summary{{"type", "branch_summary"},
                 {"id", files::id()},
                 {"parentId", std::string(target)},
                 {"timestamp", timestamp()},
                 {"fromId", leaf ? *leaf : std::string("root")},
                 {"summary", std::string(RETURN_SUMMARY)}};
    TRY(tree.append(conversation_id, {std::move(summary)}));

    Versions known = Tree::versions(tree.entries);
    std::vector<Json> chat;
    // Branch ids are messages with a text id, and versions has recorded each of those, so the
    // lookup in `latest` finds an existing entry.
    for (const std::string& id : Tree::branch(tree.entries, std::string(target))) {
        if (known.removed.contains(id)) continue;
        chat.push_back(known.latest[id]);
    }
    return chat;
}

}  // namespace studio_core::conversation_tree
