// The conversation index and its records: identifiers, titles, validation and the list view.
// Pure data handling: no file is touched and no lock is taken.
#include "studio-core/conversations.hpp"

#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"

#include <algorithm>
#include <set>

namespace studio_core::conversations {

namespace {

// Returns a pointer into object, valid only while object lives unchanged. Null covers both a
// missing key and a value of another type.
const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Keeps a stored false apart from a missing or mistyped value, which a plain bool could not do.
std::optional<bool> bool_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Accepts lower case only, so a UUID written with capitals fails canonical_uuid and one id cannot
// appear in two spellings.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Seven fields are required, and one that is missing or of the wrong type rejects the record.
std::optional<Conversation> conversation_from_json(const Json& value) {
    const std::string* id = text_member(value, "id");
    const std::string* project_id = text_member(value, "projectId");
    const std::string* title = text_member(value, "title");
    std::optional<bool> pinned = bool_member(value, "pinned");
    std::optional<bool> archived = bool_member(value, "archived");
    const std::string* created = text_member(value, "createdAt");
    const std::string* updated = text_member(value, "updatedAt");
    if (!id || !project_id || !title || !pinned || !archived || !created || !updated) {
        return std::nullopt;
    }
    // This field may be absent, which reads as false, but a value that is present and not a
    // boolean still rejects the record.
    bool auto_title = false;
    if (member(value, "autoTitle")) {
        std::optional<bool> flag = bool_member(value, "autoTitle");
        if (!flag) return std::nullopt;
        auto_title = *flag;
    }
    // The values are matched to the struct by position. Most are strings, so a swapped pair would
    // compile and silently mix up fields.
    return Conversation{*id, *project_id, *title, *pinned, *archived, *created, *updated, auto_title};
}

// Checks shape only; validate_index checks the meaning. One bad item rejects the whole index, so a
// later save cannot drop a conversation that failed to parse.
std::optional<Index> index_from_json(const Json& value) {
    const Json* version = member(value, "version");
    const std::string* project_id = text_member(value, "projectId");
    const std::string* active_id = text_member(value, "activeId");
    const Json* items = member(value, "items");
    if (!version || !(version->is_number_unsigned() || version->is_number_integer()) ||
        !project_id || !active_id || !items || !items->is_array()) {
        return std::nullopt;
    }
    std::int64_t number = version->get<std::int64_t>();
    // The range is tested before narrowing to eight bits. Without it, version 257 would wrap to 1
    // and pass validate_index.
    if (number < 0 || number > 255) return std::nullopt;
    Index index{static_cast<std::uint8_t>(number), *project_id, *active_id, {}};
    index.items.reserve(items->size());
    for (const Json& item : *items) {
        std::optional<Conversation> record = conversation_from_json(item);
        if (!record) return std::nullopt;
        index.items.push_back(std::move(*record));
    }
    return index;
}

// The keys must stay the same as those conversation_from_json reads, or saved records will be
// rejected on the next load.
Json to_json(const Conversation& record) {
    return Json{{"id", record.id},
                {"projectId", record.project_id},
                {"title", record.title},
                {"pinned", record.pinned},
                {"archived", record.archived},
                {"createdAt", record.created_at},
                {"updatedAt", record.updated_at},
                {"autoTitle", record.auto_title}};
}

Json to_json(const Index& index) {
    Json items = Json::array();
    for (const Conversation& record : index.items) items.push_back(to_json(record));
    return Json{{"version", index.version},
                {"projectId", index.project_id},
                {"activeId", index.active_id},
                {"items", std::move(items)}};
}

// Compares objects by key, so member order does not matter, and arrays by position. With equal
// sizes and unique keys, looking up the keys of a in b is enough to prove both hold the same set.
bool same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

bool canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These places split 36 characters into groups of 8, 4, 4, 4 and 12. The UUID version and
        // variant digits are not checked.
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
    }
    return true;
}

bool valid_id(std::string_view id) {
    return id.size() > ID_PREFIX.size() && id.substr(0, ID_PREFIX.size()) == ID_PREFIX &&
           canonical_uuid(id.substr(ID_PREFIX.size()));
}

// Returns the trimmed title or an error. validate_index applies the same rules to stored titles,
// so making them stricter can invalidate an index that was saved earlier.
Result<std::string> title(std::string_view raw) {
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty() || text::chars(trimmed) > MAX_TITLE_CHARS || text::has_control(trimmed)) {
        return fail(std::string(INVALID_TITLE));
    }
    TRY(files::no_secret(trimmed));
    return std::string(trimmed);
}

// Makes a title from the first 80 characters of the first user message. If that message has no
// text or its title is refused, the result is empty and later messages are not tried.
std::optional<std::string> prompt_title(const Json& task) {
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    for (const Json& message : *messages) {
        const Json* role = member(message, "role");
        if (!role || *role != "user") continue;
        const std::string* content = text_member(message, "content");
        if (!content) return std::nullopt;
        std::string spaced = text::single_spaced(*content);
        Result<std::string> made = title(text::first_chars(spaced, 80));
        if (!made) return std::nullopt;
        return std::move(made).value();
    }
    return std::nullopt;
}

// The limit applies to the text before the ellipsis, which adds three bytes in UTF-8. A limit of
// 600 can therefore give 603 bytes, while text that fits is returned without an ellipsis.
std::string clip(std::string_view raw, std::size_t max_bytes) {
    std::string_view trimmed = text::trim(raw);
    if (trimmed.size() <= max_bytes) return std::string(trimmed);
    std::string cut(trimmed.substr(0, text::boundary_within(trimmed, max_bytes)));
    cut += "…";
    return cut;
}

// A valid index has at least one conversation, unique ids, one owning project and an active
// conversation that exists and is not archived. Commands that change the active id or archive a
// record must preserve this.
Result<void> validate_index(const Index& index, std::string_view project_id) {
    Error invalid = fail(std::string(INDEX_INVALID));
    if (index.version != 1 || index.project_id != project_id) return invalid;
    if (index.items.empty() || index.items.size() > MAX_CONVERSATIONS) return invalid;
    if (!valid_id(index.active_id)) return invalid;
    // The views point into the items, which stay unchanged during the check.
    std::set<std::string_view> seen;
    for (const Conversation& item : index.items) {
        if (item.project_id != project_id || !valid_id(item.id)) return invalid;
        if (!seen.insert(item.id).second) return invalid;
        if (!title(item.title)) return invalid;
    }
    if (!selectable(index, index.active_id)) return fail(std::string(ACTIVE_MISSING));
    return ok();
}

Json summary(const Conversation& record) {
    Json shown = to_json(record);
    // The flag only steers automatic naming on this side, so it is left out of what the interface
    // receives.
    shown.erase("autoTitle");
    return shown;
}

// Sorts pointers rather than records, so the stored order is untouched. The newest update comes
// first, then the newest creation, and full ties keep their index order.
Json public_state(const Index& index) {
    std::vector<const Conversation*> order;
    for (const Conversation& item : index.items) order.push_back(&item);
    std::stable_sort(order.begin(), order.end(), [](const Conversation* a, const Conversation* b) {
        if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
        return a->created_at > b->created_at;
    });
    Json items = Json::array();
    for (const Conversation* item : order) items.push_back(summary(*item));
    return Json{{"activeId", index.active_id}, {"items", std::move(items)}};
}

const Conversation* selectable(const Index& index, std::string_view id) {
    const Conversation* found = present(index, id);
    return found && !found->archived ? found : nullptr;
}

// An unknown id gives false, so this does not prove that the conversation exists.
bool archived(const Index& index, std::string_view id) {
    const Conversation* found = present(index, id);
    return found && found->archived;
}

// The pointer goes stale once items grows or loses an element, so it must not be used after a
// push_back or remove.
Conversation* present(Index& index, std::string_view id) {
    for (Conversation& item : index.items) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

const Conversation* present(const Index& index, std::string_view id) {
    // The cast only shares the lookup; nothing is written through it, and the result becomes const
    // again.
    return present(const_cast<Index&>(index), id);
}

// Takes no id to exclude: the caller must archive the conversation being left first. On equal
// times the later item wins, and null means that none is open.
const Conversation* latest_other(const Index& index) {
    const Conversation* latest = nullptr;
    for (const Conversation& item : index.items) {
        if (item.archived) continue;
        if (!latest || item.updated_at >= latest->updated_at) latest = &item;
    }
    return latest;
}

// Keeps index order, so a caller that wants the newest first has to sort.
std::vector<const Conversation*> others(const Index& index, std::string_view id) {
    std::vector<const Conversation*> found;
    for (const Conversation& item : index.items) {
        if (!item.archived && item.id != id) found.push_back(&item);
    }
    return found;
}

void remove(Index& index, std::string_view id) {
    std::erase_if(index.items, [&](const Conversation& item) { return item.id == id; });
}

}  // namespace studio_core::conversations
