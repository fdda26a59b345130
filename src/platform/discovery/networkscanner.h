#pragma once

// CNetworkScanner: the background search for the network's domains and their
// computers. One scanner thread lists the domains about every five seconds
// and keeps one domain thread per domain, which lists that domain's
// computers about every five seconds and replaces its list each time.
//
// Threads and ownership: the scanner owns every thread it starts and joins
// each one; none detaches or deletes itself. Stop only asks the threads to
// end (it does not wait for a source that is still on the network); the
// threads it retires are joined by the next Start or Stop once they have
// ended, and by the destructor, which waits for all of them. A thread ends
// within the source's own bound after its stop flag is set: waits between
// rounds are on a condition variable, not polled.
//
// Start, Stop, IsRunning and Snapshot may be called from any thread.

#include "platform/discovery/discovery.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace discovery {

// One domain as the window shows it: an empty computer list means the
// domain's first listing has not brought any computer yet.
struct DomainView {
    std::string name;
    std::vector<ComputerInfo> computers;
};

class CNetworkScanner {
public:
    struct Options {
        std::chrono::milliseconds rescanInterval{5000};
        // Pause after a failed domain listing before the next try.
        std::chrono::milliseconds retryPause{1000};
        // Runs first on every thread the scanner starts (thread priority).
        std::function<void()> threadSetup;
    };

    explicit CNetworkScanner(std::unique_ptr<CDiscoverySource> source);
    CNetworkScanner(std::unique_ptr<CDiscoverySource> source, Options options);
    ~CNetworkScanner();
    CNetworkScanner(const CNetworkScanner&) = delete;
    CNetworkScanner& operator=(const CNetworkScanner&) = delete;

    // Starts the scanner thread unless it is running.
    void Start();
    // Asks the scanner and every domain thread to stop and forgets every
    // domain; returns at once.
    void Stop();
    // The scanner thread has not ended yet.
    bool IsRunning() const;
    // The domains in the order first seen, each with a copy of its computers
    // (Windows text filled in).
    std::vector<DomainView> Snapshot() const;

private:
    class CDomainScan;

    void RunScanner();
    int ScanDomains();
    void ReapRetired();
    // Waits `interval` or until the scanner's stop flag; true when stopped.
    bool WaitStopped(std::chrono::milliseconds interval);

    const std::unique_ptr<CDiscoverySource> m_pSource;
    const Options m_options;

    mutable std::mutex m_lock; // guards everything below
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<CDomainScan>> m_domains;
    std::vector<std::unique_ptr<CDomainScan>> m_retired;
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_pStop; // of the current scanner thread
    std::atomic<bool> m_bRunning{false};
};

} // namespace discovery
