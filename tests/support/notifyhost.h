#pragma once

// A host as the trigger code describes it at a firing, for the notification
// tests: its activity log, the link the runs write through, and the
// description (name, address, connect time, instances).

#include "alerts/notify.h"
#include "engine/activitylog.h"

#include <memory>
#include <string>

struct CTestNotifyHost {
    explicit CTestNotifyHost(std::string name)
        : log(nullptr, LOG_DEBUG), link(std::make_shared<CNotifyLog>(&log))
    {
        host.strHostName = std::move(name);
        host.strAddress = "10.0.0.5";
        host.tConnectTime = 1796994000; // 2026-12-11 13:00:00 UTC
        host.aInstances = {"All", "C:", "D:"};
        host.pLog = link;
    }
    ~CTestNotifyHost() { link->Detach(); }
    CTestNotifyHost(const CTestNotifyHost&) = delete;
    CTestNotifyHost& operator=(const CTestNotifyHost&) = delete;

    CActivityLog log;
    std::shared_ptr<CNotifyLog> link;
    CNotifyHost host;
};
