/*
 * Selects the process-wide prompt, falling back to a headless one that logs each question to
 * standard error and answers with its safe default.
 */
#include "platform/prompt.h"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {
CHeadlessPrompt g_headless;
// Not owned: SetPrompt stores the caller's pointer, which must outlive its use; the release store
// and acquire load make the installed object's setup visible to readers.
std::atomic<IPrompt*> g_prompt{nullptr};
} // namespace

int SafeDefaultAnswer(unsigned flags)
{
    // Only the button bits count: MB_YESNO | MB_ICONQUESTION is 0x24, masked to 0x4, which gives
    // IDNO.
    switch (flags & MB_BUTTONMASK) {
    case MB_OKCANCEL:
        return IDCANCEL;
    case MB_YESNO:
    case MB_YESNOCANCEL:
        return IDNO;
    default:
        return IDOK;
    }
}

int CHeadlessPrompt::Ask(const std::string& text, unsigned flags)
{
    const int answer = SafeDefaultAnswer(flags);
    const char* word = answer == IDNO ? "No" : answer == IDCANCEL ? "Cancel" : "OK";
    std::fprintf(stderr, "Talvane: %s [answered: %s]\n", text.c_str(), word);
    return answer;
}

std::optional<std::string> CHeadlessPrompt::ChooseFile(const FileDialog& dialog)
{
    std::fprintf(stderr, "Talvane: file dialog '%s' cancelled (no display)\n",
                 dialog.title.c_str());
    return std::nullopt;
}

IPrompt& Prompt()
{
    IPrompt* p = g_prompt.load(std::memory_order_acquire);
    return p ? *p : g_headless;
}

void SetPrompt(IPrompt* prompt)
{
    g_prompt.store(prompt, std::memory_order_release);
}

} // namespace platform
