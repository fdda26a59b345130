#include "app/commandline.h"
#include "app/headless.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#if __has_include("ui/gui.h")
#include "ui/gui.h"
#define TALVANE_HAVE_GUI 1
#endif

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
#ifdef TALVANE_HAVE_GUI
        if (HaveDisplay())
            return RunGui(argc, argv);
#endif
        // No windows here: watch the session (or this computer) headless.
        std::fprintf(stderr, "No display: running headless (talvane --headless).\n");
        char* noArgs[] = {nullptr};
        const bool hidden =
            argc == 2 && (std::string_view(argv[1]) == "/i" || std::string_view(argv[1]) == "/I");
        if (argc == 2 && !hidden)
            return RunHeadless({argv + 1, 1}, argv[0], stdout, stderr);
        return RunHeadless({noArgs, 0}, argv[0], stdout, stderr);
    }
    return RunCommandLine(argc, argv);
}
