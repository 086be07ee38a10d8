/*
 * Keeps the process-wide set of offer keys behind one lock, and finds a project's offers by the
 * part of the key before the line feed.
 */
#include "studio-core/store_offer.hpp"

namespace studio_core::store_offer {

namespace {
Guarded<std::set<std::string>>& offers() {
    static Guarded<std::set<std::string>> set;
    return set;
}
}  // namespace

std::string offer_key(std::string_view project_id, std::string_view offer_id) {
    std::string key(project_id);
    key.push_back('\n');
    key.append(offer_id);
    return key;
}

Guarded<std::set<std::string>>::Locked active() { return offers().lock(); }

bool applying(std::string_view project_id) {
    auto set = offers().lock();
    for (const std::string& key : *set) {
        // Comparing the whole part before the line feed keeps project "p1" from matching a key of
        // "p10".
        std::size_t feed = key.find('\n');
        if (feed != std::string::npos && std::string_view(key).substr(0, feed) == project_id) {
            return true;
        }
    }
    return false;
}

}  // namespace studio_core::store_offer
