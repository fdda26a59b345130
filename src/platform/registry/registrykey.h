#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Registry-style access to the current user's settings stores.
//
// A key path reads "Software\<Company>\<Product>[\<subkey>...]", always below
// the current user. Each <Company>\<Product> pair is one store: on Linux the
// INI file $XDG_CONFIG_HOME/<Company>/<Product>.conf (XDG_CONFIG_HOME must be
// set before the first key of the process is opened), on Windows the registry
// key of the same path. Key and value names keep the spelling the program
// uses ("Settings\Email", "SMTPPort"); in the INI form they are
// case-sensitive. Numbers are 32-bit DWORDs, texts UTF-8 strings.
//
// Writes are buffered in the object and reach the store at Close() (or
// destruction). The store file is made readable by its owner only whenever
// it is written, since it may hold credentials.
//
// Threads: one object belongs to one thread at a time; objects for the same
// store may be used from several threads at once (store accesses are
// serialised process-wide, each call holding the lock only briefly).
namespace platform {

// Result of the last call, numbered like the registry's own error codes.
enum RegStatus : long {
    RS_SUCCESS = 0,
    RS_NOT_FOUND = 2,          // key or value missing
    RS_ACCESS_DENIED = 5,      // store not writable, or a key that still has subkeys
    RS_INVALID_HANDLE = 6,     // the object holds no open key
    RS_INVALID_DATA = 13,      // the value is not of the type asked for
    RS_INVALID_PARAMETER = 87, // malformed key path or value name
};

class CRegistryKey {
public:
    CRegistryKey();
    ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Opens the key, creating it when missing (a key holding nothing yet
    // exists in the INI form only once a value is written below it). Fails
    // with RS_ACCESS_DENIED when the store cannot be written.
    long Create(const std::string& path);
    // Opens an existing key only; RS_NOT_FOUND when it holds no value and no
    // subkey.
    long Open(const std::string& path);
    // Writes buffered changes, releases the key. RS_ACCESS_DENIED when the
    // store could not be written.
    long Close();
    bool IsOpen() const;
    long Result() const { return m_lResult; }

    // A value that is missing or of another type yields the default. Numbers
    // stored as text are read in decimal from -2147483648 to 4294967295 and
    // taken modulo 2^32 (so "-1" reads as 0xFFFFFFFF).
    std::uint32_t ReadDword(const std::string& name, std::uint32_t defaultValue);
    std::string ReadString(const std::string& name, const std::string& defaultValue);
    bool HasValue(const std::string& name);

    long WriteDword(const std::string& name, std::uint32_t value);
    long WriteString(const std::string& name, const std::string& value);

    // Removes the value only (a subkey of the same name stays).
    long DeleteValue(const std::string& name);
    // Removes the subkey `name` with its values; refused (RS_ACCESS_DENIED)
    // while it has subkeys of its own.
    long DeleteKey(const std::string& name);
    // The classic combined delete: DeleteValue and, when that succeeded,
    // DeleteKey of the same name. Keeps the result of the last step, so a
    // value without a like-named subkey reports RS_NOT_FOUND after being
    // removed; callers who need to know use DeleteValue.
    long Delete(const std::string& name);

    std::vector<std::string> EnumValues();
    std::vector<std::string> EnumKeys();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
    long m_lResult = RS_INVALID_HANDLE;

    long OpenImpl(const std::string& path, bool create);
    bool CheckOpenAndName(const std::string& name);
    // Names of the values (false) or subkeys (true) under the key.
    std::vector<std::string> EnumChildren(bool bKeys);
};

} // namespace platform
