#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The program's icon in the notification area as the notifications use it:
// balloon tips, the flashing icon and the "Resource Triggered" dialog. The
// GUI implements it over its tray icon; without one the headless form below
// writes each balloon as one line to standard output.
//
// Threads: called from notification threads. An implementation whose icon
// lives on the user-interface thread hands the calls over to that thread;
// ShowTriggeredDialog returns only when the dialog has been closed.
namespace platform {

// Balloon icon kinds (the classic NIIF_ values).
inline constexpr int NIIF_NONE = 0;
inline constexpr int NIIF_INFO = 1;
inline constexpr int NIIF_WARNING = 2;
inline constexpr int NIIF_ERROR = 3;

// Longest balloon text and title, in bytes; longer ones are cut by
// CutBalloonText.
inline constexpr std::size_t kBalloonTextMax = 255;
inline constexpr std::size_t kBalloonTitleMax = 63;

// Icon resources of the flashing animation (six frames of a blinking icon).
inline constexpr int IDI_FLASH_FIRST = 155;
inline constexpr int IDI_FLASH_LAST = 160;

// The texts of the "Resource Triggered" dialog, each filled in already.
struct TriggeredDialog {
    std::string title;        // window title; left unchanged when empty
    std::string hostName;     // Host Details: Name
    std::string connected;    // Host Details: Connected
    std::string triggered;    // Host Details: Triggered
    std::string resourceName; // Resource Details: Name
    std::string resourceType; // Resource Details: Type
    std::string values;       // Resource Details: Values
    std::string rule;         // Resource Details: Rule
    // The trigger that fired, for the window's Acknowledge and Snooze
    // (ResourceType, position, rule id); no host name: none.
    std::string ackHostName;
    std::int32_t ackResourceType = 0;
    std::int32_t ackResourceIndex = 0;
    std::string ackRuleId;
};

// The dialog's content as one message text, for prompts that show plain text:
// the title, then one "Label: value" line per field.
std::string TriggeredDialogText(const TriggeredDialog& dialog);

// Cuts text to at most max bytes, never inside a UTF-8 sequence.
std::string CutBalloonText(const std::string& text, std::size_t max);

class ITray {
public:
    virtual ~ITray() = default;
    // Shows a balloon over the icon for timeoutSeconds; the texts are cut
    // already. False when balloons cannot be shown.
    virtual bool ShowBalloon(const std::string& text, const std::string& title, int iconKind,
                             int timeoutSeconds) = 0;
    // Replaces the animation's frames (icon resource numbers, in order).
    virtual void SetIconList(const std::vector<int>& iconIds) = 0;
    // Cycles the frames every stepMs for durationSeconds (0: until replaced),
    // then puts the normal icon back. A later call replaces a running one.
    virtual void Animate(int stepMs, int durationSeconds) = 0;
    // Shows the dialog modally. This form asks Prompt() with
    // TriggeredDialogText and an OK button.
    virtual void ShowTriggeredDialog(const TriggeredDialog& dialog);
};

// Without a display: each balloon becomes the line "<title>: <text>" on
// standard output (line breaks of the text become blanks); the animation is
// ignored; the dialog goes to Prompt().
class CHeadlessTray : public ITray {
public:
    bool ShowBalloon(const std::string& text, const std::string& title, int iconKind,
                     int timeoutSeconds) override;
    void SetIconList(const std::vector<int>& iconIds) override;
    void Animate(int stepMs, int durationSeconds) override;
};

// Process-wide tray; never null. SetTray(nullptr) restores the headless one.
// An implementation must stay valid until no notification can use it any
// more.
ITray& Tray();
void SetTray(ITray* tray);

} // namespace platform
