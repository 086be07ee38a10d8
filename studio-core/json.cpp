/*
 * Wraps nlohmann::json so that bad UTF-8, invalid text and absent members give replacement
 * characters, an empty optional or null instead of exceptions.
 */
#include "studio-core/json.hpp"

namespace studio_core {

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
    // The false argument turns parse exceptions off; a failure comes back as a discarded value.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

Json object_with_room(std::size_t members) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    // The pointer refers into `object`, so adding or removing members there can invalidate it.
    return it == object.end() ? nullptr : &*it;
}

bool flag_set(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace studio_core
