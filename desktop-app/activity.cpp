#include "desktop-app/activity.hpp"

namespace kiv_studio::activity {

NativeUpdateHost::NativeUpdateHost(std::shared_ptr<activity_barrier::ActivityBarrier> barrier,
                                   studio_core::Studio studio, std::shared_ptr<Windows> windows)
    : barrier_(std::move(barrier)), studio_(std::move(studio)), windows_(std::move(windows)) {}

bool NativeUpdateHost::is_busy() {
    if (barrier_->exclusive_set() || barrier_->active() != 0) return true;
    return !studio_.release_work_idle();
}

studio_core::Result<void> NativeUpdateHost::install_if_idle(
    const std::function<studio_core::Result<void>()>& install) {
    return barrier_->exclusive_install([&]() -> studio_core::Result<void> {
        Visibility signin = windows_->visibility(SIGNIN_WINDOW);
        if (signin == Visibility::visible || signin == Visibility::unknown) {
            return studio_core::fail(std::string(UPDATE_SIGNIN_OPEN));
        }
        return studio_.with_release_idle(install);
    });
}

}  // namespace kiv_studio::activity
