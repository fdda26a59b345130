#include "app/commandline.h"
#include "app/headless.h"
#include "ui/gui.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// `talvane`, `talvane SESSION.tvf` and `talvane /i` open the windows; every
// other form is a command of its own.
bool IsGuiCommandLine(int argc, char** argv)
{
    if (argc == 1)
        return true;
    return argc == 2 && std::string_view(argv[1]).rfind("--", 0) != 0 &&
           std::string_view(argv[1]) != "-h" && std::string_view(argv[1]) != "-v";
}

bool HaveDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0') ||
           (platform != nullptr && *platform != '\0');
}

} // namespace

int main(int argc, char** argv)
{
    if (IsGuiCommandLine(argc, argv)) {
        if (HaveDisplay())
            return RunGui(argc, argv);
        // No windows here: watch the session (or this computer) headless.
        std::fprintf(stderr, "No display: running headless (talvane --headless).\n");
        const bool hidden =
            argc == 2 && (std::string_view(argv[1]) == "/i" || std::string_view(argv[1]) == "/I");
        if (argc == 2 && !hidden)
            return RunHeadless({argv + 1, 1}, argv[0], stdout, stderr);
        return RunHeadless({}, argv[0], stdout, stderr);
    }
    return RunCommandLine(argc, argv);
}
