// Quality reporter: the one sender of privacy-scrubbed failure and crash reports. It turns
// structured failure events into crash-report events, suppresses repeats of the same report
// for five minutes, counts what it handed over and describes itself for the settings.
// `QualityReports` is a cheap handle over shared state; safe to use from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/quality_build.hpp"
#include "studio-core/quality_event.hpp"
#include "studio-core/result.hpp"
#include "studio-core/sentry_client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

inline constexpr std::string_view QUALITY_EVENT_INVALID = "QUALITY_EVENT_INVALID";
inline constexpr std::string_view SERVICE_NAME = "sentry";
inline constexpr std::chrono::seconds REPEAT_WINDOW{300};
inline constexpr std::size_t REPEAT_KEYS = 256;
inline constexpr std::chrono::milliseconds FLUSH_LIMIT{2000};
// Module prefixes of the core library and of the application: their frames are our own.
inline constexpr std::string_view CORE_MODULE_PREFIX = "studio_core";
inline constexpr std::string_view APP_MODULE_PREFIX = "kiv_studio";

// The monotonic clock of the repeat window; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class QualityReports {
public:
    // A started reporter bound as the process-wide client with crash capture on, or the
    // disabled reporter when the DSN is absent, blank or not a DSN. Never fails.
    static QualityReports start(std::optional<std::string_view> dsn, BuildInfo build);
    // The same with the transport and the clock given (tests, a local ingest).
    static QualityReports start_with(std::optional<std::string_view> dsn, BuildInfo build,
                                     std::shared_ptr<sentry::Transport> transport,
                                     Clock clock = {});
    // Accepts every call and sends nothing.
    static QualityReports disabled();

    // True when the event was handed to the client or suppressed as a repeat.
    bool record(EventInput input);
    bool capture(Json event);
    // An error report or a refused-input report of the web interface: the result of
    // capture/record, or "QUALITY_EVENT_INVALID".
    [[nodiscard]] Result<bool> record_frontend(const Json& report);

    Json stats() const;
    // Forgets the remembered keys and lifts the pause.
    void resume();
    void pause();
    bool paused() const;
    // Waits at most `limit` for queued reports to leave.
    void flush(std::chrono::milliseconds limit);

private:
    struct State;
    explicit QualityReports(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The crash-report event of a structured failure event.
Json event_of(const EventInput& input);

// One exception list of the web interface, checked against its limits. A view of the JSON it
// was read from, which must outlive it.
class UiErrorReport {
public:
    // Reads the JSON form; refuses unknown members at any level and wrong types.
    [[nodiscard]] static Result<UiErrorReport> read(const Json& report);
    // The crash-report event, or nothing when the report breaks a limit.
    std::optional<Json> into_event() &&;

private:
    explicit UiErrorReport(const Json& report) : report_(&report) {}
    const Json* report_;
};

}  // namespace studio_core::quality_reports
