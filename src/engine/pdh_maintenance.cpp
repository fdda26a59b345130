/*
 * Decides from the maintenance schedule at the current time whether collection pauses. It logs,
 * sets the status text and posts a refresh only when that decision differs from the stored one.
 */
#include "engine/pdh.h"

#include <ctime>

bool CPDH::PausedForMaintenance()
{
    const CMaintenanceStatus status = m_maintenance.StatusAt(std::time(nullptr));
    const bool pause = status.bActive && status.bPause;
    if (pause == m_bMaintenancePaused.load())
        return pause;
    if (pause) {
        const std::string until = LocalTimeText(status.tEnd);
        m_log.Info("Collection paused for maintenance until %s", until.c_str());
        SetStatusText("Paused for maintenance");
    } else {
        m_log.Info("Collection resumed after maintenance");
        SetStatusText("Querying...");
    }
    m_bMaintenancePaused = pause;
    PostHostStatus(HS_REFRESH);
    return pause;
}
