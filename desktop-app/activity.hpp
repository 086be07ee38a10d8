// The application's update host: busy while exclusive work runs, while any command is inside
// the activity barrier, or while the core reports release-blocking work; installs only under
// the barrier's exclusive side. Safe to call from any thread.
#pragma once

#include "desktop-app/activity_barrier.hpp"
#include "desktop-app/app_updates.hpp"
#include "studio-core/studio.hpp"

#include <memory>
#include <string_view>

namespace kiv_studio::activity {

inline constexpr std::string_view UPDATE_SIGNIN_OPEN = "UPDATE_SIGNIN_OPEN";
inline constexpr std::string_view SIGNIN_WINDOW = "kiv-signin";

enum class Visibility { absent, hidden, visible, unknown };

// The windows of the application, as the update host needs to see them.
class Windows {
public:
    virtual ~Windows() = default;
    virtual Visibility visibility(std::string_view label) = 0;
};

class NativeUpdateHost final : public app_updates::UpdateHost {
public:
    NativeUpdateHost(std::shared_ptr<activity_barrier::ActivityBarrier> barrier,
                     studio_core::Studio studio, std::shared_ptr<Windows> windows);

    bool is_busy() override;
    [[nodiscard]] studio_core::Result<void> install_if_idle(
        const std::function<studio_core::Result<void>()>& install) override;

private:
    std::shared_ptr<activity_barrier::ActivityBarrier> barrier_;
    studio_core::Studio studio_;
    std::shared_ptr<Windows> windows_;
};

}  // namespace kiv_studio::activity
