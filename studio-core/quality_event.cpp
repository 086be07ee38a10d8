/*
 * Converts failure events between enumerations, text labels and JSON, and tests the shape of their
 * optional text fields. Labels and enumeration values are joined by position alone, so both lookup
 * directions rely on each label array following its enumeration's order. Reading and checking are
 * separate steps: event_from_json settles keys, types and labels, and EventInput::valid then
 * applies the patterns, lengths and lists. The patterns are built once, on first use.
 */
#include "studio-core/quality_event.hpp"

#include "studio-core/quality_patterns.hpp"

#include <algorithm>

namespace studio_core::quality_reports {

namespace {

// The index found becomes the enumeration value: "kiv" stands at index 4 of COMPONENT_LABELS and
// gives Component::kiv. A label inserted in the middle of only one of the two lists would shift
// the members after it.
template <class Enum, std::size_t N>
std::optional<Enum> find_label(const std::array<std::string_view, N>& labels,
                               std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (labels[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Makes no range test: value must be a declared member, as a number cast from outside the list
// would read past the array.
template <std::size_t N, class Enum>
std::string_view at(const std::array<std::string_view, N>& labels, Enum value) {
    return labels[static_cast<std::size_t>(value)];
}

Error refused(std::string_view what) { return fail("invalid quality event: " + std::string(what)); }

// Reads a label member; `Enum` comes back only for a string naming a member.
template <class Enum, class Reader>
Result<Enum> read_label(const Json& value, std::string_view key, Reader reader) {
    if (!value.is_string()) return refused(key);
    std::optional<Enum> member = reader(value.get_ref<const std::string&>());
    if (!member) return refused(key);
    return *member;
}

// Absent and null both succeed with an empty optional; the shape of a present text is left to
// EventInput::valid.
Result<std::optional<std::string>> read_text(const Json* value, std::string_view key) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return refused(key);
    return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

std::string_view label(Component value) { return at(COMPONENT_LABELS, value); }
std::string_view label(Operation value) { return at(OPERATION_LABELS, value); }
std::string_view label(Code value) { return at(CODE_LABELS, value); }
std::string_view label(Outcome value) { return at(OUTCOME_LABELS, value); }
std::string_view label(Provider value) { return at(PROVIDER_LABELS, value); }

std::optional<Component> component_of(std::string_view text) {
    return find_label<Component>(COMPONENT_LABELS, text);
}
std::optional<Operation> operation_of(std::string_view text) {
    return find_label<Operation>(OPERATION_LABELS, text);
}
std::optional<Code> code_of(std::string_view text) { return find_label<Code>(CODE_LABELS, text); }
std::optional<Outcome> outcome_of(std::string_view text) {
    return find_label<Outcome>(OUTCOME_LABELS, text);
}
std::optional<Provider> provider_of(std::string_view text) {
    return find_label<Provider>(PROVIDER_LABELS, text);
}

// The pattern alone would admit 16 + 4 * 17 = 84 bytes, so the 48-byte limit is a rule of its own;
// tested first, it spares the pattern longer texts.
bool is_app_code(std::string_view text) {
    static const Pattern APP_CODE("^[A-Z][A-Z0-9]{0,15}(?:[-_][A-Z0-9]{1,16}){0,4}$",
                                  "owned pattern", Subject::ascii);
    return text.size() <= MAX_APP_CODE_BYTES && matches(APP_CODE, text);
}

bool is_step(std::string_view text) {
    static const Pattern STEP("^[a-z][a-z0-9-]{0,47}$", "owned pattern", Subject::ascii);
    return matches(STEP, text);
}

// Being well shaped is not enough: project_open passes, while project_openx fits the pattern and
// is refused because KNOWN_COMMANDS lacks it.
bool is_command(std::string_view text) {
    static const Pattern COMMAND("^[a-z][a-z0-9_]{0,63}$", "owned pattern", Subject::ascii);
    return matches(COMMAND, text) &&
           std::find(KNOWN_COMMANDS.begin(), KNOWN_COMMANDS.end(), text) != KNOWN_COMMANDS.end();
}

// A path is made of names of up to 41 characters, or "*", joined by dots, each with any number of
// "[]" after it: "items[].name" passes, "items[0]" does not. The repeats have no upper bound, so
// MAX_FIELD_BYTES sets the length.
bool is_field_path(std::string_view text) {
    static const Pattern FIELD(
        "^(?:[A-Za-z_][A-Za-z0-9_]{0,40}|\\*)(?:\\[\\])*"
        "(?:\\.(?:[A-Za-z_][A-Za-z0-9_]{0,40}|\\*)(?:\\[\\])*)*$",
        "owned pattern", Subject::ascii);
    return text.size() <= MAX_FIELD_BYTES && matches(FIELD, text);
}

bool EventInput::valid() const {
    if (app_code && !is_app_code(*app_code)) return false;
    if (step && !is_step(*step)) return false;
    if (command && !is_command(*command)) return false;
    if (fields) {
        // Present but empty is refused: an event without fields leaves the list unset. One to
        // eight paths pass.
        if (fields->empty() || fields->size() > MAX_FIELDS) return false;
        for (const std::string& entry : *fields) {
            if (!is_field_path(entry)) return false;
        }
    }
    return true;
}

namespace {

// The field holds the value when it has its shape, and nothing otherwise.
void set_if(std::optional<std::string>& field, std::optional<std::string_view> value,
            bool (*shaped)(std::string_view)) {
    if (value && shaped(*value)) {
        field = std::string(*value);
    } else {
        field.reset();
    }
}

}  // namespace

// Works on an rvalue and moves the event out, so calls chain on a temporary; a named event needs
// std::move, and the result has to be kept.
EventInput EventInput::with_app_code(std::optional<std::string_view> value) && {
    set_if(app_code, value, is_app_code);
    return std::move(*this);
}

EventInput EventInput::with_step(std::optional<std::string_view> value) && {
    set_if(step, value, is_step);
    return std::move(*this);
}

// Writes the event as it stands without calling valid. The keys here and KEYS in event_from_json
// have to change together.
Json to_json(const EventInput& event) {
    Json json = Json::object();
    json["component"] = label(event.component);
    json["operation"] = label(event.operation);
    json["code"] = label(event.code);
    json["outcome"] = label(event.outcome);
    if (event.provider) json["provider"] = label(*event.provider);
    if (event.app_code) json["appCode"] = *event.app_code;
    if (event.step) json["step"] = *event.step;
    if (event.command) json["command"] = *event.command;
    if (event.fields) json["fields"] = *event.fields;
    return json;
}

Result<EventInput> event_from_json(const Json& value) {
    static constexpr std::array<std::string_view, 9> KEYS = {
        "component", "operation", "code",    "outcome", "provider",
        "appCode",   "step",      "command", "fields"};
    if (!value.is_object()) return refused("not an object");
    // A misspelt key is refused here; otherwise its value would be dropped unseen.
    for (const auto& [key, ignored] : value.items()) {
        if (std::find(KEYS.begin(), KEYS.end(), key) == KEYS.end()) return refused(key);
    }
    EventInput event;
    const Json* component = member(value, "component");
    const Json* operation = member(value, "operation");
    const Json* code = member(value, "code");
    if (!component || !operation || !code) return refused("missing member");
    event.component = TRY(read_label<Component>(*component, "component", component_of));
    event.operation = TRY(read_label<Operation>(*operation, "operation", operation_of));
    event.code = TRY(read_label<Code>(*code, "code", code_of));
    // A missing outcome keeps the default Outcome::failed, but a null one is refused; provider
    // below treats null as missing.
    if (const Json* outcome = member(value, "outcome")) {
        event.outcome = TRY(read_label<Outcome>(*outcome, "outcome", outcome_of));
    }
    if (const Json* provider = member(value, "provider"); provider && !provider->is_null()) {
        event.provider = TRY(read_label<Provider>(*provider, "provider", provider_of));
    }
    event.app_code = TRY(read_text(member(value, "appCode"), "appCode"));
    event.step = TRY(read_text(member(value, "step"), "step"));
    event.command = TRY(read_text(member(value, "command"), "command"));
    if (const Json* fields = member(value, "fields"); fields && !fields->is_null()) {
        if (!fields->is_array()) return refused("fields");
        // An empty array becomes a present, empty list, which valid refuses later.
        std::vector<std::string> entries;
        for (const Json& entry : *fields) {
            if (!entry.is_string()) return refused("fields");
            entries.push_back(entry.get<std::string>());
        }
        event.fields = std::move(entries);
    }
    return event;
}

}  // namespace studio_core::quality_reports
