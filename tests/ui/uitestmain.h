/*
 * Supplies the scaffolding for the window tests: a gtest printer for QString, two helpers that
 * drive the Qt event loop from test code, and a macro that expands to main(). Main sets the
 * environment before QApplication exists, so Qt reads the temporary config and data dirs and the
 * offscreen platform at startup. QApplication is then constructed before gtest runs, so the test
 * bodies can create widgets.
 */
#pragma once

// main() of the window tests: a private settings profile, the private
// network of the collector tests, and a QApplication on the offscreen
// platform (no display needed).

#include "support/collectorfixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <unistd.h>

// Readable QStrings in assertion messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

// Runs the event loop until the condition holds; false after the limit.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kCollectorPatience)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before the timeout, so a condition that already holds returns true
    // even with a zero limit.
    while (!condition()) {
        if (timer.elapsed() > limit.count())
            return false;
        // Each pass handles events for at most 10 ms, then sleeps 2 ms so an empty queue does not
        // spin. The limit can therefore be overshot by roughly one pass.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        usleep(2000);
    }
    return true;
}

// Handles what is queued now (posted refreshes), without waiting.
inline void PumpPosted()
{
    // Three passes also handle events posted while earlier ones were handled, such as a refresh
    // that posts another. Longer chains stay queued.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// QApplication takes argc by reference and strips its own options before InitGoogleTest parses the
// rest. Errors from remove_all go into an error_code instead of being thrown, so cleanup never
// changes the result.
#define TALVANE_UI_TEST_MAIN                                                                       \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        namespace fs = std::filesystem;                                                            \
        std::string pattern = (fs::temp_directory_path() / "talvane-ui-XXXXXX").string();          \
        const fs::path root = mkdtemp(pattern.data());                                             \
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);                                   \
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);                                       \
        setenv("QT_QPA_PLATFORM", "offscreen", 1);                                                 \
        if (!EnsurePrivateNetwork()) {                                                             \
            std::fprintf(stderr, "needs a private network namespace (scripts/in-netns)\n");        \
            return 1;                                                                              \
        }                                                                                          \
        QApplication app(argc, argv);                                                              \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        const int result = RUN_ALL_TESTS();                                                        \
        std::error_code ignored;                                                                   \
        fs::remove_all(root, ignored);                                                             \
        return result;                                                                             \
    }
