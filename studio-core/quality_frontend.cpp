// The web interface's own failure reports: exception lists of the interface and refused
// command inputs. Nothing is clipped or repaired: a report that breaks a rule is refused whole
// with the one code "QUALITY_EVENT_INVALID".
#include "studio-core/quality_patterns.hpp"
#include "studio-core/quality_reports.hpp"
#include "studio-core/conversations_text.hpp"

#include <algorithm>
#include <initializer_list>

namespace studio_core::quality_reports {

namespace {

// Checks failure reports sent by the interface and turns them into events for capture or record.
// QualityReports::record_frontend picks the path by the presence of an "event" member. Exception
// reports go through UiErrorReport::read, which settles keys and types, and then into_event, which
// applies the size limits below and builds the event; the second step can take members by
// reference because the first has tested them. Refused inputs go through event_from_json and then
// refused_input_shape, which accepts one fixed combination of labels.
constexpr std::size_t MAX_EXCEPTIONS = 4;
constexpr std::size_t MAX_FRAMES = 64;
constexpr std::size_t MAX_TYPE_CHARS = 128;
constexpr std::size_t MAX_VALUE_CHARS = 2048;
constexpr std::size_t MAX_FRAME_TEXT_CHARS = 512;

Error invalid() { return fail(std::string(QUALITY_EVENT_INVALID)); }

// Looks for unknown keys only: an empty object passes, so callers test required members
// separately.
bool only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
    for (const auto& [key, ignored] : object.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    }
    return true;
}

// An optional member: absent and null are the same; otherwise `check` decides.
template <class Check>
bool optional_member(const Json& object, std::string_view key, Check check) {
    const Json* value = member(object, key);
    return !value || value->is_null() || check(*value);
}

// A parsed 12 is held as unsigned, one set from a signed int as signed, so both kinds are
// accepted; -1 and 12.0 are not.
bool whole_number(const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The members of a frame, in the order of the event; null counts as absent.
struct FrameMembers {
    // These pointers lead into the frame that was read, so the frame must outlive them and stay
    // unchanged.
    const Json* filename = nullptr;
    const Json* function = nullptr;
    const Json* lineno = nullptr;
    const Json* colno = nullptr;
    const Json* in_app = nullptr;
};

// One pass over the frame's members (frames are the bulk of a report): nothing when a member
// is unknown or of the wrong type.
std::optional<FrameMembers> frame_members(const Json& frame) {
    if (!frame.is_object()) return std::nullopt;
    FrameMembers found;
    for (const auto& [name, value] : frame.get_ref<const Json::object_t&>()) {
        std::string_view key = name;
        // slot points at the field to fill and later also tells which type the member must have,
        // so a new key needs a case here and a look at typed below.
        const Json** slot = key == "filename" ? &found.filename
                            : key == "function" ? &found.function
                            : key == "lineno"   ? &found.lineno
                            : key == "colno"    ? &found.colno
                            : key == "inApp"    ? &found.in_app
                                                : nullptr;
        // Comes before the null test, so an unknown key is refused even when its value is null.
        if (!slot) return std::nullopt;
        if (value.is_null()) continue;
        bool typed = slot == &found.filename || slot == &found.function ? value.is_string()
                     : slot == &found.in_app                            ? value.is_boolean()
                                                                        : whole_number(value);
        if (!typed) return std::nullopt;
        *slot = &value;
    }
    return found;
}

bool read_frame(const Json& frame) { return frame_members(frame).has_value(); }

// Tests keys and types only, and leaves lengths and counts to into_event. The type text is
// required; value and mechanism may be absent or null.
bool read_exception(const Json& exception) {
    if (!exception.is_object() || !only_keys(exception, {"type", "value", "mechanism", "frames"})) {
        return false;
    }
    const Json* type = member(exception, "type");
    if (!type || !type->is_string()) return false;
    if (!optional_member(exception, "value", [](const Json& v) { return v.is_string(); })) {
        return false;
    }
    bool mechanism_ok = optional_member(exception, "mechanism", [](const Json& mechanism) {
        if (!mechanism.is_object() || !only_keys(mechanism, {"type", "handled"})) return false;
        const Json* kind = member(mechanism, "type");
        return kind && kind->is_string() &&
               optional_member(mechanism, "handled", [](const Json& v) { return v.is_boolean(); });
    });
    if (!mechanism_ok) return false;
    if (const Json* frames = member(exception, "frames")) {
        if (!frames->is_array()) return false;  // null included: a list or nothing
        for (const Json& frame : *frames) {
            if (!read_frame(frame)) return false;
        }
    }
    return true;
}

// Unlike member, hides a JSON null, so into_event can leave such members out of the event.
const Json* present(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// A null pointer means the member is absent and passes; otherwise the value must be a string, or
// get_ref throws. With a limit of 128, 100 two-byte letters make 200 bytes, so the byte test fails
// and the character count decides.
bool within(const Json* text, std::size_t limit) {
    if (!text) return true;
    const auto& value = text->get_ref<const std::string&>();
    // A character takes at least one byte: a short text needs no counting.
    return value.size() <= limit || conversations::text::chars(value) <= limit;
}

// The event's frame, or nothing when a text breaks its limit.
std::optional<Json> frame_event(const Json& frame) {
    // Goes through the frame a second time, as read_frame kept only a yes or no from the first
    // pass. The texts have a limit; line and column numbers have none.
    std::optional<FrameMembers> found = frame_members(frame);
    if (!found || !within(found->filename, MAX_FRAME_TEXT_CHARS) ||
        !within(found->function, MAX_FRAME_TEXT_CHARS)) {
        return std::nullopt;
    }
    Json out = object_with_room(5);
    if (found->filename) out["filename"] = *found->filename;
    if (found->function) out["function"] = *found->function;
    if (found->lineno) out["lineno"] = *found->lineno;
    if (found->colno) out["colno"] = *found->colno;
    // The report spells this member inApp, the event in_app.
    if (found->in_app) out["in_app"] = *found->in_app;
    return out;
}

// The accepted shape of a refused-input report.
bool refused_input_shape(const EventInput& event) {
    // valid lets unset fields through, so command and fields are also tested for presence;
    // together that means a known command and one to eight paths.
    return event.component == Component::ui && event.operation == Operation::ipc_input &&
           event.code == Code::ipc_input_refused && event.outcome == Outcome::failed &&
           !event.provider && !event.app_code && !event.step && event.command && event.fields &&
           event.valid();
}

}  // namespace

Result<UiErrorReport> UiErrorReport::read(const Json& report) {
    if (!report.is_object() || !only_keys(report, {"component", "operation", "event"})) {
        return invalid();
    }
    const Json* component = member(report, "component");
    const Json* operation = member(report, "operation");
    const Json* event = member(report, "event");
    // Any label of the lists will do here; into_event narrows the choice to ui with ui-render or
    // ui-uncaught.
    if (!component || !component->is_string() ||
        !component_of(component->get_ref<const std::string&>())) {
        return invalid();
    }
    if (!operation || !operation->is_string() ||
        !operation_of(operation->get_ref<const std::string&>())) {
        return invalid();
    }
    if (!event || !event->is_object() || !only_keys(*event, {"exceptions"})) return invalid();
    const Json* exceptions = member(*event, "exceptions");
    if (!exceptions || !exceptions->is_array()) return invalid();
    for (const Json& exception : *exceptions) {
        if (!read_exception(exception)) return invalid();
    }
    return UiErrorReport(report);
}

// Gives nothing at the first broken limit, wherever it occurs, so no partly built event gets out.
// Relies on read for the presence and type of the members it takes by reference.
std::optional<Json> UiErrorReport::into_event() && {
    static const Pattern MECHANISM("^[a-z][a-z0-9._]{0,63}$", "owned pattern", Subject::ascii);
    const Json& report = *report_;
    const std::string& component = report["component"].get_ref<const std::string&>();
    const std::string& operation = report["operation"].get_ref<const std::string&>();
    if (component != label(Component::ui)) return std::nullopt;
    if (operation != label(Operation::ui_render) && operation != label(Operation::ui_uncaught)) {
        return std::nullopt;
    }
    const Json& exceptions = report["event"]["exceptions"];
    // One to four exceptions pass; a fifth refuses the report rather than being dropped. read lets
    // an empty list through, so it is refused here.
    if (exceptions.empty() || exceptions.size() > MAX_EXCEPTIONS) return std::nullopt;

    Json values = Json::array();
    for (const Json& exception : exceptions) {
        const Json* value = present(exception, "value");
        const Json* mechanism = present(exception, "mechanism");
        const Json* frames = present(exception, "frames");
        if (!within(member(exception, "type"), MAX_TYPE_CHARS) || !within(value, MAX_VALUE_CHARS)) {
            return std::nullopt;
        }
        if (frames && frames->size() > MAX_FRAMES) return std::nullopt;
        if (mechanism && !matches(MECHANISM, (*mechanism)["type"].get_ref<const std::string&>())) {
            return std::nullopt;
        }
        Json entry = object_with_room(4);
        entry["type"] = exception["type"];
        if (value) entry["value"] = *value;
        if (mechanism) {
            Json kind = Json::object();
            kind["type"] = (*mechanism)["type"];
            if (const Json* handled = present(*mechanism, "handled")) kind["handled"] = *handled;
            entry["mechanism"] = std::move(kind);
        }
        if (frames) {
            Json protocol_frames = Json::array();
            for (const Json& frame : *frames) {
                std::optional<Json> protocol_frame = frame_event(frame);
                if (!protocol_frame) return std::nullopt;
                protocol_frames.push_back(std::move(*protocol_frame));
            }
            // An empty frame list is accepted but leaves no stacktrace in the entry.
            if (!protocol_frames.empty()) {
                // The inner braces form a key and value pair, so the library builds an object;
                // with a single pair of braces it would build an array of two elements.
                entry["stacktrace"] = Json{{"frames", std::move(protocol_frames)}};
            }
        }
        values.push_back(std::move(entry));
    }

    Json event = object_with_room(4);
    event["level"] = "error";
    event["platform"] = "javascript";
    event["tags"] = Json{{"component", component}, {"operation", operation}};
    event["exception"] = Json{{"values", std::move(values)}};
    return event;
}

Result<bool> QualityReports::record_frontend(const Json& report) {
    // An object with an "event" member is never tried as a refused input. Anything else, even a
    // value that is no object, goes to event_from_json, which refuses non-objects itself.
    if (report.is_object() && report.contains("event")) {
        Result<UiErrorReport> read = UiErrorReport::read(report);
        if (!read) return invalid();
        std::optional<Json> event = std::move(*read).into_event();
        if (!event) return invalid();
        return capture(std::move(*event));
    }
    Result<EventInput> event = event_from_json(report);
    // The detailed error of event_from_json is replaced by the one code, so the caller does not
    // learn which rule failed.
    if (!event || !refused_input_shape(*event)) return invalid();
    return record(std::move(*event));
}

}  // namespace studio_core::quality_reports
