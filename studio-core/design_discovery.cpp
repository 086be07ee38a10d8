/*
 * Turns the design fields of a request into a new, checked object, or refuses at the first rule
 * that is broken. options reads the two flags first, then the mode, which decides what else may be
 * present; a page turn hands its page to joined_pages to check the companion. The order of the
 * checks therefore decides which message a request with several faults gets. Other request fields
 * are neither copied nor refused.
 */
#include "studio-core/design_discovery.hpp"

#include <algorithm>
#include <string>

namespace studio_core::design_discovery {

namespace {

Error refuse(std::string_view text) { return fail(std::string(text)); }

// The one companion each page may carry.
std::optional<std::string_view> companion(std::string_view page) {
    if (page == "home") return "foundation";
    if (page == "product") return "cart";
    if (page == "catalog") return "content";
    return std::nullopt;
}

}  // namespace

bool reference_id(std::string_view id) {
    if (id.empty() || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// A page has at most one companion and repeats are refused, so only a one-element array can pass.
// For "product", ["cart"] is accepted, while ["cart","cart"] passes the size check and fails on
// its second entry. For "cart", which has no companion, any "designWith" is refused.
Result<std::optional<Json>> joined_pages(const Json& request, std::string_view page) {
    const Json* with = member(request, "designWith");
    if (!with) return std::optional<Json>();
    if (!with->is_array() || with->empty() || with->size() > 2) return refuse(INVALID_JOINED_PAGES);
    std::optional<std::string_view> allowed = companion(page);
    Json list = Json::array();
    for (const Json& entry : *with) {
        if (!entry.is_string() || !allowed || entry.get_ref<const std::string&>() != *allowed ||
            std::find(list.begin(), list.end(), entry) != list.end()) {
            return refuse(INVALID_JOINED_PAGES);
        }
        list.push_back(entry);
    }
    return std::optional<Json>(std::move(list));
}

Result<Json> options(const Json& request) {
    bool repair = false;
    if (const Json* value = member(request, "repairContext")) {
        if (!value->is_boolean()) return refuse(REPAIR_NOT_BOOLEAN);
        repair = value->get<bool>();
    }
    const Json* visual = member(request, "designVisualReview");
    // Only a literal true is accepted here, whereas a false repairContext is allowed and treated
    // like a missing one.
    if (visual && !(visual->is_boolean() && visual->get<bool>())) return refuse(VISUAL_REVIEW_NOT_TRUE);

    const Json* mode = member(request, "designMode");
    const Json* page = member(request, "designPage");
    const Json* with = member(request, "designWith");
    const Json* references = member(request, "designReferenceIds");
    Json result = Json::object();
    if (!mode) {
        // Without a mode the result is either empty or holds just repairContext.
        if (page || with || visual || references) return refuse(MODE_FIRST);
        if (repair) result["repairContext"] = true;
        return result;
    }
    if (!mode->is_string() || (*mode != "discover" && *mode != "page")) return refuse(INVALID_MODE);
    bool discover = *mode == "discover";
    result["designMode"] = *mode;
    if (repair) {
        if (discover) return refuse(DISCOVERY_NOT_REPAIR);
        result["repairContext"] = true;
    }
    if (visual) {
        if (discover || repair) return refuse(VISUAL_REVIEW_ONE_PAGE);
        result["designVisualReview"] = true;
    }
    if (!discover) {
        // The type is tested before get_ref, which throws on a value that is not a string.
        if (!page || !page->is_string() ||
            std::find(PAGES.begin(), PAGES.end(), page->get_ref<const std::string&>()) == PAGES.end()) {
            return refuse(CHOOSE_PAGE);
        }
        result["designPage"] = *page;
        std::optional<Json> joined = TRY(joined_pages(request, page->get_ref<const std::string&>()));
        if (joined) result["designWith"] = std::move(*joined);
    } else if (page || with) {
        return refuse(DISCOVERY_NO_PAGE);
    }
    if (references) {
        // An empty array is valid and is passed on as an empty list.
        if (!references->is_array() || references->size() > 3) return refuse(TOO_MANY_REFERENCES);
        Json ids = Json::array();
        for (const Json& id : *references) {
            if (!id.is_string() || !reference_id(id.get_ref<const std::string&>())) {
                return refuse(INVALID_REFERENCE);
            }
            // The comparison is exact, so "a" and "A" count as two different references.
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) return refuse(DUPLICATE_REFERENCE);
            ids.push_back(id);
        }
        result["designReferenceIds"] = std::move(ids);
    }
    return result;
}

}  // namespace studio_core::design_discovery
