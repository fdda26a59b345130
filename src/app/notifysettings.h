#pragma once

// The notification values of the program's settings, as the notification
// runs and the gate take them. The alerts layer knows nothing of the stored
// settings; the application hands it these whenever the settings change.

#include "alerts/notify.h"
#include "alerts/notifygate.h"

struct AppSettingsData;

// What the notification runs use (the runner's settings).
CNotifySettings NotifySettingsFrom(const AppSettingsData& data);
// The gate's values (Settings\Notification).
CNotificationGateSettings NotificationGateSettingsFrom(const AppSettingsData& data);
