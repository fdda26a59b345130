/*
 * Gives a registry-like key API on top of QSettings: a path Software\Org\App\... chooses the
 * user's native store of Org and App, and the rest of the path becomes a '/'-joined group inside
 * it. A CRegistryKey owns one Impl while it is open; reads and writes go straight to that
 * QSettings, writes only mark it dirty, and Close syncs a dirty store to disk with an owner-only
 * file mode. Registry subkeys map to settings groups and registry values map to settings keys.
 * Every method records its outcome in m_lResult and takes StoreLock before touching QSettings.
 */
#include "platform/registry/registrykey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace {

// Every use of the store in the process goes through this lock. Settings
// are read and written rarely, and one lock keeps the settings library's
// process-wide file cache (and the time-zone state it touches when it
// checks file times) out of concurrent use.
std::mutex& StoreLock()
{
    static std::mutex lock;
    return lock;
}

struct ParsedPath {
    QString company;
    QString product;
    QString group; // subkeys joined with '/', empty for the product key itself
};

std::optional<ParsedPath> ParseKeyPath(const std::string& path)
{
    // Example: Software\Org\App\Sub\Leaf gives company Org, product App and group Sub/Leaf, while
    // Software\Org\App gives an empty group; the first part matches Software in any letter case.
    const QStringList parts = QString::fromStdString(path).split(QLatin1Char('\\'));
    if (parts.size() < 3 || parts[0].compare(QLatin1String("Software"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    // Empty parts, from a doubled or trailing backslash, are rejected as well.
    for (const QString& part : parts) {
        // '/' is the store's own separator and would silently split a name.
        if (part.isEmpty() || part.contains(QLatin1Char('/')))
            return std::nullopt;
    }
    ParsedPath parsed;
    parsed.company = parts[1];
    parsed.product = parts[2];
    parsed.group = parts.mid(3).join(QLatin1Char('/'));
    return parsed;
}

bool IsValidValueName(const std::string& name)
{
    // Value names may hold neither separator: '/' would reach into a subgroup, and a backslash
    // separates the parts of key paths.
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// INI stores keep every value as text; the native registry and values
// written earlier in this process keep their number type.
std::optional<std::uint32_t> ToDword(const QVariant& value)
{
    std::int64_t number = 0;
    switch (value.typeId()) {
    // Numbers written in this process come back as quint32, that is UInt, from WriteDword.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        number = value.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        break;
    }
    case QMetaType::QString: {
        // Text must be a whole base-10 number after trimming: " 42 " reads 42, while "42x", "0x2A"
        // and "+42" are invalid data.
        const std::string text = value.toString().trimmed().toStdString();
        const char* first = text.data();
        const char* last = first + text.size();
        const auto [end, ec] = std::from_chars(first, last, number, 10);
        if (text.empty() || ec != std::errc() || end != last)
            return std::nullopt;
        break;
    }
    default:
        return std::nullopt;
    }
    // The range -2^31 to 2^32-1 accepts both signed and unsigned 32-bit forms; a negative number
    // wraps, so -1 reads as 4294967295.
    if (number < INT32_MIN || number > static_cast<std::int64_t>(UINT32_MAX))
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::optional<std::string> ToText(const QVariant& value)
{
    // An unquoted text with commas, as a person may write it into the INI
    // file, comes back as a list.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1String(", ")).toStdString();
    // Byte arrays come back as their raw bytes, with no text decoding.
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray().toStdString();
    if (!value.canConvert<QString>())
        return std::nullopt;
    return value.toString().toStdString();
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The store may hold credentials: create it owner-only before the first
// write so no other reader ever sees it; rewrites keep the file's mode.
void PrepareOwnerOnlyFile(const QString& path)
{
#if !defined(Q_OS_WIN)
    const QFileInfo info(path);
    if (info.exists())
        return;
    QDir().mkpath(info.absolutePath());
    QFile file(path);
    // NewOnly fails when the file already exists, so an existing store is never truncated; the
    // empty file only makes the owner-only mode exist before sync fills it.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly))
        file.close();
#else
    (void)path;
#endif
}

void RestrictToOwner(const QString& path)
{
#if !defined(Q_OS_WIN)
    // Forces owner-only mode after every sync, also on a store that already existed with a wider
    // mode.
    if (QFileInfo::exists(path))
        QFile::setPermissions(path, kOwnerOnly);
#else
    (void)path;
#endif
}

} // namespace

// State of one open key: the product's store, the key's group within it, and whether there are
// unsynced writes.
struct CRegistryKey::Impl {
    std::unique_ptr<QSettings> settings;
    QString group;
    // Set by every successful write or delete; only then does Close sync and fix the file mode.
    bool dirty = false;

    QString KeyOf(const std::string& name) const
    {
        const QString qname = QString::fromStdString(name);
        // Example: group Sub/Leaf and name Width give the settings key Sub/Leaf/Width.
        return group.isEmpty() ? qname : group + QLatin1Char('/') + qname;
    }

    // Child keys and groups of `path` (relative to the store root).
    std::pair<QStringList, QStringList> Children(const QString& path)
    {
        // The store root needs no beginGroup; in the result, first holds the values and second the
        // subkeys.
        if (!path.isEmpty())
            settings->beginGroup(path);
        std::pair<QStringList, QStringList> children{settings->childKeys(),
                                                     settings->childGroups()};
        if (!path.isEmpty())
            settings->endGroup();
        return children;
    }
};

CRegistryKey::CRegistryKey() = default;

CRegistryKey::~CRegistryKey()
{
    Close();
}

bool CRegistryKey::IsOpen() const
{
    return m_pImpl != nullptr;
}

long CRegistryKey::Create(const std::string& path)
{
    return OpenImpl(path, true);
}

long CRegistryKey::Open(const std::string& path)
{
    return OpenImpl(path, false);
}

long CRegistryKey::OpenImpl(const std::string& path, bool create)
{
    // Closing first syncs any pending writes of a previously opened key, even when the new path
    // then fails to parse.
    Close();
    const std::optional<ParsedPath> parsed = ParseKeyPath(path);
    if (!parsed)
        return m_lResult = RS_INVALID_PARAMETER;

    const std::lock_guard lock(StoreLock());

    auto impl = std::make_unique<Impl>();
    impl->settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                 parsed->company, parsed->product);
    // Only the user's own store counts: no organisation-wide or system files.
    impl->settings->setFallbacksEnabled(false);
    impl->group = parsed->group;

    if (create) {
        // Create writes nothing yet: the key appears in the store only once a value is written and
        // the key is closed.
        if (!impl->settings->isWritable())
            return m_lResult = RS_ACCESS_DENIED;
    } else {
        // Open treats a key with neither values nor subkeys as missing.
        const auto [keys, groups] = impl->Children(impl->group);
        if (keys.isEmpty() && groups.isEmpty())
            return m_lResult = RS_NOT_FOUND;
    }
    m_pImpl = std::move(impl);
    return m_lResult = RS_SUCCESS;
}

long CRegistryKey::Close()
{
    // Closing a key that is not open, as the destructor may do, only reports RS_INVALID_HANDLE.
    if (!m_pImpl)
        return m_lResult = RS_INVALID_HANDLE;
    const std::lock_guard lock(StoreLock());
    long result = RS_SUCCESS;
    if (m_pImpl->dirty) {
        const QString file = m_pImpl->settings->fileName();
        // The owner-only file must exist before sync writes values that may be credentials into
        // it, and the mode is forced again afterwards.
        PrepareOwnerOnlyFile(file);
        m_pImpl->settings->sync();
        // A failed sync is reported as RS_ACCESS_DENIED, but the key is closed all the same.
        if (m_pImpl->settings->status() != QSettings::NoError)
            result = RS_ACCESS_DENIED;
        RestrictToOwner(file);
    }
    m_pImpl.reset();
    return m_lResult = result;
}

bool CRegistryKey::CheckOpenAndName(const std::string& name)
{
    if (!m_pImpl) {
        m_lResult = RS_INVALID_HANDLE;
        return false;
    }
    if (!IsValidValueName(name)) {
        m_lResult = RS_INVALID_PARAMETER;
        return false;
    }
    return true;
}

std::uint32_t CRegistryKey::ReadDword(const std::string& name, std::uint32_t defaultValue)
{
    if (!CheckOpenAndName(name))
        return defaultValue;
    const std::lock_guard lock(StoreLock());
    const QVariant value = m_pImpl->settings->value(m_pImpl->KeyOf(name));
    // A missing value and an unconvertible one both return defaultValue; only m_lResult tells them
    // apart, as RS_NOT_FOUND or RS_INVALID_DATA.
    if (!value.isValid()) {
        m_lResult = RS_NOT_FOUND;
        return defaultValue;
    }
    const std::optional<std::uint32_t> number = ToDword(value);
    if (!number) {
        m_lResult = RS_INVALID_DATA;
        return defaultValue;
    }
    m_lResult = RS_SUCCESS;
    return *number;
}

std::string CRegistryKey::ReadString(const std::string& name, const std::string& defaultValue)
{
    if (!CheckOpenAndName(name))
        return defaultValue;
    const std::lock_guard lock(StoreLock());
    const QVariant value = m_pImpl->settings->value(m_pImpl->KeyOf(name));
    if (!value.isValid()) {
        m_lResult = RS_NOT_FOUND;
        return defaultValue;
    }
    std::optional<std::string> text = ToText(value);
    if (!text) {
        m_lResult = RS_INVALID_DATA;
        return defaultValue;
    }
    m_lResult = RS_SUCCESS;
    return std::move(*text);
}

bool CRegistryKey::HasValue(const std::string& name)
{
    if (!CheckOpenAndName(name))
        return false;
    const std::lock_guard lock(StoreLock());
    const bool found = m_pImpl->settings->contains(m_pImpl->KeyOf(name));
    m_lResult = found ? RS_SUCCESS : RS_NOT_FOUND;
    return found;
}

long CRegistryKey::WriteDword(const std::string& name, std::uint32_t value)
{
    if (!CheckOpenAndName(name))
        return m_lResult;
    const std::lock_guard lock(StoreLock());
    // Stored as quint32 so a read in this process takes the number branch of ToDword with no text
    // parsing.
    m_pImpl->settings->setValue(m_pImpl->KeyOf(name), QVariant::fromValue<quint32>(value));
    m_pImpl->dirty = true;
    return m_lResult = RS_SUCCESS;
}

long CRegistryKey::WriteString(const std::string& name, const std::string& value)
{
    if (!CheckOpenAndName(name))
        return m_lResult;
    const std::lock_guard lock(StoreLock());
    m_pImpl->settings->setValue(m_pImpl->KeyOf(name), QString::fromStdString(value));
    m_pImpl->dirty = true;
    return m_lResult = RS_SUCCESS;
}

long CRegistryKey::DeleteValue(const std::string& name)
{
    if (!CheckOpenAndName(name))
        return m_lResult;
    const std::lock_guard lock(StoreLock());
    QSettings& settings = *m_pImpl->settings;
    const QString key = m_pImpl->KeyOf(name);
    if (!settings.contains(key))
        return m_lResult = RS_NOT_FOUND;

    // QSettings::remove also drops everything below a like-named subkey;
    // put that back so only the value goes.
    QList<std::pair<QString, QVariant>> below;
    settings.beginGroup(key);
    // Example: with value A and a subkey A holding x, remove(A) would drop both, so x is saved
    // here and written back as A/x afterwards.
    for (const QString& sub : settings.allKeys())
        below.append({sub, settings.value(sub)});
    settings.endGroup();
    settings.remove(key);
    for (const auto& [sub, value] : below)
        settings.setValue(key + QLatin1Char('/') + sub, value);
    m_pImpl->dirty = true;
    return m_lResult = RS_SUCCESS;
}

long CRegistryKey::DeleteKey(const std::string& name)
{
    if (!CheckOpenAndName(name))
        return m_lResult;
    const std::lock_guard lock(StoreLock());
    const QString key = m_pImpl->KeyOf(name);
    const auto [keys, groups] = m_pImpl->Children(key);
    if (keys.isEmpty() && groups.isEmpty())
        return m_lResult = RS_NOT_FOUND;
    // Only a key without subkeys can be deleted; one with subkeys reports RS_ACCESS_DENIED and
    // stays whole.
    if (!groups.isEmpty())
        return m_lResult = RS_ACCESS_DENIED;
    // Value by value, so that a value named like the key itself stays.
    for (const QString& value : keys)
        m_pImpl->settings->remove(key + QLatin1Char('/') + value);
    m_pImpl->dirty = true;
    return m_lResult = RS_SUCCESS;
}

long CRegistryKey::Delete(const std::string& name)
{
    // A missing value stops here with RS_NOT_FOUND, so a like-named subkey is then left alone.
    if (DeleteValue(name) != RS_SUCCESS)
        return m_lResult;
    // A value without a like-named subkey ends with DeleteKey's RS_NOT_FOUND, although the value
    // itself is already gone.
    return DeleteKey(name);
}

std::vector<std::string> CRegistryKey::EnumChildren(bool bKeys)
{
    std::vector<std::string> names;
    if (!m_pImpl) {
        m_lResult = RS_INVALID_HANDLE;
        return names;
    }
    const std::lock_guard lock(StoreLock());
    const auto children = m_pImpl->Children(m_pImpl->group);
    // Subkeys are the settings groups, hence second for bKeys, and values are the settings keys in
    // first.
    for (const QString& key : bKeys ? children.second : children.first)
        names.push_back(key.toStdString());
    m_lResult = RS_SUCCESS;
    return names;
}

std::vector<std::string> CRegistryKey::EnumValues()
{
    return EnumChildren(false);
}

std::vector<std::string> CRegistryKey::EnumKeys()
{
    return EnumChildren(true);
}

} // namespace platform
