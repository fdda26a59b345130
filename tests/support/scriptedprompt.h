#pragma once

#include "platform/prompt.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A prompt that answers from a script and remembers what it was asked.
// Installs itself for its lifetime.
class CScriptedPrompt : public platform::IPrompt {
public:
    CScriptedPrompt();
    ~CScriptedPrompt() override;
    CScriptedPrompt(const CScriptedPrompt&) = delete;
    CScriptedPrompt& operator=(const CScriptedPrompt&) = delete;

    // Next answers to Ask, in order; when none is left the safe default is given.
    void QueueAnswer(int answer);
    // Next results of ChooseFile, in order; nothing = the user cancelled.
    void QueueFile(std::optional<std::string> path);

    struct Question {
        std::string text;
        unsigned flags;
    };
    std::vector<Question> Questions() const;
    std::vector<platform::FileDialog> Dialogs() const;

    int Ask(const std::string& text, unsigned flags) override;
    std::optional<std::string> ChooseFile(const platform::FileDialog& dialog) override;

private:
    mutable std::mutex m_lock;
    std::deque<int> m_answers;
    std::deque<std::optional<std::string>> m_files;
    std::vector<Question> m_questions;
    std::vector<platform::FileDialog> m_dialogs;
};
