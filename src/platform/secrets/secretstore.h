#pragma once

// Host passwords kept in the system keyring (the Secret Service of the
// desktop session, reached through libsecret on the session bus) instead of
// the session file. A password is found by its reference, an opaque text the
// session file stores in its place; host and user name go along as item
// attributes so that a keyring browser shows whose password it is.
//
// Every call is synchronous (a few D-Bus round trips, bounded by the bus's
// reply time-out), opens its own connection to the service and may be made
// from any thread. Nothing here prompts: an item or a default keyring that
// is locked is reported as kSecretLocked, never unlocked through a dialog.
// Results are the codes below; `message` receives a plain sentence for every
// result but kSecretOk ("no keyring service on the session bus", "keyring
// locked", ...), fit to follow "the password ...: ".

#include <string>

namespace platform::secrets {

inline constexpr int kSecretOk = 0;
inline constexpr int kSecretNotFound = -1;  // no password stored under the reference
inline constexpr int kSecretNoService = -2; // no Secret Service reachable on the session bus
inline constexpr int kSecretLocked = -3;    // the item or the default keyring is locked
inline constexpr int kSecretFailed = -4;    // the service refused; message has its words

// Who a password belongs to, for the item's label and attributes.
struct SecretOwner {
    std::string hostName;
    std::string userName;
};

// A new reference (a random UUID); references never repeat.
std::string NewSecretReference();

// Stores (or replaces) the password under `reference` in the default
// keyring.
int StorePassword(const std::string& reference, const SecretOwner& owner,
                  const std::string& password, std::string& message);
// The password stored under `reference`, byte for byte.
int LookupPassword(const std::string& reference, std::string& password, std::string& message);
// Removes the password stored under `reference`; kSecretNotFound when there
// was none.
int DeletePassword(const std::string& reference, std::string& message);
// kSecretOk when a Secret Service answers on the session bus, else
// kSecretNoService with the reason.
int CheckSecretService(std::string& message);

} // namespace platform::secrets
