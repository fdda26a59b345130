#pragma once

// The runner the application installs behind the notification gate
// (SetNotificationRunner): it turns a firing that passed the gate into the
// notification runs, with the notification settings in force at the firing.

#include "alerts/notifygate.h"
#include "alerts/notifyrun.h"

#include <mutex>

class CNotifyRunner final : public INotificationRunner {
public:
    explicit CNotifyRunner(CNotifySettings settings);

    // The settings later firings use (NotifySettingsFrom of the program's
    // settings, whenever they change). Any thread.
    void SetSettings(CNotifySettings settings);
    CNotifySettings GetSettings() const;

    // Starts the runs the request switches on (StartNotificationRuns) with
    // the request's own event and a copy of the current settings.
    void RunNotifications(const CNotificationRequest& request) override;

private:
    mutable std::mutex m_lock;
    CNotifySettings m_settings; // guarded by m_lock
};
