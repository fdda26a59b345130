/*
 * Test file helpers: ReadFile reads a whole file in binary. CTempDir makes a unique folder with
 * mkdtemp and removes it recursively when destroyed. CIsolatedProfile points the XDG config and
 * data variables at subfolders of its own CTempDir.
 */
#include "testfiles.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CTempDir::CTempDir(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // If mkdtemp fails, m_path stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

CTempDir::~CTempDir()
{
    std::error_code ignored;
    if (!m_path.empty())
        fs::remove_all(m_path, ignored);
}

CIsolatedProfile::CIsolatedProfile(const std::string& prefix) : m_dir(prefix)
{
    setenv("XDG_CONFIG_HOME", (m_dir.Path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_dir.Path() / "data").c_str(), 1);
}
