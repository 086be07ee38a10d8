/*
 * Checks the texts of a sketch note, appends them as a user and an assistant message to the loaded
 * task of the active conversation, and stores the result. Studio::sketch_note first validates both
 * texts, then opens the conversation state and refuses if the chat changed, no task is loaded or a
 * reply is running. The optional question card is built before anything is appended. The changed
 * document is then written to the project's task file and to the conversation's own file, and the
 * index follows only if its metadata changed.
 */
#include "studio-core/sketch_notes.hpp"

#include "studio-core/conversations.hpp"
#include "studio-core/conversations_open.hpp"
#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/tasks/task_file.hpp"

namespace studio_core {

namespace conversations {

namespace {

// Counted as given: a text of 1 to `max_chars` characters (non-empty once trimmed), without
// control characters, that the secret detector accepts.
bool card_text(const Json& value, std::size_t max_chars) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text::trim(text).empty() && text::chars(text) <= max_chars && !text::has_control(text) &&
           !files::has_secret(text);
}

}  // namespace

Result<std::optional<Json>> sketch_question(const Json* question) {
    if (!question || question->is_null()) return std::optional<Json>();
    Error invalid = fail(std::string(INVALID_SKETCH_QUESTION));
    const Json* prompt = member(*question, "prompt");
    if (!prompt || !card_text(*prompt, MAX_QUESTION_CHARS)) return invalid;
    const Json* choices = member(*question, "choices");
    // An empty list is accepted: the card then has a prompt and no choices.
    if (!choices || !choices->is_array() || choices->size() > MAX_CHOICES) return invalid;
    for (const Json& choice : *choices) {
        if (!card_text(choice, MAX_CHOICE_CHARS)) return invalid;
    }
    // The prompt is stored trimmed but was measured untrimmed, so 300 characters plus one space
    // are refused. Choices are stored exactly as given.
    Json item{{"id", "sketch"},
              {"prompt", std::string(text::trim(prompt->get_ref<const std::string&>()))},
              {"choices", *choices}};
    return std::optional<Json>(Json{{"id", files::id()}, {"items", Json::array({std::move(item)})}});
}

}  // namespace conversations

namespace {

// Measures after trimming, unlike card_text: 2000 characters with spaces around them pass. Control
// characters are not refused here.
Result<std::string> note_text(std::string_view raw) {
    std::string_view trimmed = conversations::text::trim(raw);
    if (trimmed.empty() || conversations::text::chars(trimmed) > conversations::MAX_SKETCH_TEXT_CHARS ||
        files::has_secret(trimmed)) {
        return fail(std::string(conversations::SKETCH_OUT_OF_LIMIT));
    }
    return std::string(trimmed);
}

}  // namespace

Result<Json> Studio::sketch_note(const Json& input) {
    std::string request_raw = TRY(field(input, "request"));
    std::string reply_raw = TRY(field(input, "reply"));
    std::string request = TRY(note_text(request_raw));
    std::string reply = TRY(note_text(reply_raw));

    conversations::Open open = TRY(conversations::open(*this, input));
    TaskTable& table = *open.table;
    conversations::Index& index = open.index;
    std::string conversation_id = TRY(field(input, "conversationId"));
    // The table is keyed by project, so its entry is the active conversation's task; a note meant
    // for another conversation would land in the wrong chat.
    if (conversation_id != index.active_id) return fail(std::string(conversations::CHAT_CHANGED));
    auto entry = table.find(open.project_id);
    if (entry == table.end()) return fail(std::string(conversations::TASK_NOT_LOADED));
    Json& task = entry->second.document;
    const Json* status = member(task, "status");
    if (status && *status == "running") return fail(std::string(conversations::WAIT_FOR_REPLY));
    if (!task.contains("messages") || !task["messages"].is_array()) task["messages"] = Json::array();

    // The reply is made first so that its time is never later than the request's.
    Json answer = tasks::message("assistant", reply, "message");
    // A refused question returns here, before either message joins the task.
    std::optional<Json> card = TRY(conversations::sketch_question(member(input, "question")));
    if (card) answer["questions"] = std::move(*card);
    Json asked = tasks::message("user", request, "message");
    // Copies go into the task because both messages are also returned, request first.
    task["messages"].push_back(asked);
    task["messages"].push_back(answer);

    TRY(conversations::write(conversations::project_task_file(open.root), task));
    fs::path saved = TRY(conversations::task_file(open.store, conversation_id));
    TRY(conversations::write(saved, task));
    if (sync_conversation_metadata(index, task)) TRY(conversations::save_index(open.store, index));
    return Json::array({std::move(asked), std::move(answer)});
}

}  // namespace studio_core
