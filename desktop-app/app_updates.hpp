// The update service's view of the application: whether it is busy, and installing only when
// it is idle.
#pragma once

#include "studio-core/result.hpp"

#include <functional>

namespace kiv_studio::app_updates {

class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    virtual bool is_busy() = 0;
    [[nodiscard]] virtual studio_core::Result<void> install_if_idle(
        const std::function<studio_core::Result<void>()>& install) = 0;
};

}  // namespace kiv_studio::app_updates
