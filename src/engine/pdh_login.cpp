// The login password of a collector: in memory, or in the system keyring
// under the host's reference.

#include "engine/pdh.h"
#include "engine/reasons.h"
#include "platform/secrets/secretstore.h"

// Replaces the reference that ObtainLoginPassword uses for the keyring lookup, under the same lock
// that guards the password and host name.
void CPDH::SetKeyringReference(const std::string& reference)
{
    std::lock_guard guard(m_identityLock);
    m_strKeyringRef = reference;
}

std::string CPDH::GetKeyringReference() const
{
    std::lock_guard guard(m_identityLock);
    return m_strKeyringRef;
}

// Returns true with the in-memory password when one is set or when there is no keyring reference.
// Otherwise it looks the reference up in the system keyring, and on failure logs the host, the
// reference and the code and returns false.
bool CPDH::ObtainLoginPassword(std::string& password)
{
    std::string hostName, reference;
    {
        // All three fields are copied under one lock, so the keyring lookup and the logging run
        // without holding it.
        std::lock_guard guard(m_identityLock);
        password = m_strPassword;
        hostName = m_strHostName;
        reference = m_strKeyringRef;
    }
    if (reference.empty() || !password.empty())
        return true;
    std::string message;
    const int result = platform::secrets::LookupPassword(reference, password, message);
    if (result == platform::secrets::kSecretOk)
        return true;
    m_log.Error("SecretLookup(%s, %s), error: %d%s", hostName.c_str(), reference.c_str(), result,
                reasons::Tail("cannot read the password of host '" + hostName +
                              "' from the system keyring: " + message)
                    .c_str());
    return false;
}
