/*
 * Covers the life of the preferences: the defaults, loading a stored file over them, and
 * validating a complete set. Loading is lenient about missing keys, unknown keys and a bad voice,
 * but reports a file that can't be parsed or read. Validation returns the message of the first
 * broken rule, so the order of its checks is part of what is tested. The small helpers build
 * variants of a valid object, which keeps the cause of a refusal visible in its table row.
 */
#include "studio-core/preferences.hpp"

#include "studio-core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using studio_core::Json;
using test_support::TempDir;
namespace core = studio_core;

namespace {

// A failed load is reported here and gives a null value, so the caller's own comparison fails as
// well instead of reading an absent result.
Json load(const TempDir& dir) {
    auto loaded = core::load_preferences(dir.path());
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    return loaded.ok() ? *loaded : Json();
}

Json with(Json base, const Json& changes) {
    // base is taken by value, so the shared defaults stay unchanged from one table row to the
    // next.
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

// Success is turned into "<ok>", which lets accepted and refused cases share one table.
std::string refusal(const Json& preferences) {
    auto checked = core::validate_preferences(preferences);
    return checked.ok() ? "<ok>" : checked.error();
}

// Starts from a connection that passes validation unchanged, so a refusal can be traced to the
// changes given.
Json connection(const Json& changes) {
    return with(Json{{"mode", "tool"}, {"tool", "codex"}, {"model", "gpt-5"}, {"provider", "openai"}},
                changes);
}

}  // namespace

TEST(Preferences, DefaultsInTheirOrder) {
    Json defaults = core::default_preferences();
    // The keys are collected in a vector because their order is checked too: loaded preferences
    // come out in this same order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : defaults.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"language", "appearance", "proMode", "onboardingStep",
                                              "onboardingComplete", "role", "budgetUsd", "maxAttempts",
                                              "telemetry", "crashReports", "chatWidth", "filesWidth",
                                              "zoom", "connection", "voiceId", "executionBackend",
                                              "layout"}));
    EXPECT_EQ(core::dump_compact(defaults),
              R"({"language":"ar","appearance":"system","proMode":false,"onboardingStep":0,)"
              R"("onboardingComplete":false,"role":"merchant","budgetUsd":3,"maxAttempts":6,)"
              R"("telemetry":false,"crashReports":false,"chatWidth":400,"filesWidth":280,"zoom":100,)"
              R"("connection":null,"voiceId":null,"executionBackend":"studio","layout":2})");
    // The defaults have to pass their own rules, since the validation table below starts from
    // them.
    EXPECT_TRUE(core::validate_preferences(defaults).ok());
}

TEST(Preferences, MissingEmptyOrNonObjectFilesReadAsDefaults) {
    for (const char* stored : {"", "{}", "[1,2]", "\"text\""}) {
        TempDir dir;
        // The empty string stands for no file at all, so nothing is written for it. The other
        // three are valid JSON that holds no settings.
        if (*stored) test_support::write_file(dir / "preferences.json", stored);
        EXPECT_EQ(load(dir), core::default_preferences()) << stored;
    }
}

TEST(Preferences, StoredValuesReplaceDefaultsInDefaultOrderAndUnknownKeysDrop) {
    TempDir dir;
    test_support::write_file(dir / "preferences.json",
                             R"({"zoom":120,"extra":1,"language":"en","layout":3})");
    Json loaded = load(dir);
    EXPECT_EQ(loaded["zoom"], 120);
    EXPECT_EQ(loaded["language"], "en");
    EXPECT_FALSE(loaded.contains("extra"));
    // The file begins with zoom, but the loaded object begins with language, so the stored values
    // were placed into the default order. The equal size shows that the unlisted settings were
    // filled in and nothing was added.
    EXPECT_EQ(loaded.begin().key(), "language");
    EXPECT_EQ(loaded.size(), core::default_preferences().size());
    // Reading never writes.
    EXPECT_EQ(test_support::read_file(dir / "preferences.json"),
              R"({"zoom":120,"extra":1,"language":"en","layout":3})");
}

TEST(Preferences, OlderFilesLoseProModeUnlessTeam) {
    struct Case {
        const char* stored;
        bool pro_mode;
    };
    // A file without a layout key counts as older, and its proMode is switched off unless the role
    // is team. The presence of the key is what matters: even a null layout keeps proMode on.
    for (Case c : {Case{R"({"role":"merchant","proMode":true})", false},
                   Case{R"({"role":"team","proMode":true})", true},
                   Case{R"({"role":"merchant","proMode":true,"layout":1})", true},
                   Case{R"({"proMode":true,"layout":null})", true}}) {
        TempDir dir;
        test_support::write_file(dir / "preferences.json", c.stored);
        EXPECT_EQ(load(dir)["proMode"], c.pro_mode) << c.stored;
    }
}

TEST(Preferences, InvalidStoredVoiceReadsAsNull) {
    struct Case {
        Json stored;
        Json read;
    };
    // The longest accepted voice is 63 characters. Longer text, an empty string, text with a space
    // and a number all read as null, without failing the load.
    std::vector<Case> cases = {
        {"voice_01-A", "voice_01-A"},
        {std::string(63, 'v'), std::string(63, 'v')},
        {std::string(64, 'v'), nullptr},
        {"sk-ProjAbc123def456ghi789", nullptr},  // shaped like a provider key
        {"has space", nullptr},
        {"", nullptr},
        {7, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        test_support::write_file(dir / "preferences.json",
                                 core::dump_compact(Json{{"voiceId", c.stored}, {"layout", 2}}));
        EXPECT_EQ(load(dir)["voiceId"], c.read) << c.stored;
    }
}

TEST(Preferences, StoredFileFailures) {
    TempDir dir;
    // Text that can't be parsed is reported and not replaced by defaults, in contrast to valid
    // JSON of the wrong kind.
    test_support::write_file(dir / "preferences.json", "{not json");
    auto invalid = core::load_preferences(dir.path());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), core::files::INVALID_STORED_DATA);

    TempDir other;
    std::filesystem::create_directories(other / "preferences.json");  // present but unreadable
    auto unreadable = core::load_preferences(other.path());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), core::files::FILE_FAILURE);
}

TEST(Preferences, EveryRuleRefusesWithItsMessageInOrder) {
    const Json d = core::default_preferences();
    // The constants are copied into strings so that the rows can use them in the error field next
    // to plain literals.
    const std::string numeric(core::INVALID_NUMERIC_PREFERENCE);
    const std::string voice(core::INVALID_VOICE);
    const std::string prefs(core::INVALID_PREFERENCES);
    const std::string type(core::INVALID_PREFERENCE_TYPE);
    const std::string telemetry(core::TELEMETRY_NOT_CONFIGURED);
    const std::string conn(core::INVALID_CONNECTION);
    // In the connection rows, the model may have up to 256 characters and no CR or LF. The effort
    // may be absent or null, but not empty or capitalised. The provider has to suit the tool, so a
    // provider accepted with one tool is refused with another, and an unknown key refuses the
    // whole connection.
    struct Case {
        Json changes;
        std::string error;
    };
    // The rows for single numbers sit close to their limits: a budget of 0.01 passes and 0.009
    // doesn't, and a zoom of 79 is just too small. Attempts needn't be whole, as 2.5 passes.
    // Infinity and the text "90" get the numeric error, not the range error, because they are
    // rejected as values before any range applies. In the same way, proMode as 1 is a type error,
    // not a true value.
    std::vector<Case> cases = {
        {{{"executionBackend", "cloud"}}, std::string(core::INVALID_EXECUTION_BACKEND)},
        {{{"executionBackend", "hermes"}}, "<ok>"},
        // The backend is checked before anything else.
        {{{"executionBackend", nullptr}, {"language", "fr"}}, std::string(core::INVALID_EXECUTION_BACKEND)},
        {{{"voiceId", std::string(64, 'a')}}, voice},
        {{{"voiceId", "sk-ProjAbc123def456ghi789"}}, voice},
        {{{"voiceId", "alloy"}, {"language", "fr"}}, prefs},
        {{{"language", "fr"}}, prefs},
        {{{"appearance", "Dark"}}, prefs},
        {{{"role", "owner"}}, prefs},
        {{{"proMode", 1}}, type},
        {{{"crashReports", "false"}}, type},
        {{{"telemetry", true}}, telemetry},
        {{{"crashReports", true}}, telemetry},
        {{{"budgetUsd", 0.01}}, "<ok>"},
        {{{"budgetUsd", 0.009}}, core::outside_range("budgetUsd")},
        {{{"budgetUsd", 100.5}}, core::outside_range("budgetUsd")},
        {{{"maxAttempts", 2.5}}, "<ok>"},
        {{{"maxAttempts", 7}}, core::outside_range("maxAttempts")},
        {{{"chatWidth", 339}}, core::outside_range("chatWidth")},
        {{{"filesWidth", 421}}, core::outside_range("filesWidth")},
        {{{"zoom", 79}}, "Preference zoom outside allowed range"},
        {{{"zoom", 200}}, "<ok>"},
        {{{"zoom", "90"}}, numeric},
        {{{"zoom", std::numeric_limits<double>::infinity()}}, numeric},
        {{{"onboardingStep", 8}}, core::outside_range("onboardingStep")},
        // Numbers are checked in a fixed order: the budget before the zoom.
        {{{"zoom", 10}, {"budgetUsd", 1000}}, core::outside_range("budgetUsd")},
        {{{"connection", connection({})}}, "<ok>"},
        {{{"connection", "codex"}}, conn},
        {{{"connection", connection({{"provider", "github"}})}}, conn},
        {{{"connection", connection({{"mode", "api"}})}}, conn},
        {{{"connection", connection({{"extra", 1}})}}, conn},
        {{{"connection", connection({{"model", 5}})}}, conn},
        {{{"connection", connection({{"model", std::string(256, 'm')}})}}, "<ok>"},
        {{{"connection", connection({{"model", std::string(257, 'm')}})}}, conn},
        {{{"connection", connection({{"model", "gpt\n5"}})}}, conn},
        {{{"connection", connection({{"model", "gpt\r5"}})}}, conn},
        {{{"connection", connection({{"effort", "high"}})}}, "<ok>"},
        {{{"connection", connection({{"effort", nullptr}})}}, "<ok>"},
        {{{"connection", connection({{"effort", "High"}})}}, conn},
        {{{"connection", connection({{"effort", ""}})}}, conn},
        {{{"connection", connection({{"tool", nullptr}})}}, conn},
        {{{"connection", connection({{"tool", 3}})}}, conn},
        {{{"connection", connection({{"tool", "cursor"}})}}, conn},
        {{{"connection", connection({{"tool", "qwen"}, {"provider", "alibaba"}})}}, "<ok>"},
        {{{"connection", connection({{"tool", "qwen"}, {"provider", "openai"}})}}, "<ok>"},
        {{{"connection", connection({{"tool", "qwen"}, {"provider", "github"}})}}, conn},
        {{{"connection", connection({{"tool", "copilot"}, {"provider", "github"}})}}, "<ok>"},
        {{{"connection", connection({{"tool", "antigravity"}, {"provider", "google"}})}}, "<ok>"},
        // "layout" and keys outside the table are not checked here.
        {{{"layout", "anything"}, {"other", true}}, "<ok>"},
    };
    for (const Case& c : cases) {
        // The changes are printed on failure, since many rows expect the same message and couldn't
        // be told apart by it.
        EXPECT_EQ(refusal(with(d, c.changes)), c.error) << c.changes.dump();
    }
    // Leaving the connection out is accepted just like the null it has by default.
    Json without_connection = d;
    without_connection.erase("connection");
    EXPECT_EQ(refusal(without_connection), "<ok>");
}
