// Bundle offers being sent to the store by this process: one process-wide set of offer keys
// (the project id, a line feed, the offer id). Conversation switching and local deletion ask
// whether a project has one in flight. Safe to call from any thread.
#pragma once

#include "studio-core/guarded.hpp"

#include <set>
#include <string>
#include <string_view>

namespace studio_core::store_offer {

// The offer key of one card.
std::string offer_key(std::string_view project_id, std::string_view offer_id);

// The set of offers being applied, locked for as long as the caller keeps the handle.
Guarded<std::set<std::string>>::Locked active();

// True when some offer of the project is being applied.
bool applying(std::string_view project_id);

}  // namespace studio_core::store_offer
