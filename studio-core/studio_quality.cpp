// The core object's side of quality reports: attaching the reporter, the lifecycle file and
// the reporting entry points used by every subsystem.
#include "studio-core/app_quality.hpp"
#include "studio-core/studio.hpp"

namespace studio_core {

void Studio::attach_quality_reports(quality_reports::QualityReports reports) {
    reports.resume();
    *inner_->quality.lock() = std::move(reports);
    inner_->quality_stopped.store(false);
    inner_->lifecycle_armed.store(true);
}

void Studio::install_crash_marker() {}

void Studio::report_quality(quality_reports::EventInput event) {
    if (inner_->quality_stopped.load()) return;
    std::optional<quality_reports::QualityReports> reporter = *inner_->quality.lock();
    if (reporter) reporter->record(std::move(event));
}

void Studio::observe_command_failure(std::string_view name) {
    if (auto event = app_quality::command_failure(name, std::nullopt)) report_quality(*event);
}

Result<Json> Studio::report_frontend_quality(const Json&) { return Json(nullptr); }

Result<Json> Studio::quality_status() {
    std::optional<quality_reports::QualityReports> reporter = *inner_->quality.lock();
    if (!reporter) return quality_reports::QualityReports::disabled().stats();
    return reporter->stats();
}

}  // namespace studio_core
