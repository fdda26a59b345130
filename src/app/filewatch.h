#pragma once

// CFileWatch: tells whether a file changed since the last look, by its
// identity and time stamp (device, inode, size, modification time in
// nanoseconds). Writers that replace the file (write a copy, rename it over
// the old one, as the settings store does) are seen as well as writers in
// place. Polled once a second by the headless runner; one stat per call.
// Not thread-safe: one owner thread.

#include <string>
#include <sys/types.h>

class CFileWatch {
public:
    explicit CFileWatch(std::string path);
    // True when the file differs from the last call (or from construction):
    // changed, replaced, created or removed.
    bool Changed();
    const std::string& Path() const { return m_strPath; }

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp Read() const;

    std::string m_strPath;
    Stamp m_last;
};

// The settings store's file: $XDG_CONFIG_HOME (default ~/.config)
// /Vondrake/Talvane.conf.
std::string SettingsFilePath();
