/*
 * Reads a project's work mode and, for overlay and campaign projects, compares the theme on disk
 * with hashes captured earlier. fixed_mode narrows mode to the two restricted kinds, unchanged
 * uses it to decide whether a comparison is needed, and context runs unchanged before it reads the
 * data it reports. Refusals travel back as error results through TRY, so a caller of context sees
 * the same texts as a caller of unchanged.
 */
#include "studio-core/customization.hpp"

#include "studio-core/files.hpp"
#include "studio-core/projects.hpp"

namespace studio_core::customization {

namespace {

// The type is tested before the value, so a floating-point 1.0 or a boolean true does not count.
bool integer_one(const Json* value) {
    return value && value->is_number_integer() && *value == 1;
}

Error refuse(std::string_view text) { return fail(std::string(text)); }

// A campaign project's landing version must be absent, null or the integer 1.
Result<void> landing_version(const Json& project) {
    if (mode(project) != "campaign") return ok();
    const Json* version = member(project, "landingAuthoringVersion");
    if (!version || version->is_null() || integer_one(version)) return ok();
    return refuse(UNSUPPORTED_LANDING_VERSION);
}

// An absent object and an absent field both read as null, so callers can compare or copy the
// result without testing pointers.
Json field_or_null(const Json* object, std::string_view name) {
    const Json* value = object ? member(*object, name) : nullptr;
    return value ? *value : Json(nullptr);
}

}  // namespace

std::optional<std::string> mode(const Json& project) {
    const Json* value = member(project, "workMode");
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text == "orvela" || text == "campaign" || text == "current") return text;
    return std::nullopt;
}

// An "orvela" record without the overlay flag yields nothing and is treated like a project with no
// fixed source.
std::optional<std::string> fixed_mode(const Json& project) {
    std::optional<std::string> work = mode(project);
    if (work == "orvela" && flag_set(project, "orvelaOverlay")) return work;
    if (work == "campaign") return work;
    return std::nullopt;
}

bool landing_authoring(const Json& project) {
    return mode(project) == "campaign" && integer_one(member(project, "landingAuthoringVersion"));
}

Result<void> unchanged(const fs::path& root, const Json& project) {
    // Must come before the landing_authoring test: for a campaign project with version 2 that test
    // is false, and the project would go on to the hash comparison instead of getting the version
    // error.
    TRY(landing_version(project));
    // The landing kernel checks of landing-authoring projects are not part of this build.
    if (landing_authoring(project)) return refuse(projects::NOT_AVAILABLE);
    if (!fixed_mode(project)) return ok();

    fs::path studio = root / ".kiv-studio";
    Json baseline = TRY(files::json_read(studio / "customization-baseline.json", Json(nullptr)));
    if (const Json* source = member(baseline, "source"); source && source->is_object()) {
        Json remote = TRY(files::json_read(studio / "customization-remote.json", Json(nullptr)));
        const Json* target = member(remote, "target");
        // The ids are compared as JSON values, so 12 and "12" differ, while an id missing on both
        // sides is null twice and counts as equal.
        for (std::string_view key : {"store_theme_id", "theme_id", "version_id", "profile_id"}) {
            if (field_or_null(source, key) != field_or_null(target, key)) return refuse(SOURCE_CHANGED);
        }
    }
    const Json* immutable = member(baseline, "immutable");
    if (!immutable || !immutable->is_object()) return refuse(NOT_PREPARED);
    fs::path theme = root / "theme";
    for (auto& [rel, expected] : immutable->items()) {
        fs::path path = TRY(files::resolve(theme, rel));
        Result<std::string> bytes = files::read(path);
        if (!bytes) {
            // A string entry is the hash of a file that has to be readable; any other value is met
            // only by a failed read, so a file that appears at such a path is refused below.
            if (expected.is_string()) return refuse(TEMPLATE_CHANGED);
            continue;
        }
        if (!expected.is_string() || files::hash(*bytes) != expected.get_ref<const std::string&>()) {
            return refuse(TEMPLATE_CHANGED);
        }
    }
    return ok();
}

Result<std::optional<Json>> context(const fs::path& root, const Json& project) {
    std::optional<std::string> fixed = fixed_mode(project);
    if (!fixed) return std::optional<Json>();
    TRY(unchanged(root, project));

    fs::path studio = root / ".kiv-studio";
    Json baseline = TRY(files::json_read(studio / "customization-baseline.json", Json(nullptr)));
    Json media = TRY(files::json_read(studio / "customization-media.json", Json::array()));
    Json catalog = TRY(files::json_read(studio / "customization-catalog.json", Json::object()));

    Json products = Json::array();
    if (const Json* list = member(catalog, "products"); list && list->is_array()) {
        for (const Json& product : *list) {
            // Keeps the first 80 products in catalog order; a list of 100 loses its last 20
            // without an error.
            if (products.size() == MAX_CONTEXT_PRODUCTS) break;
            products.push_back(product);
        }
    }
    Json answer = Json::object();
    answer["mode"] = *fixed;
    answer["sourceAuthoring"] = nullptr;
    answer["beforeSettings"] = field_or_null(&baseline, "settings");
    answer["allowedImageUrls"] = std::move(media);
    answer["productIds"] = field_or_null(&catalog, "productIds");
    answer["categoryIds"] = field_or_null(&catalog, "categoryIds");
    answer["products"] = std::move(products);
    return std::optional<Json>(std::move(answer));
}

}  // namespace studio_core::customization
