/*
 * Keeps the session values as members of one JSON record, which is stored as the secret of a
 * single item. The stores know only service, account and text; the functions on top of them know
 * the record. A change reads the whole record, alters it and writes it back, with VAULT_LOCK held
 * throughout. The store in use is process-wide: the Secret Service by default, or whatever
 * `use_store` installed.
 */
#include "studio-core/vault.hpp"

#include <libsecret/secret.h>

#include <array>

namespace studio_core::vault {

// Without this lock two saves could both read the old record, and the later write would drop the
// other's key. It is not recursive, so code holding it must not call the session functions,
// `retire_provider_keys` or `erase_all`, which take it themselves. It does not guard against other
// processes.
std::mutex VAULT_LOCK;

namespace {

// The mutex covers the pointer only; calls on the store run outside it, on a copy of the shared
// pointer.
struct Installed {
    std::mutex mutex;  // guards `store`
    std::shared_ptr<CredentialStore> store;
};

Installed& installed() {
    static Installed slot;
    return slot;
}

constexpr std::array<std::string_view, 3> PROVIDER_KEYS = {"anthropic", "openai", "google"};

// Serialises the record and stores it as the shared item's secret.
Result<void> store_record(const Json& record) {
    if (store()->set(SERVICE, SHARED_ACCOUNT, dump_compact(record)) != Outcome::done) {
        return fail(std::string(UPDATE_FAILED));
    }
    return ok();
}

// ---- The Secret Service ------------------------------------------------------------------

// Items carry two attributes, the service and the account; the schema name is not matched so
// that items stay reachable whatever schema wrote them.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        // The braces zero the whole attribute table, so the entry after the second has a null
        // name, which ends the list for libsecret.
        SecretSchema s{};
        s.name = "com.velmora.studio.Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// Translates libsecret's answers into outcomes. The calls are synchronous and may block, for
// instance while the user is asked to unlock the keyring.
class SecretServiceStore : public CredentialStore {
public:
    Secret get(std::string_view service, std::string_view account) override {
        if (!reachable()) return Secret{Outcome::unavailable, {}};
        // libsecret needs strings ending in a zero byte, which a string_view does not promise,
        // hence the copies.
        std::string s(service), a(account);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                   s.c_str(), "account", a.c_str(), nullptr);
        // A null result has two meanings, so the error is looked at first: with an error the
        // lookup failed, without one there is no such item.
        if (error) {
            g_error_free(error);
            return Secret{Outcome::failed, {}};
        }
        if (!found) return Secret{Outcome::missing, {}};
        // The text is copied before libsecret's own buffer is cleared and freed.
        Secret secret{Outcome::done, found};
        secret_password_free(found);
        return secret;
    }

    Outcome set(std::string_view service, std::string_view account,
                std::string_view secret) override {
        if (!reachable()) return Outcome::unavailable;
        std::string s(service), a(account), text(secret);
        std::string label = "Velmora (" + a + ")";
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
            "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) g_error_free(error);
        return stored ? Outcome::done : Outcome::failed;
    }

    Outcome remove(std::string_view service, std::string_view account) override {
        if (!reachable()) return Outcome::unavailable;
        std::string s(service), a(account);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                      s.c_str(), "account", a.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return Outcome::failed;
        }
        // False without an error means that nothing matched, which is why it becomes `missing` and
        // not `failed`.
        return removed ? Outcome::done : Outcome::missing;
    }

private:
    // Whether the desktop session offers a Secret Service at all: without one every
    // operation is "unavailable" rather than a refusal of a particular item.
    static bool reachable() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) g_error_free(error);
        if (!service) return false;
        // The getter hands over a reference that must be dropped; only the existence of the
        // service matters here.
        g_object_unref(service);
        return true;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

// ---- MemoryStore ------------------------------------------------------------------------

std::optional<Outcome> MemoryStore::Fault::for_account(std::string_view name) const {
    // An empty account applies the fault to every account. A Fault without an outcome has no
    // effect, since both branches then return nothing.
    if (account.empty() || account == name) return outcome;
    return std::nullopt;
}

Secret MemoryStore::get(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // The fault is checked before the items, so it also hides an item that exists.
    if (auto fault = get_fault_.for_account(account)) return Secret{*fault, {}};
    auto it = items_.find(std::pair<std::string, std::string>(service, account));
    if (it == items_.end()) return Secret{Outcome::missing, {}};
    return Secret{Outcome::done, it->second};
}

Outcome MemoryStore::set(std::string_view service, std::string_view account,
                         std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto fault = set_fault_.for_account(account)) return *fault;
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    // Counts completed changes, including a set that repeats the same value; a fault returns
    // before this point.
    ++writes_;
    return Outcome::done;
}

Outcome MemoryStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto fault = remove_fault_.for_account(account)) return *fault;
    if (items_.erase(std::pair<std::string, std::string>(service, account)) == 0) {
        return Outcome::missing;
    }
    ++writes_;
    return Outcome::done;
}

// Passing no outcome clears the fault. Each call replaces the one before, so reads can fail for
// one named account or for all of them, not for a chosen few.
void MemoryStore::fail_get(std::optional<Outcome> outcome, std::string account) {
    std::lock_guard lock(mutex_);
    get_fault_ = Fault{outcome, std::move(account)};
}

void MemoryStore::fail_set(std::optional<Outcome> outcome, std::string account) {
    std::lock_guard lock(mutex_);
    set_fault_ = Fault{outcome, std::move(account)};
}

void MemoryStore::fail_remove(std::optional<Outcome> outcome, std::string account) {
    std::lock_guard lock(mutex_);
    remove_fault_ = Fault{outcome, std::move(account)};
}

int MemoryStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<std::string> MemoryStore::item(std::string_view account) const {
    // Planned faults are not consulted, so the stored value can be seen even while `get` is set to
    // fail.
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::pair<std::string, std::string>(SERVICE, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

// ---- The process-wide store -------------------------------------------------------------

std::shared_ptr<CredentialStore> store() {
    Installed& slot = installed();
    std::lock_guard lock(slot.mutex);
    // Created on first use, so a store installed beforehand keeps the Secret Service one from
    // being made.
    if (!slot.store) slot.store = secret_service_store();
    return slot.store;
}

void use_store(std::shared_ptr<CredentialStore> store) {
    Installed& slot = installed();
    std::lock_guard lock(slot.mutex);
    // Callers that already hold the old store keep it alive through their own pointer. A null
    // store makes the next `store()` call create the default again.
    slot.store = std::move(store);
}

// ---- The shared record ------------------------------------------------------------------

Result<Json> shared_vault() {
    // A missing item counts as an empty record, so the first save needs no set-up. The other
    // outcomes must stay errors: taken as empty, they would let the next save overwrite a record
    // that merely could not be read.
    Secret secret = store()->get(SERVICE, SHARED_ACCOUNT);
    switch (secret.outcome) {
        case Outcome::missing:
            return Json::object();
        case Outcome::unavailable:
            return fail(std::string(UNAVAILABLE));
        case Outcome::failed:
            return fail(std::string(ACCESS_DENIED));
        case Outcome::done:
            break;
    }
    // Any valid JSON gets through, not only an object, so callers check the shape before they
    // change the record.
    std::optional<Json> record = parse_json(secret.text);
    if (!record) return fail(std::string(RECORD_INVALID));
    return std::move(*record);
}

// Accepts `kiv-session`, or `kiv-session-` with 1 to 20 digits after it: `kiv-session-42` passes,
// `kiv-session-` and `kiv-session-4a` do not. This keeps the session functions away from the other
// members of the shared record.
Result<void> valid_kiv_key(std::string_view key) {
    constexpr std::string_view BARE = "kiv-session";
    constexpr std::string_view PREFIX = "kiv-session-";
    if (key == BARE) return ok();
    if (key.starts_with(PREFIX)) {
        std::string_view digits = key.substr(PREFIX.size());
        bool all_digits = !digits.empty() && digits.size() <= 20;
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) return ok();
    }
    return fail(std::string(INVALID_ITEM));
}

Result<std::optional<std::string>> kiv_session_load(std::string_view key) {
    TRY(valid_kiv_key(key));
    std::lock_guard lock(VAULT_LOCK);
    Json record = TRY(shared_vault());
    const Json* value = member(record, key);
    // A missing member and one that is not a string both read as no session; errors are left for a
    // bad key or an unreadable record.
    if (!value || !value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
}

Result<void> kiv_session_save(std::string_view key, std::string_view value) {
    TRY(valid_kiv_key(key));
    std::lock_guard lock(VAULT_LOCK);
    Json record = TRY(shared_vault());
    // A record that is JSON `null` holds nothing that could be lost, so it may start afresh as an
    // object.
    if (record.is_null()) record = Json::object();
    // A record of another shape is not ours to reshape: refuse rather than lose it.
    if (!record.is_object()) return fail(std::string(RECORD_INVALID));
    record[std::string(key)] = std::string(value);
    return store_record(record);
}

Result<void> kiv_session_forget(std::string_view key) {
    TRY(valid_kiv_key(key));
    std::lock_guard lock(VAULT_LOCK);
    Json record = TRY(shared_vault());
    // Forgetting a key that is not there succeeds without a write, so the call can be repeated.
    if (!record.is_object() || !record.contains(key)) return ok();
    record.erase(std::string(key));
    return store_record(record);
}

Result<void> retire_provider_keys() {
    std::lock_guard lock(VAULT_LOCK);
    Json record = TRY(shared_vault());
    if (!record.is_object()) return ok();
    bool removed = false;
    for (std::string_view key : PROVIDER_KEYS) {
        // The erase stands left of `||` so that it runs for every key; the other way round, the
        // first removal would short-circuit the rest and leave them in the record.
        removed = record.erase(std::string(key)) > 0 || removed;
    }
    // The record is written back only when something was removed, so repeated runs just read it.
    if (!removed) return ok();
    return store_record(record);
}

Result<void> erase_all() {
    // This item is separate from the shared record, so it is removed without VAULT_LOCK. A failure
    // here returns before the shared item is touched, while an item already gone counts as
    // removed.
    switch (store()->remove(SERVICE, GROK_ACCOUNT)) {
        case Outcome::done:
        case Outcome::missing:
            break;
        case Outcome::unavailable:
            return fail(std::string(UNAVAILABLE));
        case Outcome::failed:
            return fail(std::string(GROK_REMOVE_FAILED));
    }
    std::lock_guard lock(VAULT_LOCK);
    // A store may hold more than one item under the same names; three passes clear those too.
    for (int pass = 0; pass < 3; ++pass) {
        Outcome outcome = store()->remove(SERVICE, SHARED_ACCOUNT);
        if (outcome == Outcome::failed) return fail(std::string(ERASE_FAILED));
    }
    return ok();
}

}  // namespace studio_core::vault

namespace studio_core::kiv {

// The three methods only forward: key checks, locking and error texts come from the vault
// functions, so callers must not hold VAULT_LOCK.
Result<std::optional<std::string>> SystemVault::read(std::string_view key) {
    return vault::kiv_session_load(key);
}

Result<void> SystemVault::write(std::string_view key, std::string_view value) {
    return vault::kiv_session_save(key, value);
}

Result<void> SystemVault::remove(std::string_view key) {
    return vault::kiv_session_forget(key);
}

}  // namespace studio_core::kiv
