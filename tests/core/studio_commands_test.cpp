#include "studio-core/studio_commands.hpp"

#include "studio-core/files.hpp"
#include "studio-core/preferences.hpp"
#include "studio-core/registry.hpp"
#include "studio-core/studio.hpp"
#include "studio-core/vault.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using studio_core::Json;
using studio_core::Studio;
using test_support::TempDir;
namespace core = studio_core;
namespace commands = studio_core::commands;
namespace vault = studio_core::vault;

namespace {

struct Fixture {
    TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();
    std::shared_ptr<vault::MemoryStore> store = std::make_shared<vault::MemoryStore>();

    // No agent tool is found on this machine's PATH or in its home folder.
    test_support::ScopedEnv path{"PATH", (dir / "no-tools").string()};
    test_support::ScopedEnv home{"HOME", (dir / "home").string()};
    test_support::ScopedEnv appdata{"APPDATA", nullptr};

    Fixture() { vault::use_store(store); }
    ~Fixture() { vault::use_store(nullptr); }

    std::filesystem::path data() const { return studio.data_dir(); }

    Json add_project(const std::string& id, std::string_view theme_file = {}) {
        auto folder = dir / ("project-" + id);
        std::filesystem::create_directories(folder / "theme");
        if (!theme_file.empty()) test_support::write_file(folder / "theme" / "layout.jinja", theme_file);
        Json record = {{"id", id}, {"root", folder.string()}};
        auto list = studio.projects().value();
        list.push_back(record);
        EXPECT_TRUE(studio.save_projects(list).ok());
        return record;
    }

    std::string update_error(const Json& input) {
        auto result = studio.invoke("preferences_update", input);
        return result.ok() ? "<ok>" : result.error();
    }
};

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(StudioCommands, BootstrapAnswersItsMembersInOrder) {
    Fixture f;
    f.add_project("p1");
    auto answer = f.studio.invoke("studio_bootstrap", Json::object());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(keys_of(*answer), (std::vector<std::string>{"version", "projects", "preferences",
                                                          "tools", "native", "blocked"}));
    EXPECT_EQ((*answer)["version"], "1.0.8");
    ASSERT_EQ((*answer)["projects"].size(), 1u);
    EXPECT_EQ((*answer)["projects"][0]["id"], "p1");
    EXPECT_EQ((*answer)["preferences"], core::default_preferences());
    EXPECT_EQ((*answer)["tools"].size(), 21u);
    EXPECT_EQ((*answer)["native"], true);
    ASSERT_EQ((*answer)["blocked"].size(), 4u);
    EXPECT_EQ((*answer)["blocked"][3],
              "اختبارات ويندوز والتوقيع والتحديث وبيتا المستخدمين لم تُنفّذ. / Windows, signing, updates and user beta are not verified.");
}

TEST(StudioCommands, BootstrapFailsWithAnUnreadableRegistryOrPreferences) {
    Fixture f;
    test_support::write_file(f.data() / "preferences.json", "{broken");
    auto answer = f.studio.invoke("studio_bootstrap", Json::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), core::files::INVALID_STORED_DATA);
}

TEST(StudioCommands, BootstrapRetiresOldProviderKeysThenTheirFile) {
    Fixture f;
    ASSERT_EQ(f.store->set(vault::SERVICE, vault::SHARED_ACCOUNT,
                           R"({"openai":"sk-old","kiv-session-7":"kept"})"),
              vault::Outcome::done);
    test_support::write_file(f.data() / "providers.json", R"([{"id":"openai","connected":true}])");

    // While the vault refuses, the file stays and the bootstrap still answers.
    f.store->fail_set(vault::Outcome::failed);
    ASSERT_TRUE(f.studio.invoke("studio_bootstrap", Json::object()).ok());
    EXPECT_TRUE(std::filesystem::exists(f.data() / "providers.json"));

    f.store->fail_set(std::nullopt);
    ASSERT_TRUE(f.studio.invoke("studio_bootstrap", Json::object()).ok());
    EXPECT_FALSE(std::filesystem::exists(f.data() / "providers.json"));
    EXPECT_EQ(f.store->item(vault::SHARED_ACCOUNT), R"({"kiv-session-7":"kept"})");
}

TEST(StudioCommands, WithoutTheOldProviderFileTheVaultIsUntouched) {
    Fixture f;
    const std::string record = R"({"anthropic":"sk-ant-old"})";
    ASSERT_EQ(f.store->set(vault::SERVICE, vault::SHARED_ACCOUNT, record), vault::Outcome::done);
    // Any vault read would fail loudly; none may happen.
    f.store->fail_get(vault::Outcome::failed);
    int writes = f.store->writes();
    ASSERT_TRUE(f.studio.invoke("studio_bootstrap", Json::object()).ok());
    EXPECT_EQ(f.store->writes(), writes);
    EXPECT_EQ(f.store->item(vault::SHARED_ACCOUNT), record);
}

TEST(StudioCommands, PreferencesUpdateSavesAndAnswersTheWholeObject) {
    Fixture f;
    auto saved = f.studio.invoke("preferences_update", Json{{"patch", Json::object()}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, core::default_preferences());
    EXPECT_EQ(test_support::read_file(f.data() / "preferences.json"),
              core::dump_pretty(core::default_preferences()));

    auto changed = f.studio.invoke("preferences_update",
                                   Json{{"patch", {{"language", "en"}, {"zoom", 150}}}});
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ((*changed)["zoom"], 150);
    EXPECT_EQ(core::load_preferences(f.data()).value(), *changed);
    EXPECT_EQ(test_support::mode_of(f.data() / "preferences.json"), 0600u);
}

TEST(StudioCommands, RefusedUpdatesWriteNothing) {
    Fixture f;
    const std::string stored = R"({"language":"en","layout":2})";
    test_support::write_file(f.data() / "preferences.json", stored);
    struct Case {
        Json input;
        std::string error;
    };
    std::vector<Case> cases = {
        {Json::object(), std::string(core::INVALID_PREFERENCES)},
        {Json{{"patch", Json::array()}}, std::string(core::INVALID_PREFERENCES)},
        {Json{{"patch", nullptr}}, std::string(core::INVALID_PREFERENCES)},
        {Json(nullptr), std::string(core::INVALID_PREFERENCES)},
        {Json{{"patch", {{"zoom", 90}, {"nope", 1}}}}, std::string(core::UNKNOWN_PREFERENCE)},
        {Json{{"patch", {{"nope", 1}, {"zoom", 90}}}}, std::string(core::UNKNOWN_PREFERENCE)},
        {Json{{"patch", {{"zoom", 79}}}}, "Preference zoom outside allowed range"},
        {Json{{"patch", {{"zoom", "90"}}}}, std::string(core::INVALID_NUMERIC_PREFERENCE)},
        {Json{{"patch", {{"telemetry", true}}}}, std::string(core::TELEMETRY_NOT_CONFIGURED)},
        {Json{{"patch", {{"voiceId", "sk-ProjAbc123def456ghi789"}}}}, std::string(core::INVALID_VOICE)},
        // The file is kept in the clear: a key pasted into any free-text value is refused.
        {Json{{"patch",
               {{"connection",
                 {{"mode", "tool"}, {"tool", "codex"}, {"model", "sk-ProjAbc123def456ghi789"}, {"provider", "openai"}}}}}},
         std::string(core::files::SECRET_REFUSAL)},
        {Json{{"patch", {{"layout", "ghp_abcdefghijklmnopqrstuvwxyz0123"}}}},
         std::string(core::files::SECRET_REFUSAL)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.update_error(c.input), c.error) << c.input.dump();
        EXPECT_EQ(test_support::read_file(f.data() / "preferences.json"), stored) << c.input.dump();
    }
}

TEST(StudioCommands, DiagnosticsReadSummary) {
    Fixture f;
    auto empty = f.studio.invoke("diagnostics_read", Json::object());
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(keys_of(*empty), (std::vector<std::string>{"version", "platform", "projectCount",
                                                         "checks", "observed", "logs"}));
    EXPECT_EQ((*empty)["platform"], "linux");
    EXPECT_EQ((*empty)["projectCount"], 0);
    EXPECT_EQ((*empty)["observed"], Json::array({std::string(core::registry::NO_UPLOADS)}));
    ASSERT_EQ((*empty)["logs"].size(), 3u);
    EXPECT_EQ((*empty)["logs"][0], "No request content, keys or authorization headers are logged.");

    f.add_project("p1");
    f.add_project("p2");
    EXPECT_EQ(f.studio.invoke("diagnostics_read", Json::object()).value()["projectCount"], 2);
}

TEST(StudioCommands, DiagnosticsExportFileCarriesNoSecrets) {
    Fixture f;
    const std::string token = "kiv-live-token-4f9a7c21b8e3d6";
    const std::string theme_text = "{# merchant's own layout #} unique-theme-marker";
    f.add_project("p1", theme_text);
    ASSERT_TRUE(vault::kiv_session_save("kiv-session-1", R"({"token":")" + token + R"(","storeId":"1"})").ok());
    ASSERT_TRUE(f.studio.invoke("preferences_update", Json{{"patch", {{"language", "en"}}}}).ok());

    auto first = f.studio.invoke("diagnostics_export", Json::object());
    auto second = f.studio.invoke("diagnostics_export", Json::object());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(keys_of(*first), std::vector<std::string>{"path"});
    std::filesystem::path path = (*first)["path"].get<std::string>();
    EXPECT_NE(path, std::filesystem::path((*second)["path"].get<std::string>()));
    EXPECT_EQ(path.parent_path(), f.data());
    std::string name = path.filename().string();
    ASSERT_EQ(name.size(), std::string("diagnostics-").size() + 36 + 5);
    EXPECT_EQ(name.substr(0, 12), "diagnostics-");
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    EXPECT_EQ(test_support::mode_of(path), 0600u);

    std::string text = test_support::read_file(path);
    Json content = Json::parse(text);
    EXPECT_EQ(keys_of(content), (std::vector<std::string>{"version", "platform", "projectCount",
                                                          "limitations", "observed"}));
    EXPECT_EQ(content["projectCount"], 1);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("unique-theme-marker"), std::string::npos);
    EXPECT_EQ(text.find(f.dir.path().string()), std::string::npos);
    EXPECT_FALSE(core::files::has_secret(text));
}
