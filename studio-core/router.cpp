// The command router: every command that reaches the core enters through Studio::invoke and
// is routed by exact name in four stages (first-stage routes, guarded project commands,
// three late names, then the project command router under the project lock).
//
// The whole routing table lives here so that each subsystem plugs its operations into one
// place. A route whose operation is not part of this build hands the name on to the project
// command router, which answers that the integration is not available.
#include "studio-core/router.hpp"

#include "studio-core/app_quality.hpp"
#include "studio-core/edit_check.hpp"
#include "studio-core/files.hpp"
#include "studio-core/landing_authoring.hpp"
#include "studio-core/live_sessions.hpp"
#include "studio-core/project_memory.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/studio_commands.hpp"
#include "studio-core/tasks/tools.hpp"

#include <array>
#include <unordered_map>

namespace studio_core {

namespace {

using router::Stage;

using Handler = Result<Json> (*)(Studio&, std::string_view name, Json& input);

// The stage decides where invoke_inner calls the handler, and so whether the landing guard or the
// project lock is already held. Handlers are plain functions without state of their own; what they
// need comes through `studio` and `input`.
struct Route {
    Stage stage;
    Handler handler;
};

// ---- Shared route patterns --------------------------------------------------------------

// The operation this route calls belongs to a subsystem that this build does not carry yet.
Result<Json> unbuilt(Studio& studio, std::string_view name, Json& input) {
    // `input` is given away here and may be left empty, so a handler must finish its own reading
    // and checks before it calls this.
    return studio.project_command(name, std::move(input));
}

// Task-state routes: under the task lock, after the conversation task is loaded.
Result<Json> task_route(Studio& studio, std::string_view name, Json& input) {
    // Stays locked until the operation has returned, so no other route that takes the task lock
    // can run between the loading and the work.
    std::lock_guard task(studio.inner().task_lock);
    TRY(studio.ensure_conversation_task_read(input));
    return unbuilt(studio, name, input);
}

// Routes that start or resume work: under the task lock, after the conversations are loaded.
Result<Json> ready_task_route(Studio& studio, std::string_view name, Json& input) {
    std::lock_guard task(studio.inner().task_lock);
    // A failed load ends the command here, before any work is started or resumed.
    TRY(studio.ensure_conversations_ready(input));
    return unbuilt(studio, name, input);
}

// Joins two checks: the id in `input` must be registered, and the folder must hold a real "theme"
// directory, not a link. The error of whichever check fails first is passed on.
Result<fs::path> project_folder(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    return studio.root(record);
}

// Project-folder routes: the project and its folder must be found before the operation.
Result<Json> folder_route(Studio& studio, std::string_view name, Json& input) {
    // The folder itself is not used; the call is there for its errors.
    TRY(project_folder(studio, input));
    return unbuilt(studio, name, input);
}

Result<Json> tool_route(Studio& studio, std::string_view name, Json& input) {
    // Checks the field and drops its value, so a request without a tool is refused before it is
    // handed on.
    TRY(field(input, "tool"));
    return unbuilt(studio, name, input);
}

// An optional flag: absent reads false; anything but a boolean is refused.
Result<bool> optional_flag(const Json& input, std::string_view name, std::string_view refusal) {
    const Json* value = member(input, name);
    if (!value) return false;
    if (!value->is_boolean()) return fail(std::string(refusal));
    return value->get<bool>();
}

// ---- Routes written here ----------------------------------------------------------------

Result<Json> project_check(Studio& studio, std::string_view name, Json& input) {
    std::string project_id = TRY(field(input, "projectId"));
    // The assets step comes before the engine check, and its failure ends the command without
    // running the engine.
    TRY(studio.assets(project_id, true));
    Json record = TRY(studio.project(input));
    Json answer = TRY(studio.engine("check", &record, input));
    const Json* passed = member(answer, "passed");
    // A check that ran but did not pass is still a successful Result, so invoke would not see a
    // failure. It is therefore noted here, and the answer goes back to the caller unchanged.
    if (passed && passed->is_boolean() && !passed->get<bool>()) {
        studio.observe_command_failure(name);
    }
    return answer;
}

Result<Json> knowledge_search(Studio& studio, std::string_view, Json& input) {
    // The null project means that the search is not tied to a project record, unlike
    // project_check, which must look one up first.
    return studio.engine("knowledge", nullptr, input);
}

// Custom assets are built before the export; the export itself is a project command.
Result<Json> export_assets(Studio& studio, std::string_view, Json& input) {
    std::string project_id = TRY(field(input, "projectId"));
    TRY(studio.assets(project_id, true));
    // The value is a filler: invoke_inner looks only at success for this stage and then goes on to
    // the export.
    return Json(nullptr);
}

Result<Json> edit_check(Studio& studio, std::string_view, Json& input) {
    return commands::edit_check(studio, input);
}

Result<Json> design_variant_discard(Studio& studio, std::string_view, Json& input) {
    return commands::design_variant_discard(studio, input);
}

Result<Json> validate_parse(Studio& studio, std::string_view, Json& input) {
    return studio.engine("validate", nullptr, input);
}

Result<Json> tool_status(Studio& studio, std::string_view name, Json& input) {
    // Only the type of the flag matters here. Its value is dropped and stays in `input` for the
    // operation; a "fresh" of "yes" is refused before the tool name is looked at.
    TRY(optional_flag(input, "fresh", router::INVALID_REFRESH));
    return tool_route(studio, name, input);
}

Result<Json> tool_connect(Studio& studio, std::string_view name, Json& input) {
    TRY(optional_flag(input, "retry", router::INVALID_RETRY));
    return tool_route(studio, name, input);
}

Result<Json> tool_login(Studio& studio, std::string_view name, Json& input) {
    std::string tool = TRY(field(input, "tool"));
    // Open claude sessions are closed before the login goes on. Logins for other tools leave the
    // sessions alone.
    if (tool == "claude") live_sessions::close_kind(live_sessions::Kind::claude);
    // Two commands share this handler, and just the one that submits a code must carry it.
    if (name == "tool_login_code") TRY(field(input, "code"));
    return unbuilt(studio, name, input);
}

Result<Json> tool_sign_out(Studio& studio, std::string_view name, Json& input) {
    std::string tool = TRY(field(input, "tool"));
    if (tool == "codex") {
        live_sessions::close_kind(live_sessions::Kind::codex);
    } else if (tool == "claude") {
        live_sessions::close_kind(live_sessions::Kind::claude);
    } else {
        // The two tools above are the only ones signed out from here. Any other name is refused,
        // and the request goes no further.
        return fail(std::string(router::SIGNS_OUT_ITSELF));
    }
    return unbuilt(studio, name, input);
}

Result<Json> guidance_save(Studio& studio, std::string_view name, Json& input) {
    TRY(project_folder(studio, input));
    TRY(field(input, "name"));
    const Json* content = member(input, "content");
    // An empty string passes, since the content only has to be text.
    if (!content || !content->is_string()) return fail(std::string(router::INVALID_GUIDANCE));
    return unbuilt(studio, name, input);
}

Result<Json> guidance_remove(Studio& studio, std::string_view name, Json& input) {
    TRY(project_folder(studio, input));
    TRY(field(input, "name"));
    return unbuilt(studio, name, input);
}

Result<Json> chat_attach(Studio& studio, std::string_view name, Json& input) {
    TRY(project_folder(studio, input));
    const Json* data = member(input, "data");
    if (!data || !data->is_string()) return fail(std::string(router::INVALID_ATTACHMENT));
    // A reference into `input`, not a copy of the attachment. It must not be used after `input` is
    // moved on in the last line.
    const auto& text = data->get_ref<const std::string&>();
    // The size is tested first, so text over the limit is refused without being scanned character
    // by character.
    if (text.size() > router::MAX_ATTACHMENT_BASE64 || !router::standard_base64(text)) {
        return fail(std::string(router::INVALID_ATTACHMENT));
    }
    TRY(field(input, "name"));
    TRY(field(input, "mediaType"));
    return unbuilt(studio, name, input);
}

Result<Json> chat_attach_path(Studio& studio, std::string_view name, Json& input) {
    TRY(project_folder(studio, input));
    TRY(field(input, "path"));
    return unbuilt(studio, name, input);
}

Result<Json> reference_read(Studio& studio, std::string_view name, Json& input) {
    TRY(project_folder(studio, input));
    TRY(field(input, "url"));
    return unbuilt(studio, name, input);
}

Result<Json> project_memory(Studio& studio, std::string_view, Json& input) {
    // First-stage routes run before invoke_inner takes the project lock, so this one takes it
    // itself. It covers the folder lookup as well as the memory command.
    std::lock_guard project(studio.inner().project_lock);
    fs::path folder = TRY(project_folder(studio, input));
    return project_memory::command(folder, input);
}

Result<Json> conversation_command(Studio& studio, std::string_view name, Json& input) {
    // Four commands share this handler, so the name is passed on to tell them apart.
    return studio.conversation_command(name, input);
}

Result<Json> sketch_note(Studio& studio, std::string_view, Json& input) {
    return studio.sketch_note(input);
}

Result<Json> conversation_preview(Studio& studio, std::string_view, Json& input) {
    return studio.conversation_preview(input);
}

Result<Json> conversation_link_create(Studio& studio, std::string_view, Json& input) {
    return studio.conversation_link_create(input);
}

Result<Json> conversation_link_resolve(Studio& studio, std::string_view, Json& input) {
    return studio.conversation_link_resolve(input);
}

Result<Json> quality_report(Studio& studio, std::string_view, Json& input) {
    return studio.report_frontend_quality(input);
}

Result<Json> quality_status(Studio& studio, std::string_view, Json& input) {
    // The command takes no arguments: only {} is accepted, and even null is refused because it is
    // not an object.
    if (!input.is_object() || !input.empty()) return fail(std::string(router::INVALID_QUALITY));
    return studio.quality_status();
}

Result<Json> voice_sample_play(Studio& studio, std::string_view name, Json& input) {
    // Exactly one key is allowed, so {"sessionId": "a", "x": 1} is refused for its size. The value
    // of the key is checked afterwards.
    if (!input.is_object() || input.size() != 1 || !input.contains("sessionId")) {
        return fail(std::string(router::INVALID_VOICE_PLAYBACK));
    }
    TRY(field(input, "sessionId"));
    return unbuilt(studio, name, input);
}

Result<Json> voice_session_reply(Studio& studio, std::string_view name, Json& input) {
    // The fields are checked in this order, and the first one that fails decides the error.
    TRY(field(input, "sessionId"));
    TRY(field(input, "requestId"));
    TRY(field(input, "text"));
    return unbuilt(studio, name, input);
}

// Last-stage routes run under the project lock taken by the router itself.
Result<Json> last_stage_unbuilt(Studio& studio, std::string_view name, Json& input) {
    return studio.project_command(name, std::move(input));
}

Result<Json> studio_bootstrap(Studio& studio, std::string_view, Json&) {
    return commands::studio_bootstrap(studio);
}

Result<Json> preferences_update(Studio& studio, std::string_view, Json& input) {
    return commands::preferences_update(studio, input);
}

Result<Json> diagnostics_read(Studio& studio, std::string_view, Json&) {
    return commands::diagnostics_read(studio);
}

Result<Json> diagnostics_export(Studio& studio, std::string_view, Json&) {
    return commands::diagnostics_export(studio);
}

Result<Json> tools_list(Studio&, std::string_view, Json&) { return tasks::tools(); }

// ---- The routing table ------------------------------------------------------------------

const std::unordered_map<std::string_view, Route>& routes() {
    // Built once, on the first call, and only read afterwards; C++ makes that first build safe
    // between threads. The keys are views of string literals, so they live as long as the table.
    static const std::unordered_map<std::string_view, Route> table = [] {
        std::unordered_map<std::string_view, Route> t;
        auto add = [&t](std::initializer_list<std::string_view> names, Stage stage,
                        Handler handler) {
            // emplace keeps the entry that is already there. A name added twice would silently
            // stay with its first stage and handler, so each name belongs in one `add` call.
            for (std::string_view n : names) t.emplace(n, Route{stage, handler});
        };
        const Stage first = Stage::first;
        const Stage last = Stage::last;

        // Studio core
        add({"project_check"}, first, project_check);
        add({"kiv_validate_parse"}, first, validate_parse);
        // Late routes come after the landing guard check but before the project lock, so a check
        // does not wait here for a running project command.
        add({"edit_check"}, Stage::late, edit_check);
        // Passes through two steps: export_assets without the project lock, then project_command
        // under the same name with the lock held.
        add({"project_export"}, Stage::late_then_last, export_assets);
        add({"knowledge_search"}, Stage::late, knowledge_search);
        // Last-stage handlers are called with the project lock already held by invoke_inner.
        add({"preferences_update"}, last, preferences_update);
        add({"studio_bootstrap"}, last, studio_bootstrap);
        add({"diagnostics_read"}, last, diagnostics_read);
        add({"diagnostics_export"}, last, diagnostics_export);
        // Conversations and project memory
        add({"conversation_list", "conversation_create", "conversation_select",
             "conversation_update"},
            first, conversation_command);
        add({"sketch_note"}, first, sketch_note);
        add({"project_memory"}, first, project_memory);
        add({"conversation_preview"}, first, conversation_preview);
        add({"conversation_link_create"}, first, conversation_link_create);
        add({"conversation_link_resolve"}, first, conversation_link_resolve);
        // Task lifecycle
        add({"task_status", "task_cancel", "chat_history", "task_steer",
             "task_permission_resolve", "store_undo_prepare", "store_change_begin",
             "store_change_finish", "store_change_deny", "store_change_reopen"},
            first, task_route);
        add({"tool_task_start", "task_resume_signed_in"}, first, ready_task_route);
        add({"stage_continue"}, first, unbuilt);
        add({"tools_list"}, last, tools_list);
        // Turn instructions
        add({"guidance_list"}, first, folder_route);
        add({"guidance_save"}, first, guidance_save);
        add({"guidance_remove"}, first, guidance_remove);
        // Agent tools
        add({"tool_status"}, first, tool_status);
        add({"tool_connect"}, first, tool_connect);
        add({"tool_update", "tool_models", "tool_install_terminal"}, first, tool_route);
        add({"tool_login_open", "tool_login_code"}, first, tool_login);
        add({"image_capabilities"}, first, unbuilt);
        add({"tool_sign_out"}, first, tool_sign_out);
        // Checkpoints and local deletion
        add({"data_erase", "data_inventory", "local_delete", "local_delete_preview"}, first,
            unbuilt);
        // Agent providers, usage caps, tool installer
        add({"hermes_memory", "usage_limits"}, first, unbuilt);
        add({"tool_install", "tool_install_status", "tool_install_plan"}, first, tool_route);
        // Attachments, skills, references, design workflow
        add({"chat_attach"}, first, chat_attach);
        add({"chat_attach_path"}, first, chat_attach_path);
        add({"skills_list", "skills_view", "skills_write", "skills_remove", "skills_search",
             "skills_install", "skills_set_enabled", "skills_inspect_link",
             "skills_inspect_upload"},
            first, unbuilt);
        add({"reference_read"}, first, reference_read);
        add({"reference_brief", "sketch_compose", "design_variant_sketch",
             "design_variant_choose"},
            first, unbuilt);
        add({"design_variant_discard"}, first, design_variant_discard);
        // Media jobs
        add({"image_job_start", "image_job_adopt", "image_job_delete", "image_jobs",
             "image_job_cancel", "image_proposal_decide"},
            first, unbuilt);
        // Store history and offers
        add({"store_history_list"}, first, folder_route);
        add({"store_offer_card", "store_offer_step", "store_offer_deny", "store_offer_cost",
             "store_offer_quote", "store_offer_begin", "store_offer_finish",
             "store_offer_reconcile_begin", "store_offer_reconcile_finish"},
            first, task_route);
        // Customization
        add({"customization_capture", "customization_snapshot", "customization_last_good",
             "customization_mark_good"},
            last, last_stage_unbuilt);
        // Quality reports
        add({"quality_report"}, first, quality_report);
        add({"quality_status"}, first, quality_status);
        // Realtime voice
        add({"voice_status", "voice_sample_start", "voice_session_start", "voice_session_poll",
             "voice_session_stop", "voice_session_say", "voice_session_context"},
            first, unbuilt);
        add({"voice_sample_play"}, first, voice_sample_play);
        add({"voice_session_reply"}, first, voice_session_reply);
        return t;
    }();
    return table;
}

// Tells which commands need the landing guard. None of these names is in the routing table, so
// they end in project_command, with the guard and the project lock both held.
bool guarded_name(std::string_view name, const Json& input) {
    if (name == "edit_propose" || name == "approval_resolve" || name == "snapshot_restore") {
        return true;
    }
    if (name == "theme_settings" || name == "page_sections") {
        // These two commands can read or change. {"change": null} or no "change" is a read and
        // goes unguarded; any other value makes it a guarded change.
        const Json* change = member(input, "change");
        return change && !change->is_null();
    }
    return false;
}

}  // namespace

// Having no stage does not mean that a command is unknown: "edit_propose" gives nullopt here and
// is still handed to project_command.
std::optional<Stage> router::stage_of(std::string_view name) {
    auto it = routes().find(name);
    if (it == routes().end()) return std::nullopt;
    return it->second.stage;
}

// Accepts the standard alphabet in groups of four, so '-', '_' and line breaks are refused. Empty
// text passes. "TWE=" and "TQ==" pass, while "T===" fails because its first '=' stands before the
// last two places.
bool router::standard_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < text.size()) return false;  // padding only in the last two places
            ++padding;
        } else if (!alphabet || padding > 0) {
            return false;
        }
    }
    return padding <= 2;
}

Result<Json> Studio::invoke(std::string_view name, Json input) {
    // Every stage returns through this call, so a failure is looked at in one place and handlers
    // need not report their own errors.
    Result<Json> result = invoke_inner(name, std::move(input));
    if (!result) {
        // command_failure may decide that an error is not worth an event, and then nothing is
        // reported. Either way the caller receives the original result.
        if (auto event = app_quality::command_failure(name, result.error())) {
            report_quality(std::move(*event));
        }
    }
    return result;
}

Result<Json> Studio::invoke_inner(std::string_view name, Json input) {
    auto route = routes().find(name);
    // Returns before the landing guard and the project lock, so first-stage handlers must take the
    // locks they need, as task_route and project_memory do.
    if (route != routes().end() && route->second.stage == Stage::first) {
        return route->second.handler(*this, name, input);
    }

    // Declared outside the `if` so that the guard lives until this function returns. Inside the
    // block it would be released before the command had run.
    std::optional<landing_authoring::StartGuard> landing;
    if (guarded_name(name, input)) {
        Json record = TRY(project(input));
        // The id comes from the stored record, so an unregistered project fails before a guard is
        // asked for.
        std::string id = TRY(field(record, "id"));
        // If the guard is not granted, its error becomes the answer and the command does not run.
        landing.emplace(TRY(landing_authoring::start_guard(id)));
    }

    if (route != routes().end() && route->second.stage == Stage::late) {
        return route->second.handler(*this, name, input);
    }
    if (route != routes().end() && route->second.stage == Stage::late_then_last) {
        // Only success counts and the value is dropped. For "project_export" a failed asset build
        // stops here; otherwise the name falls through to project_command, since its stage is not
        // `last`.
        TRY(route->second.handler(*this, name, input));
    }

    // Taken after the late handlers, so building assets for an export does not hold up other
    // project commands. It is released before the landing guard, because locals are destroyed in
    // reverse order.
    std::lock_guard project_lock(inner_->project_lock);
    if (route != routes().end() && route->second.stage == Stage::last) {
        return route->second.handler(*this, name, input);
    }
    // Reached by project_export after its assets are built and by every name without a route,
    // which makes project_command the one to answer for unknown names.
    return project_command(name, std::move(input));
}

}  // namespace studio_core
