// The structured failure event: the one record through which any subsystem reports a failure
// or a crash. Every value of a valid event is a member of a closed list or a short token of a
// fixed shape, so a valid event holds no free text. Events are plain values; every function
// here is pure and safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::quality_reports {

enum class Component { ui, native, worker, provider, kiv, preview, image, voice, updater, hermes };

enum class Operation {
    startup,
    open_project,
    save_project,
    conversation,
    generate_theme,
    check_theme,
    prepare_preview,
    render_preview,
    catalog_read,
    cart,
    image_generation,
    voice_session,
    update_check,
    update_download,
    update_install,
    upload_theme,
    validate_theme,
    create_campaign,
    create_working_copy,
    ai_turn,
    hermes_install,
    ipc_input,
    store_connect,
    ui_render,
    ui_uncaught,
};

enum class Code {
    ipc_failure,
    unclean_exit,
    worker_exit,
    task_timeout,
    proposal_invalid,
    provider_auth,
    provider_rate_limit,
    provider_unavailable,
    kiv_offline,
    kiv_api_failure,
    preview_not_ready,
    theme_check_failed,
    image_job_failed,
    voice_failed,
    update_check_failed,
    update_download_failed,
    update_signature_failed,
    update_install_failed,
    local_io_failure,
    unknown_failure,
    ipc_input_refused,
    upload_failed,
    validation_failed,
    campaign_failed,
    working_copy_failed,
    theme_limit_reached,
    ai_turn_failed,
    hermes_install_failed,
};

enum class Outcome { failed, recovered, crashed, unclean_exit };

enum class Provider { claude, codex, gemini, anthropic_api, openai_api, google_api, hermes };

// Wire labels, in declared order (index = enumeration value).
inline constexpr std::array<std::string_view, 10> COMPONENT_LABELS = {
    "ui", "native", "worker", "provider", "kiv", "preview", "image", "voice", "updater", "hermes"};
inline constexpr std::array<std::string_view, 25> OPERATION_LABELS = {
    "startup",         "open-project",   "save-project",        "conversation",
    "generate-theme",  "check-theme",    "prepare-preview",     "render-preview",
    "catalog-read",    "cart",           "image-generation",    "voice-session",
    "update-check",    "update-download", "update-install",     "upload-theme",
    "validate-theme",  "create-campaign", "create-working-copy", "ai-turn",
    "hermes-install",  "ipc-input",      "store-connect",       "ui-render",
    "ui-uncaught"};
inline constexpr std::array<std::string_view, 28> CODE_LABELS = {
    "IPC_FAILURE",           "UNCLEAN_EXIT",           "WORKER_EXIT",
    "TASK_TIMEOUT",          "PROPOSAL_INVALID",       "PROVIDER_AUTH",
    "PROVIDER_RATE_LIMIT",   "PROVIDER_UNAVAILABLE",   "KIV_OFFLINE",
    "KIV_API_FAILURE",       "PREVIEW_NOT_READY",      "THEME_CHECK_FAILED",
    "IMAGE_JOB_FAILED",      "VOICE_FAILED",           "UPDATE_CHECK_FAILED",
    "UPDATE_DOWNLOAD_FAILED", "UPDATE_SIGNATURE_FAILED", "UPDATE_INSTALL_FAILED",
    "LOCAL_IO_FAILURE",      "UNKNOWN_FAILURE",        "IPC_INPUT_REFUSED",
    "UPLOAD_FAILED",         "VALIDATION_FAILED",      "CAMPAIGN_FAILED",
    "WORKING_COPY_FAILED",   "THEME_LIMIT_REACHED",    "AI_TURN_FAILED",
    "HERMES_INSTALL_FAILED"};
inline constexpr std::array<std::string_view, 4> OUTCOME_LABELS = {"failed", "recovered",
                                                                   "crashed", "unclean-exit"};
inline constexpr std::array<std::string_view, 7> PROVIDER_LABELS = {
    "claude", "codex", "gemini", "anthropic-api", "openai-api", "google-api", "hermes"};

// Every interface command of the system that an event may name.
inline constexpr std::array<std::string_view, 126> KNOWN_COMMANDS = {
    "quality_report", "quality_status", "interface_zoom", "app_update", "image_capabilities",
    "image_jobs", "image_job_start", "image_job_delete", "image_job_cancel", "image_job_adopt",
    "image_proposal_decide", "reference_read", "reference_capture", "reference_brief",
    "chat_attach", "chat_attach_path", "skills_list", "skills_set_enabled", "skills_remove",
    "skills_view", "skills_write", "skills_inspect_link", "skills_inspect_upload",
    "skills_install", "skills_search", "guidance_list", "guidance_save", "guidance_remove",
    "hermes_memory", "design_asset_import", "design_asset_status", "design_asset_choice",
    "voice_status", "voice_sample_start", "voice_sample_play", "voice_session_context",
    "voice_session_poll", "voice_session_stop", "voice_session_reply", "voice_session_say",
    "voice_session_start", "browser_check_rack", "browser_capture", "cart_fixture_prepare",
    "cart_fixture_capture", "section_review", "preview_prepare", "preview_release",
    "studio_feedback", "studio_notification", "studio_connectivity", "browser_control",
    "kiv_remote", "kiv_signin", "kiv_customization", "studio_bootstrap", "preferences_update",
    "project_create", "project_import", "local_delete_preview", "local_delete", "project_list",
    "project_open", "project_delete", "project_tree", "file_read", "page_sections",
    "theme_settings", "edit_propose", "approval_resolve", "approval_list", "approval_mode",
    "project_check", "edit_check", "snapshot_list", "snapshot_create", "snapshot_diff",
    "snapshot_restore", "history_list", "project_export", "project_memory", "tools_list",
    "tool_setup_guide", "tool_status", "tool_sign_out", "tool_connect", "tool_login_code",
    "tool_login_open", "tool_update", "tool_install_terminal", "tool_install_plan",
    "tool_install", "tool_install_status", "tool_models", "tool_task_start", "task_status",
    "task_steer", "task_permission_resolve", "task_resume_signed_in", "usage_limits",
    "task_cancel", "chat_history", "store_history_list", "store_undo_prepare",
    "store_change_deny", "store_offer_deny", "store_offer_cost", "conversation_list",
    "conversation_create", "conversation_select", "conversation_preview",
    "conversation_link_create", "conversation_link_resolve", "conversation_link_pending",
    "conversation_update", "diagnostics_read", "diagnostics_export", "knowledge_search",
    "data_inventory", "data_erase", "sketch_compose", "sketch_note", "stage_continue",
    "design_variant_sketch", "design_variant_choose", "design_variant_discard"};

inline constexpr std::size_t MAX_APP_CODE_BYTES = 48;
inline constexpr std::size_t MAX_FIELDS = 8;
inline constexpr std::size_t MAX_FIELD_BYTES = 96;

std::string_view label(Component value);
std::string_view label(Operation value);
std::string_view label(Code value);
std::string_view label(Outcome value);
std::string_view label(Provider value);

// The member whose label is exactly `text` (case-sensitive), or nothing.
std::optional<Component> component_of(std::string_view text);
std::optional<Operation> operation_of(std::string_view text);
std::optional<Code> code_of(std::string_view text);
std::optional<Outcome> outcome_of(std::string_view text);
std::optional<Provider> provider_of(std::string_view text);

// Shape tests of the optional fields (each a whole-text test).
bool is_app_code(std::string_view text);
bool is_step(std::string_view text);
bool is_command(std::string_view text);
bool is_field_path(std::string_view text);

struct EventInput {
    Component component = Component::native;
    Operation operation = Operation::startup;
    Code code = Code::unknown_failure;
    Outcome outcome = Outcome::failed;
    std::optional<Provider> provider;
    std::optional<std::string> app_code;
    std::optional<std::string> step;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> fields;

    // True when every optional text field that is present has its shape.
    bool valid() const;

    // The event with its application code (step) replaced by `value` when that qualifies,
    // cleared otherwise: builders may pass raw candidates.
    EventInput with_app_code(std::optional<std::string_view> value) &&;
    EventInput with_step(std::optional<std::string_view> value) &&;

    bool operator==(const EventInput&) const = default;
};

// JSON form: keys in field order; unset optional fields are left out, never written as null.
Json to_json(const EventInput& event);

// Reads the JSON form. Refuses unknown keys, missing required members and labels that are
// not members of their list; tests no length, pattern or list (call `valid` afterwards).
[[nodiscard]] Result<EventInput> event_from_json(const Json& value);

}  // namespace studio_core::quality_reports
