#pragma once

// Files and folders of tests: whole-file reads, a private temporary folder,
// and a private settings profile for the process.

#include <filesystem>
#include <string>

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A new folder under the temporary folder, named from `prefix`, removed with
// everything in it when the object goes.
class CTempDir {
public:
    explicit CTempDir(const std::string& prefix = "talvane-test");
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// One private profile per process: the settings store takes its folder from
// XDG_CONFIG_HOME when the first key of the process opens, so a test file
// defines one of these at namespace scope (set before main runs).
class CIsolatedProfile {
public:
    explicit CIsolatedProfile(const std::string& prefix);
    const std::filesystem::path& Root() const { return m_dir.Path(); }

private:
    CTempDir m_dir;
};
