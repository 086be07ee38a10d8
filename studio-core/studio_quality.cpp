// The core object's side of quality reports: attaching the reporter, the lifecycle file and
// the reporting entry points used by every subsystem. The reporter slot is held only to
// replace, clone or pause the reporter; recording runs without any lock of the core object.
#include "studio-core/app_quality.hpp"
#include "studio-core/files.hpp"
#include "studio-core/quality_panic.hpp"
#include "studio-core/studio.hpp"

#include <csignal>
#include <mutex>

namespace studio_core {

namespace {

using quality_reports::QualityReports;

fs::path marker_path(const Inner& inner) { return inner.root / app_quality::LIFECYCLE_FILE; }

// The extra pair becomes one more member beside `running`: {"activity", "x"} gives {"running":
// true, "activity": "x"}.
Json running_marker(std::optional<std::pair<std::string_view, std::string_view>> extra) {
    Json marker = Json::object();
    marker["running"] = true;
    if (extra) marker[std::string(extra->first)] = extra->second;
    return marker;
}

void write_marker(const Inner& inner, const Json& marker) {
    (void)files::json_write(marker_path(inner), marker);  // a full disk never stops the caller
}

// A folder that does not exist is no error for `remove_all`; real failures land in the error code
// instead of being thrown, and are dropped.
void remove_reports_folder(const Inner& inner) {
    std::error_code ignored;
    fs::remove_all(inner.root / app_quality::REPORTS_FOLDER, ignored);
}

// Copies the slot's content while the temporary lock lasts, that is until the return expression
// ends, so callers work on a copy without holding the slot.
std::optional<QualityReports> attached(Inner& inner) { return *inner.quality.lock(); }

// The marker slug a fatal signal leaves: no source location survives a signal.
constexpr std::pair<int, std::string_view> SIGNAL_SLUGS[] = {
    {SIGSEGV, "signal-segv"}, {SIGBUS, "signal-bus"},   {SIGILL, "signal-ill"},
    {SIGFPE, "signal-fpe"},   {SIGABRT, "signal-abrt"},
};

}  // namespace

// Installs the reporter and, on the first call for this core object, turns the marker left by the
// last run into a report. That marker must be read before the new one overwrites it. Later calls
// only replace the reporter and let reporting go on, since by then the file describes the present
// run.
void Studio::attach_quality_reports(QualityReports reports) {
    remove_reports_folder(*inner_);
    *inner_->quality.lock() = reports;
    reports.resume();
    // Undoes the stop set by `erase_quality`, so reports are accepted again from here on.
    inner_->quality_stopped.store(false);
    // `exchange` hands back the old value, so of several callers exactly one sees false and goes
    // on to read the marker.
    if (inner_->lifecycle_armed.exchange(true)) return;

    Result<Json> marker = files::json_read(marker_path(*inner_), Json::object());
    // A marker that cannot be read yields no report, but the new one is still written below.
    if (marker) {
        if (auto event = app_quality::unclean_exit(*marker)) reports.record(std::move(*event));
    }
    write_marker(*inner_, running_marker(std::nullopt));
}

void Studio::install_crash_marker() {
    // The flag belongs to the process, not to the object: the first Studio to get here decides the
    // marker path, and later calls do nothing.
    static std::once_flag once;
    std::call_once(once, [this] {
        fs::path path = marker_path(*inner_);
        quality_reports::PanicHook previous = quality_reports::take_panic_hook();
        // The hook captures copies of the path and of the previous hook, not `this`, so it does
        // not depend on the Studio object still existing.
        quality_reports::set_panic_hook([path, previous](const quality_reports::PanicInfo& info) {
            std::optional<std::string> slug =
                info.file ? app_quality::panic_module(*info.file)
                          : std::optional<std::string>(app_quality::TERMINATE_SLUG);
            // Without a slug the lifecycle file keeps its present content; the previous hook runs
            // in either case.
            if (slug) {
                Json marker = Json::object();
                marker["running"] = true;
                marker["panic"] = *slug;
                (void)files::json_write(path, marker);
            }
            if (previous) previous(info);
        });
        quality_reports::install_terminate_handler();

        // The marker texts are rendered now because a signal handler must not allocate memory,
        // which building JSON would need.
        std::vector<quality_reports::SignalMarker> markers;
        for (const auto& [signal, slug] : SIGNAL_SLUGS) {
            Json marker = Json::object();
            marker["running"] = true;
            marker["panic"] = slug;
            markers.push_back({signal, dump_pretty(marker)});
        }
        quality_reports::install_signal_marker(path.string(), std::move(markers));
    });
}

// Rewrites the whole marker, so passing nothing removes an earlier activity. While reporting is
// stopped it must not write, or it would turn the `running: false` left by `erase_quality` back
// into true.
void Studio::mark_activity(std::optional<std::string_view> activity) {
    if (!inner_->lifecycle_armed.load() || inner_->quality_stopped.load()) return;
    std::optional<std::pair<std::string_view, std::string_view>> extra;
    if (activity) extra.emplace("activity", *activity);
    write_marker(*inner_, running_marker(extra));
}

// Stops reporting and deletes what was collected. The flag goes up first so that new reports are
// refused during the rest, and the flush comes before the folder is removed so that queued work
// gets its chance to end. Errors of the removal and of the marker write are dropped, so the result
// is ok even then.
Result<void> Studio::erase_quality() {
    inner_->quality_stopped.store(true);
    {
        // The flush runs with the slot held, so no attach can slip in before it has ended.
        auto slot = inner_->quality.lock();
        if (*slot) {
            (*slot)->pause();
            (*slot)->flush(quality_reports::FLUSH_LIMIT);
        }
    }
    // Otherwise a failure seen before the erase would still count as a repeat once reporting
    // resumes.
    inner_->recent_failures.lock()->clear();
    remove_reports_folder(*inner_);
    Json stopped = Json::object();
    stopped["running"] = false;
    write_marker(*inner_, stopped);
    return ok();
}

bool Studio::report_quality(quality_reports::EventInput event) {
    if (inner_->quality_stopped.load()) return false;
    std::optional<QualityReports> reporter = attached(*inner_);
    if (!reporter) return false;
    return reporter->record(std::move(event));
}

// Records a failure once for as long as its key stays in the recent list. The key is entered
// before recording, so a second thread with the same key is turned away while the first is still
// at work.
bool Studio::report_terminal_quality(std::string key, quality_reports::EventInput event) {
    if (inner_->quality_stopped.load()) return false;
    if (!app_quality::terminal_key(key)) return false;
    std::optional<QualityReports> reporter = attached(*inner_);
    if (!reporter) return false;
    {
        auto recent = inner_->recent_failures.lock();
        if (std::find(recent->begin(), recent->end(), key) != recent->end()) return false;
        // The oldest key leaves first when the list grows past MAX_TERMINAL_KEYS; a failure whose
        // key has dropped out can be reported again.
        recent->push_back(key);
        while (recent->size() > app_quality::MAX_TERMINAL_KEYS) recent->pop_front();
    }
    // The flag is read a second time because `erase_quality` may have started since the check at
    // the top.
    bool recorded = !inner_->quality_stopped.load() && reporter->record(std::move(event));
    if (!recorded) {
        // Forget the key, so that a later report of the same failure is tried again.
        auto recent = inner_->recent_failures.lock();
        std::erase(*recent, key);
    }
    return recorded;
}

void Studio::observe_command_failure(std::string_view name) {
    if (auto event = app_quality::command_failure(name, std::nullopt)) {
        report_quality(std::move(*event));
    }
}

Result<Json> Studio::report_frontend_quality(const Json& input) {
    // A disabled reporter stands in when none is attached, so the code below needs no separate
    // case.
    QualityReports reporter = attached(*inner_).value_or(QualityReports::disabled());
    bool queued = false;
    // While reporting is stopped the input is not looked at, and the answer is `queued: false`.
    if (!inner_->quality_stopped.load()) queued = TRY(reporter.record_frontend(input));
    Json answer = Json::object();
    answer["queued"] = queued;
    return answer;
}

Result<Json> Studio::quality_status() {
    return attached(*inner_).value_or(QualityReports::disabled()).stats();
}

}  // namespace studio_core
