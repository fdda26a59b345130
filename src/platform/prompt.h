#pragma once

#include <optional>
#include <string>

// Questions, messages and file dialogs asked by core code. The GUI answers
// with Qt dialogs, the headless runner with the safe default (and logs the
// question), tests with scripted answers.
namespace platform {

// Button and icon flags, combined with '|'; the values follow the classic
// message-box constants so callers read naturally.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_BUTTONMASK = 0xF;
inline constexpr unsigned MB_ICONMASK = 0xF0;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct FileDialog {
    bool save = false;       // save dialog (else open)
    std::string title;       // empty: the toolkit's default
    std::string filter;      // e.g. "Talvane Files (*.tvf)"
    std::string defaultExt;  // e.g. "tvf"
    std::string initialPath; // proposed file name or folder
};

class IPrompt {
public:
    virtual ~IPrompt() = default;
    // Shows text captioned "Talvane"; returns IDOK, IDCANCEL, IDYES or IDNO.
    virtual int Ask(const std::string& text, unsigned flags) = 0;
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> ChooseFile(const FileDialog& dialog) = 0;
};

// The answer a user who is not there gives: the choice that changes nothing
// (No, Cancel) where there is one, else OK.
int SafeDefaultAnswer(unsigned flags);

// Prompt used when none was installed: answers with SafeDefaultAnswer,
// cancels file dialogs and writes each question to standard error.
class CHeadlessPrompt : public IPrompt {
public:
    int Ask(const std::string& text, unsigned flags) override;
    std::optional<std::string> ChooseFile(const FileDialog& dialog) override;
};

// Process-wide prompt; never null. SetPrompt(nullptr) restores the headless one.
IPrompt& Prompt();
void SetPrompt(IPrompt* prompt);

} // namespace platform
