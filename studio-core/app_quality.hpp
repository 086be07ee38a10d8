// Failure mappers of the studio: which failures of the system's own vocabulary (a failed
// interface command, chat turn, image job or save, the previous run's end) become quality
// events, and with which closed-list values. The free text of an error never enters an event.
// All functions are pure and safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/quality_event.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace studio_core::app_quality {

using quality_reports::EventInput;

inline constexpr std::string_view LIFECYCLE_FILE = "quality-lifecycle.json";
inline constexpr std::string_view REPORTS_FOLDER = "quality-reports";
inline constexpr std::string_view DURING_AI_TURN = "during-ai-turn";
inline constexpr std::string_view PANIC_APP_CODE = "PANIC";
// Sign-in failures of this code are the merchant's own doing and never reported.
inline constexpr std::string_view SILENT_APP_CODE = "AUTH-E13";
inline constexpr std::string_view REQUEST_STILL_RUNNING =
    "Finish or cancel the current request first";
inline constexpr std::string_view SOURCE_SUFFIX = ".cpp";
// The marker slug of a crash with no source location: `std::terminate`.
inline constexpr std::string_view TERMINATE_SLUG = "terminate";
inline constexpr std::size_t MAX_TERMINAL_KEYS = 512;

// One terminal failure of one record, reported at most once: "<kind>:<record id>".
struct TerminalFailure {
    std::string key;
    EventInput event;
};

// The event to report for a failed command, or nothing when the failure is not reported.
std::optional<EventInput> command_failure(std::string_view name,
                                          std::optional<std::string_view> error);

std::optional<TerminalFailure> task_failure(const Json& task);
std::optional<std::string> refusal_step(const Json& task);
std::optional<quality_reports::Provider> turn_provider(const Json& task);
std::optional<std::string> task_app_code(std::optional<std::string_view> code);
std::optional<TerminalFailure> image_failure(const Json& job);
std::optional<std::string> image_app_code(std::optional<std::string_view> code);
// kind "task" or "image": a failed save of the record.
std::optional<TerminalFailure> persistence_failure(std::string_view kind, const Json& record);

// True when the key names a terminal failure ("task", "image", "task-save" or "image-save",
// ":" and a UUID).
bool terminal_key(std::string_view key);

// The module slug of a source-file path, or nothing.
std::optional<std::string> panic_module(std::string_view file);

// The event that tells how the previous run ended, from its lifecycle marker, or nothing.
std::optional<EventInput> unclean_exit(const Json& marker);

}  // namespace studio_core::app_quality
