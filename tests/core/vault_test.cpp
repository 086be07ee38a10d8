/*
 * Runs the vault against a store in memory and checks the results, the error texts and the number
 * of writes. Sessions are members of one JSON object kept under the shared account, so many tests
 * plant that record directly and read it back after a call. Faults set on the store show how each
 * outcome turns into a text. The last test uses the Secret Service store itself, without the
 * fixture.
 */
#include "studio-core/vault.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using studio_core::Json;
namespace vault = studio_core::vault;
using vault::Outcome;

namespace {

// Installs its store for the whole vault and takes it out again at the end, so only one fixture
// should be alive at a time. The test keeps a pointer to the same store, to set faults and count
// writes.
struct Fixture {
    std::shared_ptr<vault::MemoryStore> store = std::make_shared<vault::MemoryStore>();
    Fixture() { vault::use_store(store); }
    ~Fixture() { vault::use_store(nullptr); }

    // Bypasses the vault, so a test can plant a record that the vault would refuse to write. This
    // is a write of its own, so take the count of writes after it. A failed ASSERT here leaves
    // only this function, not the test.
    void put(std::string_view record) {
        ASSERT_EQ(store->set(vault::SERVICE, vault::SHARED_ACCOUNT, record), Outcome::done);
    }
    Json record() const { return Json::parse(store->item(vault::SHARED_ACCOUNT).value()); }
};

// Success becomes "<ok>", so a table can list it beside the error texts and one comparison covers
// both.
template <class T>
std::string error_of(const studio_core::Result<T>& result) {
    return result.ok() ? "<ok>" : result.error();
}

}  // namespace

TEST(Vault, KeyRuleIsCheckedBeforeTheStore) {
    Fixture f;
    // If the key were checked later, the failing read would answer ACCESS_DENIED in place of
    // INVALID_ITEM.
    f.store->fail_get(Outcome::failed);  // a refused key never reaches the store
    struct Case {
        std::string key;
        bool valid;
    };
    // The bare name is valid, and so is a suffix of digits: 20 pass, 21 do not. An empty suffix, a
    // letter among the digits or a capital is refused.
    std::vector<Case> cases = {
        {"kiv-session", true},
        {"kiv-session-0", true},
        {"kiv-session-" + std::string(20, '9'), true},
        {"kiv-session-", false},
        {"kiv-session-12a", false},
        {"kiv-session-" + std::string(21, '1'), false},
        {"anthropic", false},
        {"Kiv-session", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vault::valid_kiv_key(c.key).ok(), c.valid) << c.key;
        if (!c.valid) {
            EXPECT_EQ(error_of(vault::kiv_session_load(c.key)), vault::INVALID_ITEM) << c.key;
            EXPECT_EQ(error_of(vault::kiv_session_save(c.key, "v")), vault::INVALID_ITEM) << c.key;
            EXPECT_EQ(error_of(vault::kiv_session_forget(c.key)), vault::INVALID_ITEM) << c.key;
        }
    }
    EXPECT_EQ(f.store->writes(), 0);
}

TEST(Vault, SessionsShareOneItem) {
    Fixture f;
    auto none = vault::kiv_session_load("kiv-session-123");
    ASSERT_TRUE(none.ok());
    // A store with no item at all is not an error: the load succeeds and holds no value.
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(vault::kiv_session_save("kiv-session-1", R"({"token":"a","storeId":"1"})").ok());
    // Saving merges into the record, so the first session has to survive the second. Values are
    // opaque text: one happens to be JSON and is still stored as a string.
    ASSERT_TRUE(vault::kiv_session_save("kiv-session-2", "second").ok());
    EXPECT_EQ(f.record(), (Json{{"kiv-session-1", R"({"token":"a","storeId":"1"})"},
                                {"kiv-session-2", "second"}}));
    EXPECT_EQ(vault::kiv_session_load("kiv-session-2")->value(), "second");

    // SystemVault works on the same record, so it can remove and read what the free functions
    // saved.
    studio_core::kiv::SystemVault system;
    ASSERT_TRUE(system.remove("kiv-session-1").ok());
    EXPECT_EQ(f.record(), (Json{{"kiv-session-2", "second"}}));
    EXPECT_EQ(system.read("kiv-session-2")->value(), "second");

    int writes = f.store->writes();
    ASSERT_TRUE(vault::kiv_session_forget("kiv-session-9").ok());  // not stored: no write
    EXPECT_EQ(f.store->writes(), writes);
}

TEST(Vault, RecordsOfAnotherShape) {
    Fixture f;
    // Text that does not parse makes even forget fail, unlike the array below, where there is
    // simply nothing to forget.
    f.put("not json");
    EXPECT_EQ(error_of(vault::kiv_session_load("kiv-session")), vault::RECORD_INVALID);
    EXPECT_EQ(error_of(vault::kiv_session_save("kiv-session", "v")), vault::RECORD_INVALID);
    EXPECT_EQ(error_of(vault::kiv_session_forget("kiv-session")), vault::RECORD_INVALID);

    // Valid JSON that is not an object: no sessions, left untouched, a save refused.
    f.put("[1,2]");
    int writes = f.store->writes();
    auto loaded = vault::kiv_session_load("kiv-session");
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(vault::kiv_session_forget("kiv-session").ok());
    EXPECT_TRUE(vault::retire_provider_keys().ok());
    EXPECT_EQ(error_of(vault::kiv_session_save("kiv-session", "v")), vault::RECORD_INVALID);
    EXPECT_EQ(f.store->item(vault::SHARED_ACCOUNT), "[1,2]");
    EXPECT_EQ(f.store->writes(), writes);

    // A member that is not a text is no session.
    f.put(R"({"kiv-session":5})");
    EXPECT_FALSE(vault::kiv_session_load("kiv-session")->has_value());
}

TEST(Vault, StoreFailuresBecomeTheirTexts) {
    Fixture f;
    f.store->fail_get(Outcome::unavailable);
    EXPECT_EQ(error_of(vault::shared_vault()), vault::UNAVAILABLE);
    f.store->fail_get(Outcome::failed);
    EXPECT_EQ(error_of(vault::kiv_session_load("kiv-session")), vault::ACCESS_DENIED);
    // Saving reads the record before it writes, so the read fault must be lifted first; otherwise
    // the call would stop there and the write fault would not be reached.
    f.store->fail_get(std::nullopt);
    f.store->fail_set(Outcome::failed);
    EXPECT_EQ(error_of(vault::kiv_session_save("kiv-session", "v")), vault::UPDATE_FAILED);
}

TEST(Vault, RetireProviderKeysWritesOnlyWhenOneWasPresent) {
    Fixture f;
    f.put(R"({"openai":"sk-old","kiv-session-1":"s"})");
    int writes = f.store->writes();
    ASSERT_TRUE(vault::retire_provider_keys().ok());
    // One write drops the provider key and keeps the session. The second call finds no such key
    // and must leave the count alone.
    EXPECT_EQ(f.store->writes(), writes + 1);
    EXPECT_EQ(f.record(), (Json{{"kiv-session-1", "s"}}));

    ASSERT_TRUE(vault::retire_provider_keys().ok());
    EXPECT_EQ(f.store->writes(), writes + 1);

    f.put(R"({"anthropic":"a","google":"g"})");
    f.store->fail_set(Outcome::failed);
    EXPECT_EQ(error_of(vault::retire_provider_keys()), vault::UPDATE_FAILED);
    f.store->fail_set(std::nullopt);
    // The refused write leaves both keys in the store, so a later call can still find and retire
    // them.
    EXPECT_EQ(f.record(), (Json{{"anthropic", "a"}, {"google", "g"}}));
}

TEST(Vault, EraseAll) {
    {
        // Items that are missing count as erased.
        Fixture f;  // neither item exists
        EXPECT_TRUE(vault::erase_all().ok());
    }
    {
        Fixture f;
        f.put(R"({"kiv-session":"s"})");
        ASSERT_EQ(f.store->set(vault::SERVICE, vault::GROK_ACCOUNT, "grok"), Outcome::done);
        ASSERT_TRUE(vault::erase_all().ok());
        EXPECT_FALSE(f.store->item(vault::SHARED_ACCOUNT));
        EXPECT_FALSE(f.store->item(vault::GROK_ACCOUNT));
    }
    struct Case {
        Outcome fault;
        std::string_view account;
        std::string error;
    };
    // The fault hits only the named account. The same outcome can end differently for each:
    // unavailable is an error for the Grok item, but not for the shared one.
    std::vector<Case> cases = {
        {Outcome::failed, vault::GROK_ACCOUNT, std::string(vault::GROK_REMOVE_FAILED)},
        {Outcome::unavailable, vault::GROK_ACCOUNT, std::string(vault::UNAVAILABLE)},
        {Outcome::failed, vault::SHARED_ACCOUNT, std::string(vault::ERASE_FAILED)},
        // A shared-item pass whose handle cannot be made is skipped.
        {Outcome::unavailable, vault::SHARED_ACCOUNT, "<ok>"},
    };
    for (const Case& c : cases) {
        // A new store for each row keeps the fault of one case out of the next.
        Fixture f;
        f.store->fail_remove(c.fault, std::string(c.account));
        EXPECT_EQ(error_of(vault::erase_all()), c.error) << c.account;
    }
}

TEST(Vault, SecretServiceWithoutASessionBusIsUnavailable) {
    // Point the store at a bus that cannot exist: the vault must answer, not hang or crash.
    test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
    // Created after the address is replaced, and called while that replacement is still in scope.
    // It is used directly, so no fixture is needed.
    auto store = vault::secret_service_store();
    EXPECT_EQ(store->get(vault::SERVICE, vault::SHARED_ACCOUNT).outcome, Outcome::unavailable);
    EXPECT_EQ(store->set(vault::SERVICE, vault::SHARED_ACCOUNT, "{}"), Outcome::unavailable);
    EXPECT_EQ(store->remove(vault::SERVICE, vault::SHARED_ACCOUNT), Outcome::unavailable);
}
