#include "studio-core/app_quality.hpp"

namespace studio_core::app_quality {

std::optional<quality_reports::EventInput> command_failure(std::string_view,
                                                           std::optional<std::string_view>) {
    return std::nullopt;
}

}  // namespace studio_core::app_quality
