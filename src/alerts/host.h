#pragma once

// CHost: one entry of the session's host list. A collector (CPDH) plus what
// the user chose for the host: the main window's display selections, whether
// its triggers are evaluated, its triggers and its notification switches. It
// starts and stops the host's trigger threads and answers the identity tests
// of the session and the host editor.
//
// Threads: configuration, the trigger list and the trigger operations belong
// to the main thread. Trigger evaluations never touch m_aTriggers (each works
// on its own block and a copy of its trigger's identity) and reach the host
// only through its trigger link (triggerthread.h), so the host may be
// destroyed while they still run: its destructor asks them to quit and cuts
// the link. That is what makes delete-when-done safe: a running host removed
// from the session is released at the end of its collector's run, and the
// evaluations that outlive it end without touching it.

#include "alerts/hostdown.h"
#include "alerts/notification.h"
#include "alerts/notify.h"
#include "alerts/rule.h"
#include "alerts/trigger.h"
#include "engine/pdh.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CTriggerHostLink;

// The main window's choices for one host: its detail panel's selections.
// Plain values of the main thread; the session file stores them with the
// host.
struct CHostViewState {
    std::int32_t m_bCheckAverage = 0;   // the detail panel shows averages
    std::int32_t m_nComboCpu = 0;       // processor position shown
    std::int32_t m_nComboDisk = 0;      // disk position shown
    std::int32_t m_nComboNet = 0;       // network position shown
    std::int32_t m_nComboProcesses = 0; // process column, 0 to 11

    bool operator==(const CHostViewState&) const = default;
};

class CHost : public CPDH {
public:
    // Triggers inactive, no triggers, the notification defaults (visual on),
    // every selection 0 and the process column 0 ("Base Priority", 682).
    CHost();
    // Asks the trigger threads to quit and cuts their link to the host
    // without waiting for them to end; then the collector goes.
    ~CHost() override;
    CHost(const CHost&) = delete;
    // The collector copy, the triggers-active flag, the five selections, the
    // triggers (identity only, no threads; threads of replaced triggers are
    // asked to quit) and the notification switches. The rule list pointer
    // is not copied.
    CHost& operator=(const CHost& other);
    // Equal collectors, selections, triggers-active flag, triggers (pairwise,
    // in order), notification switches and maintenance windows.
    bool operator==(const CHost& other) const;

    // The session's rule list, which the trigger threads read and
    // StartTriggerThreads checks the triggers against. Set by the owner
    // before StartTriggerThreads; the list must outlive the trigger threads
    // (see WaitTriggerThreads).
    void SetRuleList(CRuleList* rules);
    CRuleList* GetRuleList() const;

    // 1 when the edited copy needs a new connection: the host names differ
    // and this host's address text is not the copy's name either, or the
    // login flag, user name, password (exact text) or counter source differ.
    // 0 otherwise.
    int ConnectionDiffers(const CHost& edited) const;

    // Takes what the host editor changes without a new connection (main
    // thread): the notification switches and recipients, the triggers and
    // their switch, the host-down switch, the parent host and the maintenance
    // windows. The trigger passes stop meanwhile and start again when the
    // host runs.
    void ApplyEdit(const CHost& edited);

    // Entered name test of the duplicate check: this host's name or its
    // address text equals `name`.
    bool IsNamed(const std::string& name) const;

    // Stores the process column; for 0 to 11 also the collector's process
    // counter index (SetCounterIndex). Other positions change nothing else.
    void SetSelComboProcesses(int position);

    // --- triggers (main thread) ---------------------------------------------------

    int GetNumberOfTriggers() const;
    // Appends the trigger unless one with the same triple exists. 0.
    int AddTrigger(ResourceType resourceType, std::int32_t resourceIndex,
                   const std::string& ruleId);
    // Position of the first trigger with that triple (rule ids exact), or -1.
    int TriggerExists(ResourceType resourceType, std::int32_t resourceIndex,
                      const std::string& ruleId) const;
    // Removes the trigger with that triple, if any. 0.
    int RemoveTrigger(ResourceType resourceType, std::int32_t resourceIndex,
                      const std::string& ruleId);
    // Removes the trigger at a position (a thread of it is asked to quit);
    // later ones move down. 0, or -1 for a bad position.
    int RemoveTrigger(int position);
    // Replaces the triggers by copies of `triggers` (edit-host flow).
    void SetTriggers(const std::vector<CTrigger>& triggers);

    // With the triggers active: drops every trigger whose rule is not in the
    // rule list, starts the evaluation of every remaining trigger (one pass
    // per second for all of them, triggerthread.h) and sets the notification
    // count to 0. Linear in the triggers and rules. Nothing at all while the
    // triggers are inactive or no rule list is set.
    void StartTriggerThreads();
    // Asks every trigger evaluation to quit; with wait, then waits until each
    // has ended (woken by its end). Do not wait while holding the rule list's
    // lock: a pass may be looking a rule up.
    void KillTriggerThreads(bool wait);

    // Not running: StartThread(CM_MONITOR), then StartTriggerThreads.
    // Running: nothing.
    void Connect();
    // KillTriggerThreads without waiting, then RequestStop without deletion.
    void Disconnect();

    // The link through which notification runs write to this host's log;
    // cut when the host goes.
    std::shared_ptr<CNotifyLog> GetNotifyLog() const { return m_pNotifyLog; }
    // The link through which the trigger threads reach this host.
    std::shared_ptr<CTriggerHostLink> GetTriggerLink() const { return m_pTriggerLink; }

    // --- the user's choices (main thread; the session file stores them) -----------

    // What the main window shows of the host (process column: change it with
    // SetSelComboProcesses, which also tells the collector).
    CHostViewState m_view;
    // 0 inactive; any other value active (the host editor stores 1, and 2
    // for triggers copied from another host).
    std::atomic<std::int32_t> m_bTriggersActive{0};
    std::vector<CTrigger> m_aTriggers;
    CNotification m_notification;
    // Host down (alerts/hostdown.h): notify when the host is unreachable
    // (0 off, the default), and the name of its parent host (empty: none).
    // Copied and compared with the other choices.
    std::int32_t m_bHostDownAlerts = 0;
    std::string m_strParent;
    // The host-down watch's state of this host (not copied).
    CHostDownStatus m_hostDown;

private:
    CRuleList* m_pRuleList = nullptr;
    std::shared_ptr<CNotifyLog> m_pNotifyLog;
    std::shared_ptr<CTriggerHostLink> m_pTriggerLink;
};

// The duplicate test of adding a host: some host of the list is named
// `name` or has it as its address text.
bool HostInList(std::span<CHost* const> hosts, const std::string& name);

// A host renamed from `oldName` to `newName` keeps its children: every host
// naming it as parent names it by the new name (main thread).
void RenameParent(std::span<CHost* const> hosts, const std::string& oldName,
                  const std::string& newName);

// Removal of a host from its owner's list: a running host has its trigger
// evaluations told to quit and is stopped with delete-when-done (its run
// releases it when it ends); an idle host is destroyed at once. The caller
// must not touch the host afterwards.
void DisposeHost(CHost* host);
