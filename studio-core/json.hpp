// JSON documents of the studio: insertion-ordered objects, one stored layout, and parsing of
// outside text that never throws. Safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace studio_core {

using Json = nlohmann::ordered_json;

// Compact text (one line), invalid UTF-8 replaced instead of throwing.
std::string dump_compact(const Json& value);

// The stored layout: two-space indent, UTF-8 unescaped, no trailing newline.
std::string dump_pretty(const Json& value);

// Parses one JSON document (only white space may follow); nothing for invalid text.
std::optional<Json> parse_json(std::string_view text);

// An empty object with room for `members` members. An object's members sit in one vector whose
// keys cannot be moved, so each growth of it copies every key: objects built member by member
// in hot paths reserve their room first.
Json object_with_room(std::size_t members);

// Member lookup that treats a non-object, or a missing member, as absent.
const Json* member(const Json& object, std::string_view name);

// True only when the member is the JSON boolean true.
bool flag_set(const Json& object, std::string_view name);

}  // namespace studio_core
