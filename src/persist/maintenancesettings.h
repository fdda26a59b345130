#pragma once

// The maintenance windows of all hosts: program settings, not part of any
// session, under Settings\Maintenance as the values Window1, Window2, ...
// (a window's text form, engine/maintenance.h) and Mode1, Mode2, ... (1
// pause; absent or 0 mute). Reading stops at the first missing WindowN and
// leaves out windows whose text does not read.

#include "engine/maintenance.h"

#include <vector>

inline constexpr const char* kKeyMaintenance = "Settings\\Maintenance";

std::vector<CMaintenanceWindow> ReadAllHostsMaintenance();
// Replaces the stored windows; false when the settings store refused.
bool WriteAllHostsMaintenance(const std::vector<CMaintenanceWindow>& windows);
