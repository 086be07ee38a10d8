/*
 * Makes and resolves links to a conversation, with one parser serving both directions.
 * conversation_link_create builds the URL from two ids and conversation_link_resolve takes the ids
 * back out; both then go through conversation_link_target, which confirms under the Studio locks
 * that the conversation can be selected and that its saved task is a regular file. The form of a
 * link is settled before those locks are taken.
 */
#include "studio-core/conversation_links.hpp"

#include "studio-core/conversations.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace studio_core {

namespace conversation_links {

// A link is accepted only when it equals, byte for byte, the link rebuilt from the two
// canonical ids it names. Every URL a general parser would also accept (upper-case digits,
// braces, doubled or trailing slashes, queries, ports) therefore differs from that rebuild, so
// checking the canonical layout directly accepts exactly the same links.
Result<LinkIds> parse_conversation_link(std::string_view link) {
    Error invalid = fail(std::string(INVALID_LINK));
    if (link.size() > MAX_LINK_BYTES ||
        std::any_of(link.begin(), link.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; })) {
        return invalid;
    }
    // The exact length makes the fixed offsets below valid: 25 characters of scheme and host, 36
    // of project id, one slash and 49 of conversation id ("conversation-" plus a UUID) add up to
    // 111, so path has 86 characters and path[36] exists.
    if (link.size() != LINK_LENGTH || !link.starts_with(SCHEME_AND_HOST)) return invalid;
    std::string_view path = link.substr(SCHEME_AND_HOST.size());
    std::string_view project = path.substr(0, 36);
    std::string_view conversation = path.substr(37);
    if (!conversations::canonical_uuid(project) || path[36] != '/' ||
        !conversations::valid_id(conversation)) {
        return invalid;
    }
    return LinkIds{std::string(project), std::string(conversation)};
}

Result<std::string> conversation_link_url(std::string_view project_id,
                                          std::string_view conversation_id) {
    std::string link = std::string(SCHEME_AND_HOST) + std::string(project_id) + "/" +
                       std::string(conversation_id);
    // The ids are joined unchecked; parsing the result is what rejects a malformed one.
    TRY(parse_conversation_link(link));
    return link;
}

}  // namespace conversation_links

Result<std::pair<Json, Json>> Studio::conversation_link_target(std::string_view project_id,
                                                               std::string_view conversation_id) {
    // task_lock comes before project_lock here; code that takes both in the opposite order could
    // deadlock with this method.
    std::lock_guard conversation(inner_->task_lock);
    Json record = TRY(project(Json{{"projectId", std::string(project_id)}}));
    fs::path folder = TRY(root(record));
    std::lock_guard state(inner_->project_lock);

    conversations::Index index =
        TRY(conversations::guarded_index(folder, project_id, conversation_links::FOLDER_UNSAFE));
    fs::path store = folder / ".kiv-studio" / "conversations";
    const conversations::Conversation* item = conversations::selectable(index, conversation_id);
    if (!item) return fail(std::string(conversation_links::CHAT_UNAVAILABLE));

    // The active conversation keeps its task in the project's own task file, the others in the
    // store, so the id decides which file must exist.
    fs::path task = conversation_id == index.active_id
                        ? conversations::project_task_file(folder)
                        : TRY(conversations::task_file(store, conversation_id));
    TRY(conversations::safe_file(task));
    // safe_file accepts a missing file, so this second look turns a missing history into an error.
    // lstat does not follow a symbolic link, which therefore fails the regular-file test.
    struct stat st {};
    if (::lstat(task.c_str(), &st) != 0) return files::err();
    if (!S_ISREG(st.st_mode)) return fail(std::string(conversation_links::HISTORY_UNAVAILABLE));
    return std::pair<Json, Json>(std::move(record), conversations::summary(*item));
}

Result<Json> Studio::conversation_link_create(const Json& input) {
    std::optional<conversations::PreviewInput> wanted = conversations::preview_input(input);
    if (!wanted) return fail(std::string(conversation_links::INVALID_LINK_REQUEST));
    std::string url =
        TRY(conversation_links::conversation_link_url(wanted->project_id, wanted->conversation_id));
    // Only success matters here; the returned records are dropped, and no URL is given for a chat
    // that cannot be opened.
    TRY(conversation_link_target(wanted->project_id, wanted->conversation_id));
    return Json{{"url", url}};
}

Result<Json> Studio::conversation_link_resolve(const Json& input) {
    const Json* url = member(input, "url");
    if (!url || !url->is_string() || input.size() != 1) {
        return fail(std::string(conversation_links::INVALID_LINK_REQUEST));
    }
    conversation_links::LinkIds ids =
        TRY(conversation_links::parse_conversation_link(url->get_ref<const std::string&>()));
    auto [project_record, conversation] = TRY(conversation_link_target(ids.project_id, ids.conversation_id));
    return Json{{"url", *url}, {"project", std::move(project_record)}, {"conversation", std::move(conversation)}};
}

}  // namespace studio_core
