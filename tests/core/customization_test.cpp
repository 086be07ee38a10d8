/*
 * Checks how a project's customization context is built and what is refused on the way. The
 * fixture holds a temporary project with one theme file; tests add a baseline and, where needed,
 * remote, catalog and media records, then call `context`. An outcome is an error, a success
 * without a context, or a context object. The tests go from projects that have no context, through
 * the version and source refusals, to a full context.
 */
#include "studio-core/customization.hpp"

#include "studio-core/files.hpp"
#include "studio-core/projects.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace customization = studio_core::customization;
namespace files = studio_core::files;
using studio_core::dump_compact;
using studio_core::Json;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The members are public because the case lambdas below reach them through a CustomizationTest
// reference. Those lambdas sit inside a derived test class, where protected access through a base
// reference would not compile.
class CustomizationTest : public ::testing::Test {
public:
    void SetUp() override { write_file(dir / "theme/sections/hero.jinja", HERO); }

    // `immutable` maps theme-relative paths to a hash, or to null or false for a file that must be
    // absent. It is taken as plain JSON so that a case can also pass an array and get a malformed
    // record.
    void baseline(Json immutable, Json source = nullptr) {
        Json record = Json::object();
        record["version"] = 1;
        record["mode"] = "orvela";
        record["immutable"] = std::move(immutable);
        record["settings"] = Json::array();
        record["source"] = std::move(source);
        write_file(dir / ".kiv-studio/customization-baseline.json", dump_compact(record));
    }

    std::string context_of(const Json& project) {
        auto result = customization::context(dir.path(), project);
        // A success can still hold no context, so the result is tested first and the value inside
        // it second, before the double dereference reaches the JSON.
        if (!result.ok()) return result.error();
        return *result ? dump_compact(**result) : "(none)";
    }

    static constexpr std::string_view HERO = "{{ settings.title }}";
    TempDir dir;
    const Json overlay = Json::parse(R"({"workMode": "orvela", "orvelaOverlay": true})");
};

}  // namespace

TEST_F(CustomizationTest, ProjectsOutsideTheFixedModesHaveNoContext) {
    // No baseline exists here, so a record taken for a fixed mode would give NOT_PREPARED instead
    // of "(none)".
    for (const char* record : {R"({})", R"({"workMode": "current"})", R"({"workMode": "Orvela", "orvelaOverlay": true})",
                               R"({"workMode": 3})", R"({"workMode": "orvela", "orvelaOverlay": "true"})",
                               R"({"workMode": "orvela"})"}) {
        EXPECT_EQ(context_of(Json::parse(record)), "(none)") << record;
    }
}

TEST_F(CustomizationTest, LandingVersionIsCheckedFirst) {
    // These are pasted in as raw JSON, so `"1"` arrives as a string and `1.0` as a floating-point
    // number; both are refused although they read as one. With no baseline written, getting this
    // refusal rather than NOT_PREPARED shows that the version is checked first.
    for (const char* version : {"2", "\"1\"", "1.0"}) {
        Json project = Json::parse(std::string(R"({"workMode": "campaign", "landingAuthoringVersion": )") + version + "}");
        EXPECT_EQ(context_of(project), customization::UNSUPPORTED_LANDING_VERSION) << version;
    }
    // Landing-authoring projects need the landing kernel checks, which this build lacks.
    EXPECT_EQ(context_of(Json::parse(R"({"workMode": "campaign", "landingAuthoringVersion": 1})")),
              studio_core::projects::NOT_AVAILABLE);
    // A null version counts as no version, so control goes on to the baseline check, which fails
    // because none was written.
    EXPECT_EQ(context_of(Json::parse(R"({"workMode": "campaign", "landingAuthoringVersion": null})")),
              customization::NOT_PREPARED);
}

TEST_F(CustomizationTest, FixedSourceCheckRefusesEveryChange) {
    struct Case {
        const char* name;
        std::function<void(CustomizationTest&)> arrange;
        std::string expected;
    } cases[] = {
        {"no baseline", [](CustomizationTest&) {}, std::string(customization::NOT_PREPARED)},
        {"immutable not an object", [](CustomizationTest& t) { t.baseline(Json::array()); },
         std::string(customization::NOT_PREPARED)},
        {"fixed file edited",
         [](CustomizationTest& t) {
             t.baseline({{"sections/hero.jinja", files::hash(HERO)}});
             write_file(t.dir / "theme/sections/hero.jinja", "edited");
         },
         std::string(customization::TEMPLATE_CHANGED)},
        {"fixed file deleted",
         [](CustomizationTest& t) {
             // This path was never written to the theme, so it stands for a file that was recorded
             // and later lost.
             t.baseline({{"sections/gone.jinja", files::hash(HERO)}});
         },
         std::string(customization::TEMPLATE_CHANGED)},
        {"file that must not exist appeared",
         [](CustomizationTest& t) { t.baseline({{"sections/hero.jinja", nullptr}}); },
         std::string(customization::TEMPLATE_CHANGED)},
        {"remote source changed",
         [](CustomizationTest& t) {
             // The file hash matches, which leaves `version_id` as the one difference: v1 in the
             // baseline against v2 in the remote record.
             t.baseline({{"sections/hero.jinja", files::hash(HERO)}}, {{"theme_id", 7}, {"version_id", "v1"}});
             write_file(t.dir / ".kiv-studio/customization-remote.json", R"({"target": {"theme_id": 7, "version_id": "v2"}})");
         },
         std::string(customization::SOURCE_CHANGED)},
    };
    for (const Case& c : cases) {
        // The rows share one project, so records from the previous row are removed and the theme
        // file is restored before `arrange` runs. Otherwise the "edited" text would stay and the
        // remote source row would no longer match its hash.
        std::filesystem::remove_all(dir / ".kiv-studio");
        write_file(dir / "theme/sections/hero.jinja", HERO);
        c.arrange(*this);
        EXPECT_EQ(context_of(overlay), c.expected) << c.name;
    }
}

TEST_F(CustomizationTest, ContextCarriesTheBaselineMediaAndFirstEightyProducts) {
    // `false` requires `never.jinja` to be absent, and it is. The source has no `version_id` while
    // the remote record below holds null for it, and the two still count as the same source.
    baseline({{"sections/hero.jinja", files::hash(HERO)}, {"sections/never.jinja", false}},
             {{"store_theme_id", "s1"}, {"theme_id", 7}});
    write_file(dir / ".kiv-studio/customization-remote.json",
               R"({"target": {"store_theme_id": "s1", "theme_id": 7, "version_id": null}})");
    // With no catalog or media file, the lists come back empty but both id fields are null rather
    // than an empty list.
    EXPECT_EQ(context_of(overlay),
              R"({"mode":"orvela","sourceAuthoring":null,"beforeSettings":[],"allowedImageUrls":[],)"
              R"("productIds":null,"categoryIds":null,"products":[]})");

    Json catalog = Json::parse(R"({"productIds": [1, 2], "categoryIds": [9], "products": []})");
    for (int i = 0; i < 120; ++i) catalog["products"].push_back({{"id", i}});
    write_file(dir / ".kiv-studio/customization-catalog.json", dump_compact(catalog));
    write_file(dir / ".kiv-studio/customization-media.json", R"(["https://cdn.example/a.png"])");
    auto result = customization::context(dir.path(), overlay);
    // Stops the test on failure, because the next line dereferences both the result and the value
    // inside it.
    ASSERT_TRUE(result.ok() && *result) << (result.ok() ? "none" : result.error());
    const Json& context = **result;
    EXPECT_EQ(context["products"].size(), customization::MAX_CONTEXT_PRODUCTS);
    // The ids run from 0 to 119, so keeping the first 80 ends at 79; keeping the last 80 would end
    // at 119.
    EXPECT_EQ(context["products"].back()["id"], 79);
    EXPECT_EQ(context["productIds"], Json::parse("[1, 2]"));
    EXPECT_EQ(context["categoryIds"], Json::parse("[9]"));
    EXPECT_EQ(context["allowedImageUrls"], Json::parse(R"(["https://cdn.example/a.png"])"));
}
