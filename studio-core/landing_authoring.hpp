// Landing-page operations in progress, one process-wide registry. While a landing operation
// runs for a project, edits, approvals and restores of that project are refused; a start guard
// holds the registry lock so that no landing operation starts while a guarded command runs.
#pragma once

#include "studio-core/result.hpp"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace studio_core::landing_authoring {

inline constexpr std::string_view PREVIEW_BEING_PREPARED =
    "نجهّز معاينة هذه الصفحة الآن. أعد إرسال طلبك بعد لحظات. / This page preview is being prepared now. Send your request again in a moment.";

struct Operations {
    std::mutex mutex;              // guards `projects`
    std::set<std::string> projects;  // ids of projects with a landing operation running
};
Operations& operations();

using StartGuard = std::unique_lock<std::mutex>;

// Refuses while a landing operation runs for the project; otherwise the held registry lock.
[[nodiscard]] Result<StartGuard> start_guard(std::string_view project_id);

}  // namespace studio_core::landing_authoring
