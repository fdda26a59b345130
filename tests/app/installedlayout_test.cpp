// The program in an installed layout (<prefix>/bin/talvane beside
// <prefix>/share/talvane), started by its bare name through PATH from a
// folder without examples: it finds the example session of its own prefix,
// not the source tree it was built from.

#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstalledLayout, HeadlessFindsTheExampleSessionOfItsPrefixWhenStartedByName)
{
    CTempDir prefix("talvane-prefix");
    fs::create_directories(prefix.Path() / "bin");
    fs::create_directories(prefix.Path() / "share" / "talvane");
    fs::create_directories(prefix.Path() / "run");
    fs::permissions(prefix.Path() / "run", fs::perms::owner_all);
    fs::copy_file(TALVANE_BINARY, prefix.Path() / "bin" / "talvane");
    // The prefix's example names this computer by its address, so it cannot
    // be mistaken for the source tree's.
    std::string example = ReadFile(TALVANE_SOURCE_DIR "/examples/localhost.tvf");
    const std::size_t at = example.find("<HOSTNAME>localhost<");
    ASSERT_NE(at, std::string::npos);
    example.replace(at, 20, "<HOSTNAME>127.0.0.1<");
    const fs::path installed = prefix.Path() / "share" / "talvane" / "localhost.tvf";
    std::ofstream(installed, std::ios::binary) << example;

    const std::string path = (prefix.Path() / "bin").string() + ":/usr/bin:/bin";
    CChildProcess child("/bin/sh", {"-c", "cd / && exec talvane --headless --for 1"},
                        {{"PATH", path},
                         {"XDG_CONFIG_HOME", (prefix.Path() / "config").string()},
                         {"XDG_RUNTIME_DIR", (prefix.Path() / "run").string()},
                         {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""}},
                        (prefix.Path() / "out").string());
    EXPECT_EQ(child.Wait(60s), 0) << child.Err();
    EXPECT_NE(child.Out().find("Watching 1 host(s) of " + installed.string()), std::string::npos)
        << child.Out();
}

} // namespace
