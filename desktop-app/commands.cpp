/*
 * Routes a named call to its handler through one lookup table. dispatch finds the entry and runs
 * the handler on the calling thread; the handler answers there through call.reply, moves the reply
 * into a job for the blocking pool, or hands the call on to another module. Forwarded commands go
 * through a job and enter the activity barrier inside it, so a refusal by the barrier arrives as a
 * normal answer.
 */
#include "desktop-app/commands.hpp"

#include "desktop-app/deep_links.hpp"
#include "desktop-app/feedback.hpp"
#include "desktop-app/main_navigation.hpp"
#include "desktop-app/notifications.hpp"
#include "desktop-app/preview.hpp"
#include "studio-core/projects.hpp"

#include <unordered_map>

namespace kiv_studio::commands {

namespace {

using framework::App;
using framework::Call;
using studio_core::fail;

using Handler = void (*)(App&, std::string_view name, Call&);

// Kind only describes the command to callers of kind_of and names; dispatch ignores it and runs
// the handler, so the two must be kept in agreement when an entry is added.
struct Entry {
    Kind kind;
    Handler handler;
};

// Forwarded commands, in the table's order.
constexpr std::string_view FORWARDED[] = {
    "local_delete_preview", "quality_report", "quality_status", "image_capabilities",
    "image_jobs", "image_job_start", "image_job_cancel", "image_job_adopt", "image_job_delete",
    "image_proposal_decide", "voice_status", "voice_sample_start", "voice_sample_play",
    "voice_session_context", "voice_session_poll", "voice_session_reply", "voice_session_say",
    "voice_session_stop", "voice_session_start", "studio_bootstrap", "preferences_update",
    "project_create", "reference_read", "reference_brief", "chat_attach", "chat_attach_path",
    "skills_list", "skills_set_enabled", "skills_remove", "skills_view", "skills_write",
    "skills_inspect_link", "skills_inspect_upload", "skills_install", "skills_search",
    "sketch_compose", "sketch_note", "stage_continue", "design_variant_sketch",
    "design_variant_choose", "design_variant_discard", "guidance_list", "guidance_save",
    "guidance_remove", "project_list", "project_open", "project_delete", "hermes_memory",
    "project_tree", "page_sections", "theme_settings", "file_read", "edit_propose",
    "approval_resolve", "approval_list", "approval_mode", "project_check", "edit_check",
    "snapshot_list", "snapshot_create", "snapshot_diff", "history_list", "snapshot_restore",
    "project_export", "tools_list", "project_memory", "tool_status", "tool_sign_out",
    "tool_connect", "tool_login_code", "tool_login_open", "tool_update", "tool_install_terminal",
    "tool_models", "tool_task_start", "task_steer", "task_permission_resolve",
    "task_resume_signed_in", "usage_limits", "task_status", "task_cancel", "store_change_deny",
    "store_history_list", "store_undo_prepare", "store_offer_deny", "store_offer_cost",
    "chat_history", "conversation_list", "conversation_preview", "conversation_link_create",
    "conversation_link_resolve", "conversation_create", "conversation_select",
    "conversation_update", "diagnostics_read", "diagnostics_export", "knowledge_search",
    "data_inventory", "tool_install_plan", "tool_install", "tool_install_status",
};

// Application commands whose domain comes with a later subsystem. They keep their place in the
// table (so the page gets an answer, not "not found") and answer that the integration is not
// available yet.
constexpr std::string_view ASYNC_NOT_YET[] = {
    "local_delete", "data_erase", "reference_capture", "browser_check_rack",
    "cart_fixture_capture", "cart_fixture_prepare", "browser_capture", "browser_control",
    "section_review", "dictate_pcm", "kiv_customization", "kiv_remote", "kiv_signin",
    "studio_connectivity", "design_asset_import", "design_asset_status", "design_asset_choice",
    "project_import", "app_update",
};

// Uses the call's own reply, so it must not be called once a handler has moved call.reply into a
// job.
void answer_now(Call& call, Result<Json> result) { call.reply->answer(std::move(result)); }

// Drops to the default Invoke, which is empty, so forward_body calls studio.invoke itself.
void forwarded(App& app, std::string_view name, Call& call) { forward(app, name, call); }

// Checks the argument before refusing, so a call without a usable "input" gets the argument error
// and a well-formed one gets NOT_AVAILABLE.
void not_yet(App&, std::string_view name, Call& call) {
    // "studio_connectivity" takes no argument; "dictate_pcm" takes its payload as it comes.
    if (name != "studio_connectivity" && name != "dictate_pcm") {
        if (auto input = framework::argument(call, "input"); !input) {
            return answer_now(call, std::move(input).take_error());
        }
    }
    answer_now(call, fail(std::string(studio_core::projects::NOT_AVAILABLE)));
}

void zoom(App& app, std::string_view, Call& call) {
    auto input = framework::argument(call, "input");
    if (!input) return answer_now(call, std::move(input).take_error());
    answer_now(call, interface_zoom(app, call.webview, *input));
}

// Reads the argument, works out the tool from the command name and input, then opens the guide.
// The first step that fails supplies the answer and the later ones do not run; success answers
// null.
void setup_guide(App&, std::string_view name, Call& call) {
    auto input = framework::argument(call, "input");
    if (!input) return answer_now(call, std::move(input).take_error());
    auto tool = main_navigation::read_tool_setup_input(name, *input);
    if (!tool) return answer_now(call, std::move(tool).take_error());
    auto opened = main_navigation::tool_setup_guide(call.webview, *tool);
    if (!opened) return answer_now(call, std::move(opened).take_error());
    answer_now(call, Json(nullptr));
}

void link_pending(App& app, std::string_view, Call& call) {
    auto input = framework::argument(call, "input");
    if (!input) return answer_now(call, std::move(input).take_error());
    answer_now(call, deep_links::conversation_link_pending(app, call.webview, *input));
}
// Short enough to run in the dispatch step; the drawing itself is posted to the main thread.
void show_feedback(App& app, std::string_view, Call& call) {
    answer_now(call, feedback::studio_feedback(app, call));
}

// Nothing is answered here: the whole call is passed on, and the reply goes with it.
void notification(App& app, std::string_view, Call& call) { notifications::studio_notification(app, call); }


// The two preview commands: short, but still off the main thread like every asynchronous one.
template <Result<Json> (*Body)(std::string_view, const Json&)>
void preview_command(App& app, std::string_view, Call& call) {
    // The argument is read while call.reply is still in place, because a bad argument is answered
    // through it. After the move below, only the job can answer.
    auto input = framework::argument(call, "input");
    if (!input) return answer_now(call, std::move(input).take_error());
    app.spawn_blocking([reply = std::move(call.reply), webview = call.webview, input = std::move(*input)] {
        reply->answer(Body(webview, input));
    });
}

// Built once, on the first lookup; later calls, from any thread, read the same finished map. The
// keys are views of string literals, so they stay valid for the whole process. emplace keeps an
// existing entry, so a name listed twice keeps the handler that was added first, and forwarded
// names are added before the others.
const std::unordered_map<std::string_view, Entry>& table() {
    static const std::unordered_map<std::string_view, Entry> entries = [] {
        std::unordered_map<std::string_view, Entry> t;
        for (std::string_view name : FORWARDED) t.emplace(name, Entry{Kind::forwarded, forwarded});
        for (std::string_view name : ASYNC_NOT_YET) {
            t.emplace(name, Entry{Kind::application_async, not_yet});
        }
        t.emplace("preview_prepare",
                  Entry{Kind::application_async, preview_command<preview::preview_prepare>});
        t.emplace("preview_release",
                  Entry{Kind::application_async, preview_command<preview::preview_release>});
        t.emplace("studio_feedback", Entry{Kind::application_async, show_feedback});
        t.emplace("studio_notification", Entry{Kind::application_async, notification});
        t.emplace("interface_zoom", Entry{Kind::application_sync, zoom});
        t.emplace("tool_setup_guide", Entry{Kind::application_sync, setup_guide});
        t.emplace("conversation_link_pending", Entry{Kind::application_sync, link_pending});
        return t;
    }();
    return entries;
}

// Names outside 9 to 25 bytes are never in the table and are not even looked up.
const std::pair<const std::string_view, Entry>* find(std::string_view name) {
    // The bounds must follow the table: "file_read" has 9 bytes and "conversation_link_resolve"
    // has 25. A shorter or longer name added to the table without changing them would never be
    // found.
    if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return nullptr;
    auto it = table().find(name);
    // The map does not change after it is built, so the pointer to its element stays valid after
    // this returns.
    return it == table().end() ? nullptr : &*it;
}

}  // namespace

std::string not_found(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

std::optional<Kind> kind_of(std::string_view name) {
    const auto* entry = find(name);
    if (!entry) return std::nullopt;
    return entry->second.kind;
}

// The forwarded names come from the array because the unordered map has no dependable order. The
// remaining names are taken from the map, so their order among themselves is unspecified.
std::vector<std::string_view> names() {
    std::vector<std::string_view> all(std::begin(FORWARDED), std::end(FORWARDED));
    for (const auto& [name, entry] : table()) {
        if (entry.kind != Kind::forwarded) all.push_back(name);
    }
    return all;
}

// Returning true means a handler has run, not that the command succeeded; failures travel through
// the reply. On false the reply is unused, and the caller still has to answer, for instance with
// the text from not_found.
bool dispatch(App& app, Call& call) {
    const auto* entry = find(call.name);
    if (!entry) return false;
    // The table's own key outlives every call; handlers keep that view, not the call's text.
    entry->second.handler(app, entry->first, call);
    return true;
}

// The checks run in a fixed order that decides which error is seen: a bad argument is reported
// before a refused web view, and both before a missing studio or barrier. The name is kept as a
// view in the job, so its text must outlive the job, which table keys do.
void forward(App& app, std::string_view name, Call& call, Invoke invoke) {
    auto input = framework::argument(call, "input");
    if (!input) return answer_now(call, std::move(input).take_error());
    if (call.webview != config::MAIN_LABEL) return answer_now(call, fail(std::string(WEBVIEW_REFUSED)));
    // Both are fetched before the job is queued, and the job holds what it was given. If either is
    // absent, the call is answered as interrupted and nothing is queued.
    auto studio = app.state().studio();
    auto barrier = app.state().barrier();
    if (!studio || !barrier) return answer_now(call, fail(std::string(framework::TASK_INTERRUPTED)));
    // The lambda is mutable because it moves input into forward_body, which can therefore happen
    // only once. The barrier is entered when the job runs, not here, so a queued command does not
    // yet count as active and can still be refused.
    app.spawn_blocking([reply = std::move(call.reply), studio = std::move(*studio), barrier = std::move(barrier),
                        name, input = std::move(*input), invoke = std::move(invoke)]() mutable {
        reply->answer(forward_body(*barrier, studio, name, std::move(input), invoke));
    });
}

// Checks the caller, then the value, and changes the zoom only when both pass. A percent of 125
// becomes the factor 1.25, and the limits 50 and 200 are themselves allowed, giving 0.5 and 2.0.
Result<Json> interface_zoom(App& app, std::string_view webview, const Json& input) {
    if (webview != config::MAIN_LABEL) return fail(std::string(ZOOM_REMOTE));
    const Json* percent = studio_core::member(input, "percent");
    // Integers only: a fraction or an exponent makes the number a float and is refused.
    if (!percent || !percent->is_number_integer()) return fail(std::string(ZOOM_RANGE));
    // The JSON library stores integers as signed or unsigned, and each is compared in its own type
    // so that no conversion can wrap. For example, -5 is compared as signed and fails the lower
    // limit. Once in range, the value fits the signed read below.
    bool in_range = percent->is_number_unsigned()
                        ? percent->get<std::uint64_t>() >= 50 && percent->get<std::uint64_t>() <= 200
                        : percent->get<std::int64_t>() >= 50 && percent->get<std::int64_t>() <= 200;
    if (!in_range) return fail(std::string(ZOOM_RANGE));
    TRY(app.set_zoom(webview, static_cast<double>(percent->get<std::int64_t>()) / 100.0));
    return Json(nullptr);
}

}  // namespace kiv_studio::commands
