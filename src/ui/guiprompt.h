#pragma once

// The prompt of the windowed program: questions as message boxes captioned
// "Talvane", file choices with the file dialogs. Callable from any thread
// (shown on the user-interface thread); once the window is closing, callers
// on other threads get the safe default answer.

#include "platform/prompt.h"

class QWidget;

namespace ui {

class CGuiPrompt final : public platform::IPrompt {
public:
    // Dialogs are centred on the window that is active when they are shown.
    CGuiPrompt() = default;

    int Ask(const std::string& text, unsigned flags) override;
    std::optional<std::string> ChooseFile(const platform::FileDialog& dialog) override;
};

// The message box itself (user-interface thread).
int ShowMessageBox(QWidget* parent, const std::string& text, unsigned flags);

} // namespace ui
