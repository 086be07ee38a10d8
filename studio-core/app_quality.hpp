// Failure mapping of interface commands: which failed commands become quality events.
#pragma once

#include "studio-core/quality_reports.hpp"

#include <optional>
#include <string_view>

namespace studio_core::app_quality {

// The event to report for a failed command, or nothing when the failure is not reported.
std::optional<quality_reports::EventInput> command_failure(std::string_view name,
                                                           std::optional<std::string_view> error);

}  // namespace studio_core::app_quality
