// Privacy scrubbing: the last step before a crash-report event is queued. It removes whatever
// could identify the merchant, their machine, their store or their files, and rewrites all
// remaining free text by fixed rules, so that an event leaves with only the structured failure
// description, the shape of its stack traces, bare file names and the build identity.
// Events are JSON objects in the crash-report protocol's event layout. Every routine is total
// (no input makes it fail) and safe to run on several threads at once.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/quality_build.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

inline constexpr std::string_view SECRET_MARK = "[secret]";
inline constexpr std::string_view REDACTED_MARK = "[redacted]";
inline constexpr std::string_view URL_MARK = "[url]";
inline constexpr std::string_view EMAIL_MARK = "[email]";
inline constexpr std::string_view PATH_MARK = "[path]";
inline constexpr std::string_view TEXT_MARK = "[text]";
inline constexpr std::string_view FILE_MARK = "[file]";
inline constexpr std::string_view ID_MARK = "[id]";
inline constexpr std::string_view TOKEN_MARK = "[token]";
inline constexpr std::string_view HOST_MARK = "[host]";
inline constexpr std::string_view NUMBER_MARK = "[n]";

inline constexpr std::size_t MESSAGE_LIMIT = 4096;
inline constexpr std::size_t MESSAGE_RESULT_LIMIT = 1024;
inline constexpr std::size_t LOCATION_LIMIT = 512;
inline constexpr std::size_t EXCEPTION_TYPE_LIMIT = 128;
inline constexpr std::size_t FILE_NAME_LIMIT = 128;
inline constexpr std::size_t QUALITY_KEY_LIMIT = 32;
inline constexpr std::size_t QUALITY_LIST_LIMIT = 8;

inline constexpr std::string_view PLATFORM_TAG = "linux";

// The whole event, scrubbed; the build identity becomes its release, dist and environment.
Json scrub_event(Json event, const BuildInfo& build);

// Messages and exception values.
std::string scrub_message(std::string_view text);
// Names, module names and other short location texts.
std::string scrub_location(std::string_view text);
// One stack trace, rewritten in place.
void scrub_frames(Json& stacktrace);
// The bare name of a file, "[file]" when the name itself could identify someone, or nothing.
std::optional<std::string> file_name_only(std::string_view path);
// At most `limit` characters, control characters turned into spaces, invalid UTF-8 replaced.
std::string bounded(std::string_view text, std::size_t limit);

namespace detail {
// Only the first LOCATION_LIMIT characters of a message's text after its credential rules are
// read on, so `scrub_message` runs those rules over a beginning of its text first: about
// `beginning` characters (all of them from MESSAGE_LIMIT on), and the whole message when the
// beginning could not decide. Any value gives the same result; tests compare them.
inline constexpr std::size_t MESSAGE_BEGINNING = LOCATION_LIMIT + LOCATION_LIMIT / 2;
std::string scrub_message(std::string_view text, std::size_t beginning);
}  // namespace detail

}  // namespace studio_core::quality_reports
