// Earlier chats in a turn: short records of the project's other recent conversations, read
// from their saved tasks through the guarded reader. Only reads files and never fails: what
// cannot be read contributes nothing.
#include "studio-core/conversations.hpp"

#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"

#include <algorithm>

namespace studio_core::conversations {

namespace {

constexpr std::size_t MAX_CANDIDATES = 8;
constexpr std::size_t MAX_EXCHANGES = 4;
constexpr std::size_t CHAT_BYTES = 120;
constexpr std::size_t REQUEST_BYTES = 600;
constexpr std::size_t REPLY_BYTES = 900;
constexpr std::size_t ORIGINAL_BYTES = 2048;
// Three bytes below ORIGINAL_BYTES, leaving room for the UTF-8 ellipsis that clip adds: 2045 + 3 =
// 2048.
constexpr std::size_t ORIGINAL_CLIP_BYTES = 2045;

struct Exchange {
    std::string request;
    std::optional<std::string> reply;
};

const std::string* text_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Pairs each usable user message with the first usable assistant message after it. User A,
// assistant b, assistant c, user D gives A with b and D without a reply; c is dropped, as is an
// assistant message before the first request.
std::vector<Exchange> exchanges_of(const Json& task) {
    std::vector<Exchange> found;
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return found;
    for (const Json& message : *messages) {
        const std::string* role = text_of(message, "role");
        const std::string* status = text_of(message, "proposalStatus");
        // Proposals that were not applied or are still drafts are skipped, so a later assistant
        // message can become the reply instead.
        if (role && *role == "assistant" && status && (*status == "not-applied" || *status == "draft")) {
            continue;
        }
        const std::string* kind = text_of(message, "kind");
        if (kind && *kind != "message") continue;
        const std::string* content = text_of(message, "content");
        if (!content || text::trim(*content).empty() || !role) continue;
        if (*role == "user") {
            found.push_back({*content, std::nullopt});
        } else if (*role == "assistant" && !found.empty() && !found.back().reply) {
            found.back().reply = *content;
        }
    }
    return found;
}

// Returns the first user message that has text, trimmed and clipped if needed. If it holds a
// secret there is no result at all, rather than a later message presented as the original.
std::optional<std::string> original_request(const Json& task) {
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    for (const Json& message : *messages) {
        const std::string* role = text_of(message, "role");
        const Json* kind = member(message, "kind");
        const std::string* content = text_of(message, "content");
        if (!role || *role != "user") continue;
        if (kind && kind->is_string() && *kind != "message") continue;
        if (!content || text::trim(*content).empty()) continue;
        // Tested on the full text, because clipping could cut a secret so that it is no longer
        // recognized.
        if (files::has_secret(*content)) return std::nullopt;
        std::string_view trimmed = text::trim(*content);
        if (trimmed.size() <= ORIGINAL_BYTES) return std::string(trimmed);
        return clip(*content, ORIGINAL_CLIP_BYTES);
    }
    return std::nullopt;
}

// Every text of a record, as the agent will read it.
std::string record_text(const Json& record) {
    // A text field added to the record must be added here too, or it will miss the combined secret
    // check in project_memory.
    std::string joined = record["chat"].get<std::string>();
    for (const Json& exchange : record["exchanges"]) {
        joined += "\n" + exchange["request"].get<std::string>();
        if (exchange.contains("reply")) joined += "\n" + exchange["reply"].get<std::string>();
    }
    if (record.contains("originalRequest")) joined += "\n" + record["originalRequest"].get<std::string>();
    return joined;
}

}  // namespace

Json project_memory(const fs::path& root, std::string_view project_id) {
    Json chosen = Json::array();
    fs::path store = root / ".kiv-studio" / "conversations";
    Result<Json> stored = preview_json(index_file(store));
    if (!stored) return chosen;
    std::optional<Index> index = index_from_json(*stored);
    if (!index || !validate_index(*index, project_id)) return chosen;

    // The candidates point into index, which must stay alive and unchanged through the loop.
    std::vector<const Conversation*> candidates = others(*index, index->active_id);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Conversation* a, const Conversation* b) { return a->updated_at > b->updated_at; });
    // The cut comes before any task is read, so at most eight files are opened and a skipped chat
    // is not replaced by an older one.
    if (candidates.size() > MAX_CANDIDATES) candidates.resize(MAX_CANDIDATES);

    // Starts at 2 for the brackets of the JSON array. Records of 100 and 50 bytes bring it to 2 +
    // 100 + 50 + 1 = 153, the last byte being the comma.
    std::size_t total = 2;
    std::string sent;  // every text chosen so far, checked as one
    for (const Conversation* candidate : candidates) {
        Result<fs::path> path = task_file(store, candidate->id);
        if (!path) continue;
        Result<Json> task = preview_json(*path);
        if (!task) continue;
        const std::string* owner = text_of(*task, "projectId");
        // A task that names another project, or none, is left out so that chats do not cross
        // between projects.
        if (!owner || *owner != project_id) continue;

        std::vector<Exchange> exchanges = exchanges_of(*task);
        // A secret that clipping would cut short is still a secret: judge the whole messages.
        std::erase_if(exchanges, [](const Exchange& e) {
            // A secret on either side drops the whole exchange, so no reply is left without its
            // request.
            return files::has_secret(e.request) || (e.reply && files::has_secret(*e.reply));
        });
        if (exchanges.empty()) continue;
        // Keeps the latest exchanges, counted after the removal above: with six left, first is 2
        // and the last four are used.
        std::size_t first = exchanges.size() > MAX_EXCHANGES ? exchanges.size() - MAX_EXCHANGES : 0;

        Json list = Json::array();
        for (std::size_t i = first; i < exchanges.size(); ++i) {
            Json exchange{{"request", clip(exchanges[i].request, REQUEST_BYTES)}};
            if (exchanges[i].reply) exchange["reply"] = clip(*exchanges[i].reply, REPLY_BYTES);
            list.push_back(std::move(exchange));
        }
        Json record{{"chat", clip(candidate->title, CHAT_BYTES)},
                    {"updatedAt", candidate->updated_at},
                    {"exchanges", std::move(list)}};
        if (std::optional<std::string> original = original_request(*task)) {
            record["originalRequest"] = *original;
        }

        // Pieces that pass one by one can still spell a secret together.
        std::string with_record = sent.empty() ? record_text(record) : sent + "\n" + record_text(record);
        // Skipping here leaves total and sent as they were, so the rejected record does not affect
        // the later ones.
        if (files::has_secret(with_record)) continue;

        total += dump_compact(record).size() + (chosen.empty() ? 0 : 1);
        // Stops at the first record that does not fit, even if an older, smaller one would, so
        // total needs no correction.
        if (total > MEMORY_BUDGET_BYTES) break;
        chosen.push_back(std::move(record));
        sent = std::move(with_record);
    }
    // Records were chosen newest first so that the budget favors recent chats; reversing returns
    // them oldest first.
    std::reverse(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace studio_core::conversations
