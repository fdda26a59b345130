/*
 * Keeps the all-hosts maintenance windows in the settings store as numbered WindowN and ModeN
 * pairs. Reading counts N up from 1. Writing clears the old pairs first, then numbers the list
 * from 1 with no gaps.
 */
#include "persist/maintenancesettings.h"

#include "persist/appsettings.h"
#include "platform/registry/registrykey.h"

#include <string>

std::vector<CMaintenanceWindow> ReadAllHostsMaintenance()
{
    std::vector<CMaintenanceWindow> windows;
    platform::CRegistryKey key;
    if (key.Open(ProgramKeyPath(kKeyMaintenance)) != platform::RS_SUCCESS)
        return windows;
    // A missing Window3 ends the scan, so a Window4 after it is never read.
    for (int n = 1; key.HasValue("Window" + std::to_string(n)); ++n) {
        const std::string number = std::to_string(n);
        CMaintenanceWindow window;
        window.nMode = key.ReadDword("Mode" + number, 0) != 0 ? MM_PAUSE : MM_MUTE;
        if (ParseMaintenanceWindow(key.ReadString("Window" + number, {}), window))
            windows.push_back(window);
    }
    return windows;
}

bool WriteAllHostsMaintenance(const std::vector<CMaintenanceWindow>& windows)
{
    platform::CRegistryKey key;
    if (key.Create(ProgramKeyPath(kKeyMaintenance)) != platform::RS_SUCCESS)
        return false;
    // Old pairs go first, so a shorter list leaves nothing stale behind. For example, with three
    // stored and one written, Window2 and Window3 are deleted.
    for (int n = 1; key.HasValue("Window" + std::to_string(n)); ++n) {
        key.DeleteValue("Window" + std::to_string(n));
        key.DeleteValue("Mode" + std::to_string(n));
    }
    int n = 0;
    for (const CMaintenanceWindow& window : windows) {
        const std::string number = std::to_string(++n);
        key.WriteString("Window" + number, MaintenanceWindowText(window));
        // ModeN is written only for pause; for mute it stays absent and reads back as 0.
        if (window.nMode == MM_PAUSE)
            key.WriteDword("Mode" + number, 1);
    }
    return key.Close() == platform::RS_SUCCESS;
}
