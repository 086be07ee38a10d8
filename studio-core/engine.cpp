#include "studio-core/studio.hpp"

namespace studio_core {

Result<Json> Studio::engine(std::string_view, const Json*, const Json&) {
    return fail("الفاحص غير مهيأ. / Engine runtime is not configured.");
}

}  // namespace studio_core
