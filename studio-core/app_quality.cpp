/*
 * Turns failed interface commands, failed tasks and image jobs, failed saves, panic locations and
 * unclean exits into data for quality reports, or into nothing when the case is not to be
 * reported. The functions that build an event filter their input first, choose component,
 * operation and code through base_event, then add an app code and a step where they have one.
 * Those working on stored records return a TerminalFailure, whose key joins a kind and the
 * record's UUID in the form terminal_key accepts. No mutable state is shared, so calls need no
 * order.
 */
#include "studio-core/app_quality.hpp"

#include "studio-core/quality_cause.hpp"
#include "studio-core/conversations_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace studio_core::app_quality {

using namespace quality_reports;

namespace {

// One row of the command table. The code is the default for that command; command_failure chooses
// its own for tool_task_start.
struct Mapping {
    std::string_view command;
    Component component;
    Operation operation;
    Code code;
};

// Failed interface commands that are reported. Commands not listed (chat_history,
// quality_report, quality_status among them) are not.
constexpr std::array<Mapping, 20> COMMANDS = {{
    {"file_read", Component::native, Operation::save_project, Code::ipc_failure},
    {"project_open", Component::native, Operation::open_project, Code::ipc_failure},
    {"edit_propose", Component::native, Operation::save_project, Code::ipc_failure},
    {"local_delete", Component::native, Operation::save_project, Code::ipc_failure},
    {"local_delete_preview", Component::native, Operation::save_project, Code::ipc_failure},
    {"project_export", Component::native, Operation::save_project, Code::ipc_failure},
    {"approval_resolve", Component::native, Operation::save_project, Code::ipc_failure},
    {"snapshot_restore", Component::native, Operation::save_project, Code::ipc_failure},
    {"project_check", Component::native, Operation::check_theme, Code::theme_check_failed},
    {"conversation_create", Component::native, Operation::conversation, Code::ipc_failure},
    {"conversation_select", Component::native, Operation::conversation, Code::ipc_failure},
    {"conversation_update", Component::native, Operation::conversation, Code::ipc_failure},
    {"tool_task_start", Component::worker, Operation::generate_theme, Code::ipc_failure},
    {"image_job_start", Component::image, Operation::image_generation, Code::image_job_failed},
    {"image_job_adopt", Component::image, Operation::image_generation, Code::image_job_failed},
    {"image_proposal_decide", Component::image, Operation::image_generation,
     Code::image_job_failed},
    {"voice_session_start", Component::voice, Operation::voice_session, Code::voice_failed},
    {"voice_session_say", Component::voice, Operation::voice_session, Code::voice_failed},
    {"voice_session_reply", Component::voice, Operation::voice_session, Code::voice_failed},
    {"voice_session_context", Component::voice, Operation::voice_session, Code::voice_failed},
}};

// Pairs a method, looked for in the error as "Tool rejected <method>;", with the step reported for
// it. The semicolon keeps a method from matching a longer one that starts the same way.
struct Rejection {
    std::string_view method;
    std::string_view step;
};

constexpr std::array<Rejection, 4> VOICE_REJECTIONS = {{
    {"thread/realtime/start", "realtime-start-rejected"},
    {"thread/realtime/listVoices", "voice-list-rejected"},
    {"thread/start", "thread-start-rejected"},
    {"account/read", "account-read-rejected"},
}};

// The words accepted in a closing "[...]" of a rejected thread/start. Since only listed words are
// copied into the step, other bracketed text from the error does not reach it.
constexpr std::array<std::string_view, 17> THREAD_START_REASONS = {
    "sandbox", "permission", "environment", "workspace", "cwd",    "path",
    "config",  "model",      "database",    "sqlite",    "spawn",  "policy",
    "profile", "auth",       "timeout",     "network",   "other"};

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The accepted text forms of a UUID: hyphenated, 32 digits, braced or as a URN.
bool parses_as_uuid(std::string_view text) {
    // The prefix must be lower case; what follows it is checked like the forms without a prefix.
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    // 38 is the 36-character hyphenated form plus two braces, so braces around 32 bare digits are
    // refused.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Hyphen positions of the 8-4-4-4-12 grouping. The version and variant digits are not
        // checked.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

// Returns a pointer into the object, so it is valid only while that Json lives unchanged. A
// missing member and one that is not a string both give null.
const std::string* text_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string_view> optional_text(const std::string* text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Digits and lower case are refused. Empty text passes, so the caller has to check the length
// itself.
bool upper_code(std::string_view code) {
    return std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Lowers ASCII capitals, turns underscores into hyphens and drops everything else that is not a
// letter, digit or hyphen: "My_File.v2" becomes "my-filev2". The result can be empty.
std::string slug(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
        if (c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

// Names the step at which starting a voice session failed. An error that contains "Tool rejected
// thread/start;" and ends in "[sandbox]" gives "thread-start-sandbox"; with an unlisted word at
// the end it gives "thread-start-rejected". Errors that name none of the methods go to
// local_cause.
std::string voice_start_step(std::string_view error) {
    for (const Rejection& rejection : VOICE_REJECTIONS) {
        std::string needle = "Tool rejected " + std::string(rejection.method) + ";";
        if (error.find(needle) == std::string_view::npos) continue;
        if (rejection.method == "thread/start") {
            for (std::string_view reason : THREAD_START_REASONS) {
                if (error.ends_with("[" + std::string(reason) + "]")) {
                    return "thread-start-" + std::string(reason);
                }
            }
        }
        return std::string(rejection.step);
    }
    return local_cause(error);
}

// Maps a task's errorCode to a report code. No code at all counts as a worker exit, while a code
// found in no row becomes ai_turn_failed. Each string stands in one row only, so the order of the
// rows does not matter; keep it so when adding one.
Code task_code(const std::string* error_code) {
    if (!error_code) return Code::worker_exit;
    struct Row {
        std::initializer_list<std::string_view> codes;
        Code code;
    };
    static const std::array<Row, 7> rows = {{
        {{"worker_exited", "worker_killed"}, Code::worker_exit},
        {{"timeout", "stream_timeout", "thinking_timeout", "response_start_timeout"},
         Code::task_timeout},
        {{"output_size", "context_size", "proposal_format", "proposal_review", "design_discovery"},
         Code::proposal_invalid},
        {{"provider_authentication"}, Code::provider_auth},
        {{"session_refresh", "provider_connection", "provider_unavailable"},
         Code::provider_unavailable},
        {{"source_check_unavailable"}, Code::theme_check_failed},
        {{"save_unconfirmed"}, Code::local_io_failure},
    }};
    for (const Row& row : rows) {
        if (std::find(row.codes.begin(), row.codes.end(), *error_code) != row.codes.end()) {
            return row.code;
        }
    }
    return Code::ai_turn_failed;
}

EventInput base_event(Component component, Operation operation, Code code) {
    EventInput event;
    event.component = component;
    event.operation = operation;
    event.code = code;
    return event;
}

}  // namespace

// Builds the event for a failed interface command. The event carries either an app code or a step,
// not both: a step is derived from the error text only when no app code was found in it.
std::optional<EventInput> command_failure(std::string_view name,
                                          std::optional<std::string_view> error) {
    std::optional<std::string> app_code;
    if (error) {
        app_code = app_code_of(*error);
        // Image commands may also fail with a bare "IMAGE_..." code, which is tried only after the
        // general form.
        if (!app_code && name.starts_with("image_")) app_code = image_app_code(*error);
    }

    auto row = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                            [name](const Mapping& m) { return m.command == name; });
    if (row == COMMANDS.end()) return std::nullopt;
    if (app_code == SILENT_APP_CODE) return std::nullopt;

    Code code = row->code;
    // This command's code depends on the error text. A request that is still running is not
    // reported, the two worker phrases give worker_exit, and anything else, including a missing
    // error, gives ipc_failure.
    if (name == "tool_task_start") {
        std::string_view text = error.value_or("");
        if (text.find(REQUEST_STILL_RUNNING) != std::string_view::npos) return std::nullopt;
        bool worker = text.find("authored agent worker") != std::string_view::npos ||
                      text.find("Worker input failed") != std::string_view::npos;
        code = worker ? Code::worker_exit : Code::ipc_failure;
    }

    std::optional<std::string> step;
    if (!app_code && error) {
        // Only voice_session_start is matched against the rejected methods; the other commands go
        // straight to local_cause.
        step = name == "voice_session_start" ? voice_start_step(*error) : local_cause(*error);
    }
    return base_event(row->component, row->operation, code)
        .with_app_code(app_code)
        .with_step(step);
}

// Derives a step from the details of a refused proposal or an unavailable source check; other
// error codes give none. For proposal_review with reason "staging", cause "disk_full" and a first
// issue "A1", the text grows to "staging-disk_full-A1" and is normalised to
// "staging-disk-full-a1", which is_step must then accept.
std::optional<std::string> refusal_step(const Json& task) {
    const std::string* error_code = text_member(task, "errorCode");
    if (!error_code) return std::nullopt;
    // Stands in for an absent proposalRefusal. It is static because the reference bound below
    // needs an object that outlives the statement.
    static const Json NONE;
    const Json* found = member(task, "proposalRefusal");
    const Json& refusal = found ? *found : NONE;
    const Json* detail = member(refusal, "detail");

    std::string text;
    if (*error_code == "proposal_review") {
        const std::string* reason = text_member(refusal, "reason");
        if (!reason) return std::nullopt;
        text = *reason;
        const std::string* cause = detail ? text_member(*detail, "cause") : nullptr;
        // The cause is added for "staging" only; with other reasons it is ignored.
        if (text == "staging" && cause) text = "staging-" + *cause;
    } else if (*error_code == "source_check_unavailable") {
        const Json* unavailable = member(task, "sourceCheckUnavailable");
        const std::string* reason = unavailable ? text_member(*unavailable, "reason") : nullptr;
        if (!reason) return std::nullopt;
        text = "unavailable-" + *reason;
    } else {
        return std::nullopt;
    }

    // Issues are read from the proposalRefusal detail for both error codes. Only the first one
    // counts, and an id longer than 16 characters is left out without losing the step.
    const Json* issues = detail ? member(*detail, "issues") : nullptr;
    if (issues && issues->is_array() && !issues->empty()) {
        const std::string* id = text_member(issues->front(), "id");
        if (id && id->size() <= 16) text += "-" + *id;
    }
    // Unlike slug, this keeps characters it does not know, so is_step can refuse the whole text
    // instead of a shortened one passing.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (!is_step(text)) return std::nullopt;
    return text;
}

// The hermes backend wins over the tool, so a task with both is reported as hermes. An unknown
// tool leaves the provider unset.
std::optional<Provider> turn_provider(const Json& task) {
    const std::string* backend = text_member(task, "executionBackend");
    if (backend && *backend == "hermes") return Provider::hermes;
    const std::string* tool = text_member(task, "tool");
    if (!tool) return std::nullopt;
    if (*tool == "claude") return Provider::claude;
    if (*tool == "codex") return Provider::codex;
    if (*tool == "gemini") return Provider::gemini;
    return std::nullopt;
}

// Turns a task's error code into app code form: "stream_timeout" becomes "STREAM_TIMEOUT". A
// single character other than a to z or underscore, even a digit or a capital, refuses the whole
// code, as does a length of zero or above 40.
std::optional<std::string> task_app_code(std::optional<std::string_view> code) {
    if (!code || code->empty() || code->size() > 40) return std::nullopt;
    std::string upper;
    for (char c : *code) {
        if (c == '_') {
            upper.push_back(c);
        } else if (c >= 'a' && c <= 'z') {
            upper.push_back(static_cast<char>(c - 'a' + 'A'));
        } else {
            return std::nullopt;
        }
    }
    return upper;
}

// Reports a task only when its status is "failed" and its id is a UUID, because the key is built
// from that id. Rate limits are left out on purpose of the check below, whatever else the task
// holds. The errorCode feeds both the report code and, in capitals, the app code.
std::optional<TerminalFailure> task_failure(const Json& task) {
    const std::string* status = text_member(task, "status");
    const std::string* error_code = text_member(task, "errorCode");
    const std::string* id = text_member(task, "id");
    if (!status || *status != "failed") return std::nullopt;
    if (error_code && *error_code == "provider_rate_limit") return std::nullopt;
    if (!id || !parses_as_uuid(*id)) return std::nullopt;

    EventInput event = base_event(Component::worker, Operation::ai_turn, task_code(error_code));
    event.provider = turn_provider(task);
    std::optional<std::string> app_code = task_app_code(optional_text(error_code));
    std::optional<std::string> step = refusal_step(task);
    if (!step) {
        // The task's own errorCause serves as the step only when the refusal details gave none.
        if (const std::string* cause = text_member(task, "errorCause")) step = *cause;
    }
    return TerminalFailure{"task:" + *id, std::move(event).with_app_code(app_code).with_step(step)};
}

// Accepts a bare image code of 6 to 40 characters after trimming, made of capitals and underscores
// and starting with "IMAGE_". The prefix alone is 6 long and passes; a code with a digit does not.
std::optional<std::string> image_app_code(std::optional<std::string_view> code) {
    if (!code) return std::nullopt;
    std::string_view trimmed = conversations::text::trim(*code);
    if (trimmed.size() < 6 || trimmed.size() > 40 || !trimmed.starts_with("IMAGE_") ||
        !upper_code(trimmed)) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Works like task_failure for image jobs, with phase in place of status. A missing or malformed
// errorCode only leaves the app code out; the failure is still reported.
std::optional<TerminalFailure> image_failure(const Json& job) {
    const std::string* phase = text_member(job, "phase");
    const std::string* id = text_member(job, "id");
    if (!phase || *phase != "failed" || !id || !parses_as_uuid(*id)) return std::nullopt;
    EventInput event = base_event(Component::image, Operation::image_generation,
                                  Code::image_job_failed);
    std::optional<std::string> app_code = image_app_code(optional_text(text_member(job, "errorCode")));
    return TerminalFailure{"image:" + *id, std::move(event).with_app_code(app_code)};
}

// Describes a task or image record that could not be saved. The record's status is not looked at,
// only its id. The "-save" in the key keeps this failure apart from the failure of the same task
// or job, so both can be reported.
std::optional<TerminalFailure> persistence_failure(std::string_view kind, const Json& record) {
    const std::string* id = text_member(record, "id");
    if (!id || !parses_as_uuid(*id)) return std::nullopt;
    if (kind == "task") {
        return TerminalFailure{"task-save:" + *id,
                               base_event(Component::native, Operation::save_project,
                                          Code::local_io_failure)};
    }
    if (kind == "image") {
        return TerminalFailure{"image-save:" + *id,
                               base_event(Component::image, Operation::image_generation,
                                          Code::local_io_failure)};
    }
    return std::nullopt;
}

// Accepts the four key kinds built above; a new kind must be added here as well. The split is at
// the first colon, so an id in URN form stays whole: "task:urn:uuid:..." gives the kind "task" and
// the rest as the id.
bool terminal_key(std::string_view key) {
    std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = key.substr(0, colon);
    if (kind != "task" && kind != "image" && kind != "task-save" && kind != "image-save") {
        return false;
    }
    return parses_as_uuid(key.substr(colon + 1));
}

// Makes a short module name from a source path. The file's stem is prefixed with the directory
// before "src" when that name ends in a version or the path is relative: file "de" under
// "/x/serde-1.0.2/src" gives "serde-de", and file "main" under "app/src" gives "app-main". An
// absolute path without a version gives the stem alone, which keeps local directory names out of
// the result.
std::optional<std::string> panic_module(std::string_view file) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed too. Doubled separators produce
    // no empty pieces.
    for (std::size_t i = 0; i <= file.size(); ++i) {
        if (i == file.size() || file[i] == '/' || file[i] == '\\') {
            if (i > start) pieces.push_back(file.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty()) return std::nullopt;
    std::string_view last = pieces.back();
    if (last.size() <= SOURCE_SUFFIX.size() || !last.ends_with(SOURCE_SUFFIX)) return std::nullopt;
    std::string stem = slug(last.substr(0, last.size() - SOURCE_SUFFIX.size()));

    // A second character of ':' marks a Windows drive path, which counts as absolute.
    bool relative = file.empty() ||
                    !(file[0] == '/' || file[0] == '\\' || (file.size() > 1 && file[1] == ':'));

    std::string module = stem;
    // Searching backwards finds the last "src"; the next element in reverse order is the directory
    // that holds it.
    auto src = std::find(pieces.rbegin(), pieces.rend(), std::string_view("src"));
    if (src != pieces.rend() && std::next(src) != pieces.rend()) {
        std::string_view package = *std::next(src);
        std::size_t version = std::string_view::npos;
        for (std::size_t i = 0; i + 1 < package.size(); ++i) {
            // The version starts at the first hyphen followed by a digit, so "foo-bar-1.2" is cut
            // to "foo-bar".
            if (package[i] == '-' && package[i + 1] >= '0' && package[i + 1] <= '9') {
                version = i;
                break;
            }
        }
        if (version != std::string_view::npos) {
            module = slug(package.substr(0, version)) + "-" + stem;
        } else if (relative) {
            module = slug(package) + "-" + stem;
        }
    }

    if (module.size() > 48) module.resize(48);
    // Trimming comes after the cut to 48 because the cut can leave a hyphen at the end. A name of
    // hyphens only, or an empty one, gives nothing.
    std::size_t first = module.find_first_not_of('-');
    if (first == std::string::npos) return std::nullopt;
    module = module.substr(first, module.find_last_not_of('-') - first + 1);
    if (!is_step(module)) return std::nullopt;
    return module;
}

// Reports a marker whose running flag is still true. A panic that is a valid step wins and makes
// the outcome crashed; otherwise the outcome is unclean_exit, with the activity as its step if
// that is valid, or no step at all.
std::optional<EventInput> unclean_exit(const Json& marker) {
    const Json* running = member(marker, "running");
    // The type is checked before get<bool>, which throws on a value that is not a boolean.
    if (!running || !running->is_boolean() || !running->get<bool>()) return std::nullopt;
    EventInput event = base_event(Component::native, Operation::startup, Code::unclean_exit);
    const std::string* panic = text_member(marker, "panic");
    if (panic && is_step(*panic)) {
        event.outcome = Outcome::crashed;
        return std::move(event).with_app_code(PANIC_APP_CODE).with_step(*panic);
    }
    event.outcome = Outcome::unclean_exit;
    const std::string* activity = text_member(marker, "activity");
    if (activity && is_step(*activity)) return std::move(event).with_step(*activity);
    return event;
}

}  // namespace studio_core::app_quality
