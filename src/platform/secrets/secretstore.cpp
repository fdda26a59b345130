/*
 * Stores, looks up and deletes host passwords in the desktop Secret Service through libsecret's
 * synchronous calls, with one fixed schema and the reference as the key attribute. Each public
 * operation first checks that the reference is non-empty UTF-8, then opens a fresh service
 * connection, builds an attribute table whose strings borrow from the caller's std::strings, and
 * makes one service call. GLib objects and tables are released through unique_ptr deleters, and
 * CError owns any GError and maps it to a kSecret code with a sentence for `message`. Storing also
 * refuses early when the default collection is locked, so no unlock prompt can appear.
 */
#include "platform/secrets/secretstore.h"

#include "platform/uuid.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::secrets {

namespace {

// Sentences written to `message`; kNoService also starts the text Classify builds for bus and I/O
// errors.
constexpr const char* kNoService = "no keyring service on the session bus";
constexpr const char* kLocked = "keyring locked";
constexpr const char* kNotFound = "no password under this reference in the system keyring";

// Items of this program: found by "reference"; "host" and "user" only tell
// a person browsing the keyring whose password it is.
const SecretSchema* HostPasswordSchema()
{
    // Built once, on first use, by a function-local static and never freed. Without
    // SECRET_SCHEMA_DONT_MATCH_NAME, libsecret also matches the schema name, so items of other
    // schemas that share a reference are not touched.
    static const SecretSchema* const schema = secret_schema_new(
        "org.talvane.HostPassword", SECRET_SCHEMA_NONE, "reference", SECRET_SCHEMA_ATTRIBUTE_STRING,
        "host", SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

// Deleter that lets GObjectPtr release libsecret objects with g_object_unref on every return path,
// including early ones.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_hash_table_unref frees only the table: keys and values were inserted without destroy functions
// and are borrowed.
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns the GError a call may set.
class CError {
public:
    CError() = default;
    ~CError() { g_clear_error(&m_error); }
    CError(const CError&) = delete;
    CError& operator=(const CError&) = delete;

    // Passed as the GError** argument of a libsecret call; the destructor clears whatever that
    // call set.
    GError** Out() { return &m_error; }
    bool IsSet() const { return m_error != nullptr; }

    // The result code and sentence for the error of a call made on an open
    // service.
    int Classify(std::string& message) const
    {
        // An unset error classifies as kSecretOk. Callers test IsSet first, because a false return
        // without an error must still count as kSecretFailed.
        if (m_error == nullptr)
            return kSecretOk;
        if (g_error_matches(m_error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
            message = kLocked;
            return kSecretLocked;
        }
        if (g_error_matches(m_error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
            message = kNotFound;
            return kSecretNotFound;
        }
        // I/O or D-Bus errors are taken as a lost connection; a daemon that exits mid-call gives
        // kSecretNoService with the library's text in parentheses.
        if (m_error->domain == G_IO_ERROR || m_error->domain == G_DBUS_ERROR) {
            // The bus or the service went away between the calls.
            message = std::string(kNoService) + " (" + m_error->message + ")";
            return kSecretNoService;
        }
        // Any other error becomes kSecretFailed and keeps the library's own wording.
        message = std::string("the system keyring refused: ") + m_error->message;
        return kSecretFailed;
    }

private:
    GError* m_error = nullptr;
};

// A fresh connection to the service (no cached proxy survives a restart of
// the keyring daemon); null with kSecretNoService in `result` when none.
GObjectPtr<SecretService> OpenService(int& result, std::string& message)
{
    CError error;
    // SECRET_SERVICE_OPEN_SESSION sets up the transfer session at once, so later loads and stores
    // need no extra step; the call blocks until the bus answers or times out.
    GObjectPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.Out()));
    // A null service and a set error both count as no service; unlike Classify, this path drops
    // the GError's text.
    if (service == nullptr || error.IsSet()) {
        message = kNoService;
        result = kSecretNoService;
        return nullptr;
    }
    result = kSecretOk;
    return service;
}

// The attribute table; the strings must outlive it.
AttributesPtr Attributes(const std::string& reference, const SecretOwner* owner)
{
    // The table has no destroy functions: the literal keys and the c_str() pointers are borrowed,
    // so it must be destroyed before `reference` or `owner` changes or dies.
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("reference"),
                        const_cast<char*>(reference.c_str()));
    // A null owner gives a table with the reference only. Lookup and delete use this form, so they
    // match whatever host and user were stored.
    if (owner != nullptr) {
        g_hash_table_insert(table.get(), const_cast<char*>("host"),
                            const_cast<char*>(owner->hostName.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("user"),
                            const_cast<char*>(owner->userName.c_str()));
    }
    return table;
}

// kSecretLocked when the default keyring exists and is locked (storing would
// otherwise ask to unlock it through a prompt).
int CheckDefaultUnlocked(SecretService* service, std::string& message)
{
    CError error;
    // A missing default alias returns null without an error, and storing then goes ahead; only an
    // existing, locked collection is refused.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.Out()));
    if (error.IsSet())
        return error.Classify(message);
    if (collection != nullptr && secret_collection_get_locked(collection.get())) {
        message = kLocked;
        return kSecretLocked;
    }
    return kSecretOk;
}

int LoadItemSecret(SecretItem* item, std::string& password, std::string& message)
{
    // A locked item is reported, not unlocked, so no prompt can appear.
    if (secret_item_get_locked(item)) {
        message = kLocked;
        return kSecretLocked;
    }
    CError error;
    // A false return without a GError still counts as a failure.
    if (!secret_item_load_secret_sync(item, nullptr, error.Out()))
        return error.IsSet() ? error.Classify(message) : kSecretFailed;
    // Null here means the secret did not load, which is reported as locked; a non-null value is a
    // new reference, released below.
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
        message = kLocked;
        return kSecretLocked;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by length, so embedded NUL bytes survive.
    password.assign(bytes, length);
    secret_value_unref(value);
    return kSecretOk;
}

// References come from session files: one the bus cannot carry (it must be
// UTF-8) is refused here rather than by the D-Bus library.
bool IsUsableReference(const std::string& reference, std::string& message)
{
    // Empty and non-UTF-8 references are refused before any bus traffic; the callers report them
    // as kSecretNotFound.
    if (!reference.empty() &&
        g_utf8_validate(reference.data(), static_cast<gssize>(reference.size()), nullptr))
        return true;
    message = "not a valid keyring reference";
    return false;
}

} // namespace

std::string NewSecretReference()
{
    return platform::NewUuid();
}

namespace {

// The service for an operation on one stored password: null, with the result
// and message set, for a reference that cannot be one or no service.
GObjectPtr<SecretService> OpenForReference(const std::string& reference, int& result,
                                           std::string& message)
{
    // A reference that cannot be valid cannot name a stored item, so it reports kSecretNotFound
    // rather than a bus error.
    if (!IsUsableReference(reference, message)) {
        result = kSecretNotFound;
        return GObjectPtr<SecretService>();
    }
    return OpenService(result, message);
}

} // namespace

int StorePassword(const std::string& reference, const SecretOwner& owner,
                  const std::string& password, std::string& message)
{
    int result = kSecretOk;
    // Every call opens and releases its own connection, so no proxy is shared between threads.
    GObjectPtr<SecretService> service = OpenForReference(reference, result, message);
    if (service == nullptr)
        return result;
    // Checked before storing, so a locked default keyring gives kSecretLocked instead of an unlock
    // prompt.
    result = CheckDefaultUnlocked(service.get(), message);
    if (result != kSecretOk)
        return result;
    const AttributesPtr attributes = Attributes(reference, &owner);
    // For user u and host h the label ends in "password of u@h"; with an empty user name it ends
    // in the host alone.
    const std::string label = "Talvane: password of " +
                              (owner.userName.empty() ? std::string() : owner.userName + "@") +
                              owner.hostName;
    // The value copies the password with an explicit length, so embedded NULs are kept; the local
    // reference is dropped right after the store.
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    CError error;
    // When an item in the collection already has these attributes, libsecret updates it rather
    // than adding a second one.
    const gboolean stored = secret_service_store_sync(service.get(), HostPasswordSchema(),
                                                      attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, error.Out());
    secret_value_unref(value);
    if (stored)
        return kSecretOk;
    return error.IsSet() ? error.Classify(message) : kSecretFailed;
}

int LookupPassword(const std::string& reference, std::string& password, std::string& message)
{
    // Cleared first, so every failure path leaves the output empty.
    password.clear();
    int result = kSecretOk;
    GObjectPtr<SecretService> service = OpenForReference(reference, result, message);
    if (service == nullptr)
        return result;
    const AttributesPtr attributes = Attributes(reference, nullptr);
    CError error;
    // Without SECRET_SEARCH_ALL at most one item comes back. Without the unlock and load flags,
    // nothing is unlocked or loaded here; LoadItemSecret does the loading.
    GList* items = secret_service_search_sync(service.get(), HostPasswordSchema(), attributes.get(),
                                              SECRET_SEARCH_NONE, nullptr, error.Out());
    if (error.IsSet()) {
        // Any returned list is freed before returning; g_list_free_full accepts null.
        g_list_free_full(items, g_object_unref);
        return error.Classify(message);
    }
    // An empty list means no item matched.
    if (items == nullptr) {
        message = kNotFound;
        return kSecretNotFound;
    }
    result = LoadItemSecret(static_cast<SecretItem*>(items->data), password, message);
    g_list_free_full(items, g_object_unref);
    return result;
}

int DeletePassword(const std::string& reference, std::string& message)
{
    int result = kSecretOk;
    GObjectPtr<SecretService> service = OpenForReference(reference, result, message);
    if (service == nullptr)
        return result;
    const AttributesPtr attributes = Attributes(reference, nullptr);
    CError error;
    // clear_sync returns false without an error when nothing matched; that case is reported as
    // kSecretNotFound below.
    if (secret_service_clear_sync(service.get(), HostPasswordSchema(), attributes.get(), nullptr,
                                  error.Out()))
        return kSecretOk;
    if (error.IsSet())
        return error.Classify(message);
    message = kNotFound;
    return kSecretNotFound;
}

int CheckSecretService(std::string& message)
{
    int result = kSecretOk;
    // The connection only tests reachability and is released when `service` leaves scope; the
    // result comes from OpenService.
    const GObjectPtr<SecretService> service = OpenService(result, message);
    return result;
}

} // namespace platform::secrets
