/*
 * Checks the prompt layer with no user: SafeDefaultAnswer must pick the answer that changes
 * nothing for each button set. A CScriptedPrompt answers Prompt() from a queue while it lives,
 * answers No once the queue is empty, records every question, and leaves a CHeadlessPrompt
 * installed when it goes.
 */
#include "platform/prompt.h"
#include "support/scriptedprompt.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Prompt, SafeDefaultChangesNothing)
{
    const struct {
        unsigned flags;
        int answer;
    } cases[] = {
        {MB_OK | MB_ICONERROR, IDOK},
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDNO},
        {MB_YESNOCANCEL | MB_ICONWARNING, IDNO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeDefaultAnswer(c.flags), c.answer) << c.flags;
}

TEST(Prompt, ScriptedPromptIsInstalledAndRestored)
{
    {
        CScriptedPrompt script;
        script.QueueAnswer(IDYES);
        EXPECT_EQ(Prompt().Ask("Delete?", MB_YESNO), IDYES);
        EXPECT_EQ(Prompt().Ask("Again?", MB_YESNO), IDNO); // script exhausted
        ASSERT_EQ(script.Questions().size(), 2u);
        EXPECT_EQ(script.Questions()[0].text, "Delete?");
    }
    EXPECT_NE(dynamic_cast<CHeadlessPrompt*>(&Prompt()), nullptr);
}
