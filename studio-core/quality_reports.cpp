/*
 * Turns structured failures and panics into crash-report events and hands them to one client. A
 * recorded event is checked, built by event_of and passed to capture, which drops it while paused,
 * suppresses repeats and then gives it to the client, whose before-send hook scrubs it. Panics
 * take a shorter path, from the panic hook straight to the bound client. Copies of a reporter
 * share one State, so a pause or a remembered key in one copy holds for the others.
 */
#include "studio-core/quality_reports.hpp"

#include "studio-core/guarded.hpp"
#include "studio-core/quality_panic.hpp"
#include "studio-core/quality_scrub.hpp"
#include "studio-core/conversations_text.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <utility>

namespace studio_core::quality_reports {

// The client, the configured flag and the clock are plain members because only the factories write
// them, before the handle is returned. What changes afterwards is atomic or behind the guard.
struct QualityReports::State {
    using Stamp = std::chrono::steady_clock::time_point;
    // Keys of reports sent in the last five minutes, oldest first.
    Guarded<std::deque<std::pair<std::string, Stamp>>> recent_keys;
    std::atomic<std::uint64_t> sent_count{0};
    std::shared_ptr<sentry::Client> client;
    std::atomic<bool> paused{false};
    bool configured = false;
    Clock clock;
};

namespace {

Json panic_event(const PanicInfo& info) {
    Json exception = Json::object();
    exception["type"] = info.type.empty() ? std::string("panic") : info.type;
    if (!info.message.empty()) exception["value"] = info.message;
    // A panic that ends the process is marked unhandled; one caught at a thread's top, after which
    // the thread may go on, is marked handled.
    exception["mechanism"] = Json{{"type", "panic"}, {"handled", !info.terminating}};
    exception["stacktrace"] = sentry::capture_stacktrace(2);
    Json event = Json::object();
    event["level"] = "fatal";
    event["exception"] = Json{{"values", Json::array({std::move(exception)})}};
    return event;
}

// The crash capture of the client: every panic becomes a fatal event, scrubbed by the
// client's before-send hook like any other event. Installed once; it always reports through
// the client bound at the time of the panic.
void install_panic_capture() {
    static std::once_flag once;
    std::call_once(once, [] {
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous](const PanicInfo& info) {
            // This bypasses QualityReports::capture, so panics are neither held back by a pause,
            // nor suppressed as repeats, nor counted in the sent figure.
            if (auto client = sentry::current_client()) client->capture_event(panic_event(info));
            if (previous) previous(info);
        });
        install_terminate_handler();
    });
}

// An absent value and an empty one stay apart: JSON null against "".
std::string key_part(const Json* value) {
    // The JSON quotes stay in the key, so a message reading null gives "null" with quotes and
    // cannot equal an absent one. A value of another type counts as absent.
    return value && value->is_string() ? dump_compact(*value) : std::string("null");
}

// Level, fingerprint and contexts are left out, so events that differ only there count as repeats
// of each other.
std::string repeat_key(const Json& event) {
    const Json* tags = member(event, "tags");
    const Json* exceptions = member(event, "exception");
    const Json* values = exceptions ? member(*exceptions, "values") : nullptr;
    return key_part(tags ? member(*tags, "component") : nullptr) + "|" +
           key_part(tags ? member(*tags, "operation") : nullptr) + "|" +
           key_part(member(event, "message")) + "|" +
           (values ? dump_compact(*values) : std::string("[]"));
}

}  // namespace

QualityReports::QualityReports(std::shared_ptr<State> state) : state_(std::move(state)) {}

QualityReports QualityReports::disabled() {
    auto state = std::make_shared<State>();
    state->clock = [] { return std::chrono::steady_clock::now(); };
    return QualityReports(std::move(state));
}

QualityReports QualityReports::start(std::optional<std::string_view> dsn, BuildInfo build) {
    std::optional<sentry::Dsn> parsed;
    if (dsn) parsed = sentry::Dsn::parse(conversations::text::trim(*dsn));
    if (!parsed) return disabled();
    auto transport = sentry::http_transport(*parsed, build.version);
    return start_with(dsn, std::move(build), std::move(transport));
}

QualityReports QualityReports::start_with(std::optional<std::string_view> dsn, BuildInfo build,
                                          std::shared_ptr<sentry::Transport> transport,
                                          Clock clock) {
    std::optional<sentry::Dsn> parsed;
    if (dsn) parsed = sentry::Dsn::parse(conversations::text::trim(*dsn));
    if (!parsed) return disabled();

    sentry::Options options;
    options.dsn = std::move(parsed);
    options.release = build.version;
    options.environment = std::string(label(build.channel));
    // The build is moved into the hook, so release and environment must be read from it before
    // this line.
    options.before_send = [build = std::move(build)](Json event) {
        return scrub_event(std::move(event), build);
    };
    options.in_app_include = {std::string(CORE_MODULE_PREFIX), std::string(APP_MODULE_PREFIX)};
    options.shutdown_timeout = FLUSH_LIMIT;
    options.transport = std::move(transport);
    auto client = std::make_shared<sentry::Client>(std::move(options));
    // Binding comes before the panic capture, which looks the client up at each panic. A copy is
    // passed because the state takes this pointer below.
    sentry::bind_client(client);
    install_panic_capture();

    auto state = std::make_shared<State>();
    state->client = std::move(client);
    state->configured = true;
    state->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    return QualityReports(std::move(state));
}

Json event_of(const EventInput& input) {
    std::string message(label(input.code));
    // With app code A1, no step, command save and fields x and y, the message is the code's label
    // followed by " A1 save: x, y".
    for (const auto* part : {&input.app_code, &input.step, &input.command}) {
        if (*part) message += " " + **part;
    }
    if (input.fields) {
        message += ": ";
        for (std::size_t i = 0; i < input.fields->size(); ++i) {
            if (i > 0) message += ", ";
            message += (*input.fields)[i];
        }
    }

    // The map puts the context's members in key order whatever order to_json wrote them in.
    // Component and operation are left out because they travel as tags.
    std::map<std::string, Json> sorted;
    Json written = to_json(input);
    for (auto& [key, value] : written.items()) {
        if (key != "component" && key != "operation") sorted[key] = value;
    }
    Json quality = Json::object();
    for (auto& [key, value] : sorted) quality[key] = std::move(value);

    Json event = Json::object();
    event["level"] = input.outcome == Outcome::recovered ? "warning" : "error";
    event["message"] = std::move(message);
    // Absent parts become "-" so that each part keeps its position. Step and fields are not
    // included, so events differing only in those share a fingerprint.
    event["fingerprint"] = Json::array({label(input.component), label(input.operation),
                                        label(input.code), input.app_code.value_or("-"),
                                        input.command.value_or("-")});
    event["tags"] = Json{{"component", label(input.component)},
                         {"operation", label(input.operation)}};
    event["contexts"] = Json{{"quality", std::move(quality)}};
    return event;
}

bool QualityReports::record(EventInput input) {
    if (!input.valid()) return false;
    return capture(event_of(input));
}

// False means the event was dropped, by a pause or for want of an enabled client; dropped events
// are not queued and leave no key behind.
bool QualityReports::capture(Json event) {
    if (state_->paused.load()) return false;
    if (!state_->client || !state_->client->enabled()) return false;
    std::string key = repeat_key(event);
    {
        auto recent = state_->recent_keys.lock();
        // The time is read under the lock, so entries are appended in time order and the front is
        // the oldest.
        auto now = state_->clock();
        // The age is cut to whole seconds: at 299.9 s it counts as 299 and the key stays, at 300 s
        // it goes.
        std::erase_if(*recent, [now](const auto& entry) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
                   REPEAT_WINDOW;
        });
        for (const auto& [seen, stamp] : *recent) {
            // The stamp is not renewed, so a report that keeps repeating is sent again once the
            // window since its last sending has passed.
            if (seen == key) return true;
        }
        // The key is stored before the event is sent, so a second thread with the same event
        // already finds it. A 257th key pushes out the oldest, whose report may then be sent again
        // early.
        recent->emplace_back(std::move(key), now);
        while (recent->size() > REPEAT_KEYS) recent->pop_front();
    }
    // The lock is released by now, so other threads need not wait for the client's work.
    state_->client->capture_event(std::move(event));
    state_->sent_count.fetch_add(1);
    return true;
}

Json QualityReports::stats() const {
    Json stats = Json::object();
    stats["automatic"] = true;
    stats["usageAnalytics"] = false;
    stats["configured"] = state_->configured;
    stats["service"] = SERVICE_NAME;
    // Counts events handed to the client, not confirmed deliveries; suppressed repeats are not
    // included.
    stats["sent"] = state_->sent_count.load();
    return stats;
}

void QualityReports::resume() {
    // With the keys gone, a report sent just before is sent again if it recurs, even within the
    // window.
    state_->recent_keys.lock()->clear();
    state_->paused.store(false);
}

// Affects later calls only: a capture already past its pause check still sends. The remembered
// keys stay until resume.
void QualityReports::pause() { state_->paused.store(true); }
bool QualityReports::paused() const { return state_->paused.load(); }

void QualityReports::flush(std::chrono::milliseconds limit) {
    // A disabled reporter has no client and returns at once.
    if (state_->client) state_->client->flush(limit);
}

}  // namespace studio_core::quality_reports
