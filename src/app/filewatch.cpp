/*
 * Detects changes to a file by comparing successive stat results, and locates the settings file
 * under the user's configuration directory.
 */
#include "app/filewatch.h"

#include "platform/version.h"

#include <cstdlib>
#include <sys/stat.h>

// m_last is initialised from Read, which needs m_strPath already set; the header declares it
// first, so it is.
CFileWatch::CFileWatch(std::string path) : m_strPath(std::move(path)), m_last(Read()) {}

CFileWatch::Stamp CFileWatch::Read() const
{
    struct stat info {};
    Stamp stamp;
    // A failed stat leaves an all-default stamp with exists false, so a file that stays missing
    // never reports a change.
    if (stat(m_strPath.c_str(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    // Seconds and nanoseconds are folded into one count. For example, 2 s and 5 ns give
    // 2,000,000,005.
    stamp.mtimeNs =
        static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
    return stamp;
}

bool CFileWatch::Changed()
{
    const Stamp now = Read();
    if (now == m_last)
        return false;
    m_last = now;
    return true;
}

std::string SettingsFilePath()
{
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path. Otherwise the path falls back to
    // ~/.config, and without HOME to a relative ".config".
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        base = std::string(home) + "/.config";
    else
        base = ".config";
    return base + "/" + kCompanyName + "/" + kProductName + ".conf";
}
