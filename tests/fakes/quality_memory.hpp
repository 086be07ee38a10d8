// A quality reporter whose reports stay in memory and whose repeat window runs on a clock the
// test moves by hand, and the failure event the tests record.
#pragma once

#include "studio-core/quality_reports.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quality_test {

inline constexpr const char* MEMORY_DSN = "https://0123456789abcdef@ingest.invalid/42";

struct MemoryReporter {
    explicit MemoryReporter(studio_core::quality_reports::BuildInfo build =
                                studio_core::quality_reports::this_build())
        : reports(studio_core::quality_reports::QualityReports::start_with(
              MEMORY_DSN, std::move(build), transport, [now = now] { return *now; })) {}

    void advance(std::chrono::seconds by) { *now += by; }
    std::uint64_t sent_count() const { return reports.stats()["sent"].get<std::uint64_t>(); }
    std::vector<studio_core::Json> events() const { return transport->events(); }

    std::shared_ptr<studio_core::sentry::MemoryTransport> transport =
        std::make_shared<studio_core::sentry::MemoryTransport>();
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    studio_core::quality_reports::QualityReports reports;
};

// A failed save with the step given.
inline studio_core::quality_reports::EventInput save_failure(std::string step) {
    studio_core::quality_reports::EventInput event;
    event.component = studio_core::quality_reports::Component::native;
    event.operation = studio_core::quality_reports::Operation::save_project;
    event.code = studio_core::quality_reports::Code::local_io_failure;
    return std::move(event).with_step(step);
}

}  // namespace quality_test
