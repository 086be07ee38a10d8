// The local engine runner: theme checks, reviews, harness preparation, customization runs,
// builds, sketches and cart fixtures are computed by a Node script started afresh for every
// call. One JSON request line goes to its standard input, one JSON reply comes back on its
// standard output. Runs may overlap; each has its own child and reader threads, and the only
// shared state is the runtime slot and the set of running engine processes of the Studio.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace studio_core {
class Studio;
}

namespace studio_core::engine {

inline constexpr std::string_view NOT_CONFIGURED =
    "الفاحص غير مهيأ. / Engine runtime is not configured.";
inline constexpr std::string_view RESOURCES_MISSING =
    "موارد المحرك غير موجودة؛ أعد بناء التطبيق. / Engine resources are missing; rebuild the app.";
inline constexpr std::string_view UNABLE_TO_START =
    "تعذّر تشغيل المحرك المحلي. / Unable to start the local engine.";
inline constexpr std::string_view DIAGNOSTICS_UNAVAILABLE = "Engine diagnostics unavailable";
inline constexpr std::string_view INPUT_UNAVAILABLE = "Engine input unavailable";
inline constexpr std::string_view OUTPUT_UNAVAILABLE = "Engine output unavailable";
inline constexpr std::string_view TIMED_OUT = "انتهت مهلة الفحص. / Local engine timed out.";
inline constexpr std::string_view OUTPUT_FAILED = "Engine output failed";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Engine response too large";
// Followed by a code and "]".
inline constexpr std::string_view UNEXPECTED_RESPONSE = "Unexpected local engine response [";
inline constexpr std::string_view ENGINE_FAILED = "Local engine failed";
inline constexpr std::string_view EXITED_UNSUCCESSFULLY =
    "Local engine exited unsuccessfully after returning a result";
inline constexpr std::string_view VISUAL_REVIEW_READ_ONLY = "Visual review must remain read-only";
inline constexpr std::string_view ANSWER_NOT_DISCOVERY =
    "Answer mode cannot replace structured design discovery";

// Engine error codes that reach the caller in brackets after the engine's message.
inline constexpr std::array<std::string_view, 6> PASSED_ON_CODES = {
    "INVALID_REQUEST",    "INPUT_TOO_LARGE",    "THEME_FILE_LIMIT",
    "THEME_BYTE_LIMIT",   "INVALID_THEME_ROOT", "THEME_CHANGED_DURING_READ"};

// The whole run, from the first byte of the request to the engine's exit.
inline constexpr std::chrono::seconds DEADLINE{30};
inline constexpr std::chrono::milliseconds POLL_INTERVAL{20};
inline constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_DIAGNOSTICS_BYTES = 16 * 1024;

// The request object for a run, built from the command, the optional project record and the
// command's input; the first refusal of a consulted subsystem is returned.
[[nodiscard]] Result<Json> request(Studio& studio, std::string_view command, const Json* project,
                                   const Json& input);

// Studio::engine with another deadline (the product always uses DEADLINE).
[[nodiscard]] Result<Json> run(Studio& studio, std::string_view command, const Json* project,
                               const Json& input, std::chrono::milliseconds deadline);

// The class of a failure named on the engine's standard error, if any: "MODULE", "ACCESS",
// "FILE" or "ARGUMENT".
std::optional<std::string_view> classify_diagnostics(std::string_view text);

}  // namespace studio_core::engine
