/*
 * Holds the process-wide tray pointer with a headless fallback, builds the plain-text form of the
 * triggered dialog and cuts balloon text on UTF-8 boundaries. The headless tray prints each
 * balloon to standard output and ignores the animation calls.
 */
#include "platform/tray.h"

#include "platform/prompt.h"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {
CHeadlessTray g_headlessTray;
// The release store in SetTray pairs with the acquire load in Tray, so notification threads see a
// tray fully built before SetTray.
std::atomic<ITray*> g_tray{nullptr};
} // namespace

std::string TriggeredDialogText(const TriggeredDialog& dialog)
{
    std::string text;
    if (!dialog.title.empty())
        text = dialog.title + "\n\n";
    text += "Name: " + dialog.hostName + "\n";
    text += "Connected: " + dialog.connected + "\n";
    text += "Triggered: " + dialog.triggered + "\n\n";
    text += "Resource: " + dialog.resourceName + "\n";
    text += "Type: " + dialog.resourceType + "\n";
    text += "Values: " + dialog.values + "\n";
    text += "Rule: " + dialog.rule;
    return text;
}

std::string CutBalloonText(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    // For example, with max 5 and "é" (C3 A9) in bytes 4 and 5, text[5] is a continuation byte, so
    // end moves to 4 and four bytes are kept.
    std::size_t end = max;
    // Step back over continuation bytes so the cut falls before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void ITray::ShowTriggeredDialog(const TriggeredDialog& dialog)
{
    Prompt().Ask(TriggeredDialogText(dialog), MB_OK | MB_ICONWARNING);
}

// The icon kind and timeout are ignored here.
bool CHeadlessTray::ShowBalloon(const std::string& text, const std::string& title, int, int)
{
    std::string line = title + ": " + text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    // One write per line keeps lines of concurrent runs apart.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

void CHeadlessTray::SetIconList(const std::vector<int>&) {}

void CHeadlessTray::Animate(int, int) {}

ITray& Tray()
{
    ITray* tray = g_tray.load(std::memory_order_acquire);
    return tray ? *tray : g_headlessTray;
}

void SetTray(ITray* tray)
{
    g_tray.store(tray, std::memory_order_release);
}

} // namespace platform
