// Quality reporter: the one sender of privacy-scrubbed failure and crash reports.
// `QualityReports` is a cheap handle over shared state; safe to use from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace studio_core::quality_reports {

// A structured failure event: closed lists and short tokens only, never free text.
struct EventInput {
    std::string component;
    std::string operation;
    std::string code;
    std::string outcome;
    std::optional<std::string> provider;
    std::optional<std::string> app_code;
    std::optional<std::string> step;
    std::optional<std::string> command;
    std::vector<std::string> fields;
};

class QualityReports {
public:
    static QualityReports disabled();

    bool record(EventInput input);
    void pause();
    void resume();
    bool paused() const;
    // Waits at most `limit` for queued reports to leave.
    void flush(std::chrono::milliseconds limit);
    Json stats() const;

private:
    struct State;
    explicit QualityReports(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace studio_core::quality_reports
