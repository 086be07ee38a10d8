#include "studio-core/quality_reports.hpp"

#include <atomic>

namespace studio_core::quality_reports {

struct QualityReports::State {
    std::atomic<bool> paused{false};
    std::atomic<unsigned long long> sent{0};
};

QualityReports::QualityReports(std::shared_ptr<State> state) : state_(std::move(state)) {}

QualityReports QualityReports::disabled() { return QualityReports(std::make_shared<State>()); }

bool QualityReports::record(EventInput) { return !state_->paused.load(); }
void QualityReports::pause() { state_->paused.store(true); }
void QualityReports::resume() { state_->paused.store(false); }
bool QualityReports::paused() const { return state_->paused.load(); }
void QualityReports::flush(std::chrono::milliseconds) {}
Json QualityReports::stats() const {
    Json stats = Json::object();
    stats["configured"] = false;
    stats["paused"] = state_->paused.load();
    return stats;
}

}  // namespace studio_core::quality_reports
