/*
 * Implements the scripted prompt: each Ask and ChooseFile call is recorded, then answered from the
 * front of its own queue. Once that queue is empty, questions get platform::SafeDefaultAnswer for
 * their flags and file dialogs get nullopt, meaning cancel. One mutex lets tests queue answers and
 * read the records from other threads while the code under test prompts.
 */
#include "support/scriptedprompt.h"

CScriptedPrompt::CScriptedPrompt()
{
    platform::SetPrompt(this);
}

CScriptedPrompt::~CScriptedPrompt()
{
    platform::SetPrompt(nullptr);
}

void CScriptedPrompt::QueueAnswer(int answer)
{
    std::lock_guard lock(m_lock);
    m_answers.push_back(answer);
}

void CScriptedPrompt::QueueFile(std::optional<std::string> path)
{
    std::lock_guard lock(m_lock);
    m_files.push_back(std::move(path));
}

std::vector<CScriptedPrompt::Question> CScriptedPrompt::Questions() const
{
    std::lock_guard lock(m_lock);
    return m_questions;
}

std::vector<platform::FileDialog> CScriptedPrompt::Dialogs() const
{
    std::lock_guard lock(m_lock);
    return m_dialogs;
}

int CScriptedPrompt::Ask(const std::string& text, unsigned flags)
{
    std::lock_guard lock(m_lock);
    // The question is recorded even when the default answer is used, so Questions() lists every
    // call in order.
    m_questions.push_back({text, flags});
    if (m_answers.empty())
        return platform::SafeDefaultAnswer(flags);
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

std::optional<std::string> CScriptedPrompt::ChooseFile(const platform::FileDialog& dialog)
{
    std::lock_guard lock(m_lock);
    m_dialogs.push_back(dialog);
    if (m_files.empty())
        return std::nullopt;
    auto path = m_files.front();
    m_files.pop_front();
    return path;
}
