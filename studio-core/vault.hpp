// The device credential vault: platform session tokens and retired provider keys live in the
// operating system's credential store, never in a file. The merchant's sessions share one item
// (service: the bundle id, account "accounts-v1") whose secret is a compact JSON object of
// vault keys to texts. Every read-modify-write of that item holds VAULT_LOCK; there is no cache.
// The store itself sits behind CredentialStore: the Secret Service (libsecret) in the
// application, an in-memory store in tests, chosen process-wide. Safe to call from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace studio_core::vault {

// The service name of every item: the application's bundle identifier (a build value).
inline constexpr std::string_view SERVICE = VELMORA_BUNDLE_ID;
inline constexpr std::string_view SHARED_ACCOUNT = "accounts-v1";
inline constexpr std::string_view GROK_ACCOUNT = "grok-build-sdk";

inline constexpr std::string_view INVALID_ITEM = "Invalid vault item";
inline constexpr std::string_view UNAVAILABLE = "System credential vault is unavailable";
inline constexpr std::string_view ACCESS_DENIED = "System credential vault access was denied";
inline constexpr std::string_view RECORD_INVALID = "System vault record is invalid";
inline constexpr std::string_view UPDATE_FAILED = "Unable to update system credential vault";
inline constexpr std::string_view GROK_REMOVE_FAILED =
    "Unable to remove the Grok Build login from the system vault";
inline constexpr std::string_view ERASE_FAILED =
    "تعذّر حذف المفاتيح من خزنة النظام؛ لم يُحذف شيء. / Unable to remove keys from the system vault; nothing was deleted.";

// ---- The credential store ---------------------------------------------------------------

enum class Outcome {
    done,         // read: found; set and remove: succeeded
    missing,      // no item under that service and account
    unavailable,  // the store cannot be reached at all
    failed,       // the store answered with an error
};

struct Secret {
    Outcome outcome = Outcome::missing;
    std::string text;  // the item's secret when found
};

// Generic-password items identified by service and account.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Secret get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the item.
    virtual Outcome set(std::string_view service, std::string_view account,
                        std::string_view secret) = 0;
    // A missing item answers `missing`.
    virtual Outcome remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the desktop session, through libsecret.
std::shared_ptr<CredentialStore> secret_service_store();

// Items in memory, for tests: faults can be injected per operation, and writes are counted.
class MemoryStore : public CredentialStore {
public:
    Secret get(std::string_view service, std::string_view account) override;
    Outcome set(std::string_view service, std::string_view account,
                std::string_view secret) override;
    Outcome remove(std::string_view service, std::string_view account) override;

    // Test controls; each fault, while set, is the answer of its operation (for every account,
    // or only for the one named).
    void fail_get(std::optional<Outcome> outcome, std::string account = {});
    void fail_set(std::optional<Outcome> outcome, std::string account = {});
    void fail_remove(std::optional<Outcome> outcome, std::string account = {});
    int writes() const;  // successful set and remove calls
    std::optional<std::string> item(std::string_view account) const;  // under SERVICE

private:
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
    struct Fault {
        std::optional<Outcome> outcome;
        std::string account;  // empty: every account
        std::optional<Outcome> for_account(std::string_view name) const;
    };
    Fault get_fault_, set_fault_, remove_fault_;
    int writes_ = 0;
};

// The process-wide store; the Secret Service until another is installed.
std::shared_ptr<CredentialStore> store();
void use_store(std::shared_ptr<CredentialStore> store);

// ---- The shared record ------------------------------------------------------------------

// Serialises every read-modify-write of the shared item in this process.
extern std::mutex VAULT_LOCK;

// The shared record as stored (an empty object when there is no item yet).
[[nodiscard]] Result<Json> shared_vault();

// "kiv-session", or "kiv-session-" followed by 1 to 20 ASCII digits.
[[nodiscard]] Result<void> valid_kiv_key(std::string_view key);

[[nodiscard]] Result<std::optional<std::string>> kiv_session_load(std::string_view key);
[[nodiscard]] Result<void> kiv_session_save(std::string_view key, std::string_view value);
[[nodiscard]] Result<void> kiv_session_forget(std::string_view key);

// Removes the provider keys "anthropic", "openai" and "google" left by earlier versions;
// writes only when one of them was present.
[[nodiscard]] Result<void> retire_provider_keys();

// Removes the Grok Build sign-in and the shared item (erase of all local data).
[[nodiscard]] Result<void> erase_all();

}  // namespace studio_core::vault

namespace studio_core::kiv {

// The vault as the platform client holds it.
class Vault {
public:
    virtual ~Vault() = default;
    [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view key) = 0;
    [[nodiscard]] virtual Result<void> write(std::string_view key, std::string_view value) = 0;
    [[nodiscard]] virtual Result<void> remove(std::string_view key) = 0;
};

// The device vault: the shared item of the process-wide credential store.
class SystemVault : public Vault {
public:
    Result<std::optional<std::string>> read(std::string_view key) override;
    Result<void> write(std::string_view key, std::string_view value) override;
    Result<void> remove(std::string_view key) override;
};

}  // namespace studio_core::kiv
