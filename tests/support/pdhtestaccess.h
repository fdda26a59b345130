#pragma once

// Run states of idle collectors for tests that play a run's part without
// running one, and the fields no accessor shows.

#include "engine/pdh.h"

#include <atomic>
#include <cstdint>

struct CPDHTestAccess {
    static std::atomic<bool>& Running(CPDH& host) { return host.m_bRunning; }
    static std::atomic<bool>& Failed(CPDH& host) { return host.m_bFailed; }
    static std::atomic<bool>& DataAvailable(CPDH& host) { return host.m_bDataAvailable; }
    static std::atomic<std::uint64_t>& Rounds(CPDH& host) { return host.m_nRounds; }
    static bool StopRequested(const CPDH& host) { return host.m_bStop; }
    static bool DeleteWhenDone(const CPDH& host) { return host.m_bDeleteWhenDone; }
    static int QueryInterval(const CPDH& host) { return host.m_nQueryInterval; }
    static int MajorVersion(const CPDH& host) { return host.m_nMajorVersion; }
    static int MinorVersion(const CPDH& host) { return host.m_nMinorVersion; }
};
