/*
 * Checks the guard that decides whether one proposed edit may go into a project whose work mode
 * fixes its design. A shared fixture builds a temporary project with a theme, a baseline of hashes
 * and two project records, and turns each verdict into a string so that a table of cases can
 * compare them. The table runs while the fixed file is untouched; the project is then damaged in
 * two steps, so the order of those last checks matters. A second test calls the path and structure
 * helpers directly, with no project on disk.
 */
#include "studio-core/customization_guard.hpp"

#include "studio-core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace customization = studio_core::customization;
namespace files = studio_core::files;
using studio_core::Json;
using test_support::TempDir;
using test_support::write_file;

namespace {

struct Project {
    TempDir dir;
    Json overlay = Json{{"workMode", "orvela"}, {"orvelaOverlay", true}};
    Json campaign = Json{{"workMode", "campaign"}};

    // A captured baseline that lists `layout.jinja` as fixed.
    Project() {
        write_file(dir / "theme/layout.jinja", "<html>");
        write_file(dir / "theme/templates/home.json",
                   R"({"components": [{"section_id": "s1", "type": "hero", "settings": {"title": "Hi"}}]})");
        // The hash covers the same `<html>` bytes written above, under a key relative to `theme/`.
        // If the two drifted apart, cases that expect other verdicts would end in
        // TEMPLATE_CHANGED.
        Json baseline = Json{{"version", 1}, {"immutable", Json{{"layout.jinja", files::hash("<html>")}}}, {"source", nullptr}};
        write_file(dir / ".kiv-studio/customization-baseline.json", baseline.dump());
    }
    std::string error(const Json& record, const std::string& rel, const std::string& content, bool remove = false) {
        auto verdict = customization::guard(dir.path(), record, rel, content, remove);
        return verdict.ok() ? "ok" : verdict.error();
    }
};

}  // namespace

TEST(CustomizationGuard, FixedModesLimitWhatAnEditMayChange) {
    Project p;
    // Keeps the section's id and type, turns the title from a string into a number and adds a
    // plain field. The campaign case expects "ok", so scalar values may change type and scalar
    // fields may be added.
    std::string home_ok = R"({"components": [{"section_id": "s1", "type": "hero", "settings": {"title": 5, "new": "x"}}]})";
    std::string home_swapped = R"({"components": [{"section_id": "s2", "type": "hero", "settings": {}}]})";
    // Leaves the title alone and adds a field that holds an object. Next to the accepted `"new":
    // "x"` above, it is the object that makes the addition structural.
    std::string home_grown = R"({"components": [{"section_id": "s1", "type": "hero", "settings": {"title": "Hi", "new": {}}}]})";
    struct Case {
        const char* what;
        Json record;
        std::string rel;
        std::string content;
        bool remove;
        std::string expected;
    };
    std::string ok = "ok";
    // The first three records fall outside the fixed modes, because the mode is case-sensitive and
    // the overlay flag must be the boolean true; even `layout.jinja` is then open to edits. For
    // overlay content, 524288 bytes is the largest size accepted and 524289 is refused.
    for (const Case& c : std::vector<Case>{
             {"no mode", Json::object(), "layout.jinja", "x", true, ok},
             {"capitalised mode", Json{{"workMode", "Orvela"}, {"orvelaOverlay", true}}, "layout.jinja", "x", false, ok},
             {"overlay flag not true", Json{{"workMode", "orvela"}, {"orvelaOverlay", "true"}}, "layout.jinja", "x", false, ok},
             {"overlay css absent", p.overlay, "assets/kiv-studio-custom.css", "body{}", false, ok},
             {"overlay other file", p.overlay, "assets/kiv-studio-custom.scss", "x", false, std::string(customization::OVERLAY_ONLY)},
             {"overlay at the limit", p.overlay, "assets/kiv-studio-custom.js", std::string(524288, 'x'), false, ok},
             {"overlay past the limit", p.overlay, "assets/kiv-studio-custom.js", std::string(524289, 'x'), false,
              std::string(customization::REMOVAL_OR_LIMIT)},
             {"removing an overlay file", p.campaign, "assets/kiv-studio-custom.js", "", true,
              std::string(customization::REMOVAL_OR_LIMIT)},
             {"campaign values", p.campaign, "templates/home.json", home_ok, false, ok},
             {"campaign swapped section", p.campaign, "templates/home.json", home_swapped, false,
              std::string(customization::STRUCTURE_CHANGED)},
             {"campaign new object field", p.campaign, "templates/home.json", home_grown, false,
              std::string(customization::STRUCTURE_CHANGED)},
             {"campaign bad json", p.campaign, "templates/home.json", "{", false,
              std::string(customization::INVALID_PROPOSED_SETTINGS)},
             {"campaign new settings file", p.campaign, "templates/page.json", "{}", false,
              std::string(customization::NO_NEW_SETTINGS)},
             {"campaign template", p.campaign, "layout.jinja", "x", false, std::string(customization::CAMPAIGN_PRESERVES)},
             {"unsupported landing version", Json{{"workMode", "campaign"}, {"landingAuthoringVersion", "1"}},
              "assets/kiv-studio-custom.css", "x", false, std::string(customization::UNSUPPORTED_LANDING_VERSION)},
         }) {
        EXPECT_EQ(p.error(c.record, c.rel, c.content, c.remove), c.expected) << c.what;
    }

    // A fixed file changed outside customization refuses everything; so does a missing baseline.
    write_file(p.dir / "theme/layout.jinja", "<html> changed");
    // The table accepted this path with small content, so the refusal here comes from the altered
    // layout, whose hash no longer matches the baseline.
    EXPECT_EQ(p.error(p.overlay, "assets/kiv-studio-custom.css", "x"), customization::TEMPLATE_CHANGED);
    // Without a baseline there are no hashes to compare, so the layout that is still changed goes
    // unreported and the answer becomes NOT_PREPARED.
    std::filesystem::remove(p.dir / ".kiv-studio/customization-baseline.json");
    EXPECT_EQ(p.error(p.overlay, "assets/kiv-studio-custom.css", "x"), customization::NOT_PREPARED);
}

TEST(CustomizationGuard, SettingsFilesAndTheStructureRule) {
    // `layout.json` and JSON files directly under `templates/` count, even with an empty stem. A
    // second dotted part, a subfolder, a space or another directory rules a path out.
    for (auto [rel, expected] : std::vector<std::pair<std::string, bool>>{
             {"templates/home.json", true}, {"layout.json", true}, {"templates/.json", true},
             {"templates/home.schema.json", false}, {"templates/sub/home.json", false},
             {"templates/my page.json", false}, {"locales/ar.json", false}}) {
        EXPECT_EQ(customization::settings_path(rel), expected) << rel;
    }
    EXPECT_TRUE(customization::fixed_structure(Json{{"a", "x"}}, Json{{"a", Json::object()}}));
    // The same pair, a string against an empty object, passes under an object key but fails as an
    // array element.
    EXPECT_FALSE(customization::fixed_structure(Json::array({"x"}), Json::array({Json::object()})));
    EXPECT_FALSE(customization::fixed_structure(Json{{"components", Json::array({1, 2})}},
                                                Json{{"components", Json::array({1})}}));
    // Both lists hold the same two strings, so their order alone is enough to fail.
    EXPECT_FALSE(customization::fixed_structure(Json{{"order", Json::array({"a", "b"})}},
                                                Json{{"order", Json::array({"b", "a"})}}));
}
