/*
 * Runs one scanner thread plus one thread per domain. The scanner thread asks the source for
 * domain names each round and starts a CDomainScan for each new name, up to kMaxDomains; each
 * CDomainScan thread calls ListComputers again and again and swaps in the new list. Stop moves
 * every domain to m_retired, and a retired scan is destroyed, which joins its thread, only after
 * it reports not running, or else in the destructor. Each scanner thread gets its own stop flag.
 */
#include "platform/discovery/networkscanner.h"

#include <algorithm>

namespace discovery {

// One domain and the thread that lists its computers.
class CNetworkScanner::CDomainScan {
public:
    CDomainScan(std::string name, CDiscoverySource& source, const Options& options)
        : m_strName(std::move(name)), m_source(source), m_options(options)
    {
        // Set before the thread exists, so Running never reads false for a scan whose thread has
        // not begun; the thread is created last, after every member is set.
        m_bRunning = true;
        m_thread = std::thread([this] { Run(); });
    }
    ~CDomainScan()
    {
        // The join waits for any ListComputers call in progress to return.
        RequestStop();
        if (m_thread.joinable())
            m_thread.join();
    }
    CDomainScan(const CDomainScan&) = delete;
    CDomainScan& operator=(const CDomainScan&) = delete;

    const std::string& Name() const { return m_strName; }
    bool Running() const { return m_bRunning.load(); }

    void RequestStop()
    {
        {
            // Setting the flag under the lock keeps ScanDomain's wait from checking it just before
            // the change and then missing the notify.
            std::lock_guard guard(m_lock);
            m_bStop = true;
        }
        m_wake.notify_all();
    }

    DomainView View() const
    {
        std::lock_guard guard(m_lock);
        return {m_strName, m_computers};
    }

private:
    void Run()
    {
        if (m_options.threadSetup)
            m_options.threadSetup();
        while (ScanDomain() == 0) {
        }
        m_bRunning = false;
    }

    int ScanDomain()
    {
        std::vector<ComputerInfo> computers;
        const int result = m_source.ListComputers(m_strName, computers, m_bStop);
        if (m_bStop.load())
            return -1;
        // A failed listing ends this thread; the scanner drops it and, if the name is still
        // listed, starts a new one in a later round.
        if (result != DR_OK)
            return -2;
        for (ComputerInfo& computer : computers)
            computer.windowsText = WindowsText(computer);
        std::unique_lock guard(m_lock);
        m_computers = std::move(computers);
        // Gives -3 when woken by a stop, and 0 after a full interval so the domain is scanned
        // again.
        return m_wake.wait_for(guard, m_options.rescanInterval, [this] { return m_bStop.load(); })
                   ? -3
                   : 0;
    }

    const std::string m_strName;
    CDiscoverySource& m_source;
    // Refers to the scanner's options, which outlive every scan because the scanner joins them all
    // before its own members go.
    const Options& m_options;
    mutable std::mutex m_lock; // guards m_computers; the wait's mutex
    std::condition_variable m_wake;
    std::vector<ComputerInfo> m_computers;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false};
    std::thread m_thread;
};

CNetworkScanner::CNetworkScanner(std::unique_ptr<CDiscoverySource> source)
    : CNetworkScanner(std::move(source), Options{})
{
}

CNetworkScanner::CNetworkScanner(std::unique_ptr<CDiscoverySource> source, Options options)
    : m_pSource(std::move(source)), m_options(std::move(options))
{
}

CNetworkScanner::~CNetworkScanner()
{
    Stop();
    if (m_thread.joinable())
        m_thread.join();
    std::vector<std::unique_ptr<CDomainScan>> retired;
    {
        std::lock_guard guard(m_lock);
        retired = std::move(m_retired);
    }
    retired.clear(); // joins each
}

void CNetworkScanner::Start()
{
    std::lock_guard guard(m_lock);
    ReapRetired();
    if (m_bRunning.load())
        return;
    // The previous scanner thread has ended (its running flag is clear).
    if (m_thread.joinable())
        m_thread.join();
    // A fresh flag per thread: an older thread that is still finishing keeps its own set flag, so
    // this Start cannot clear it.
    m_pStop = std::make_shared<std::atomic<bool>>(false);
    m_bRunning = true;
    m_thread = std::thread([this] {
        if (m_options.threadSetup)
            m_options.threadSetup();
        RunScanner();
        m_bRunning = false;
    });
}

void CNetworkScanner::Stop()
{
    {
        std::lock_guard guard(m_lock);
        if (m_pStop)
            m_pStop->store(true);
        for (auto& domain : m_domains) {
            domain->RequestStop();
            m_retired.push_back(std::move(domain));
        }
        m_domains.clear();
        ReapRetired();
    }
    // Notified after unlocking; WaitStopped's wait then sees the set flag and returns.
    m_wake.notify_all();
}

bool CNetworkScanner::IsRunning() const
{
    return m_bRunning.load();
}

std::vector<DomainView> CNetworkScanner::Snapshot() const
{
    std::lock_guard guard(m_lock);
    std::vector<DomainView> views;
    views.reserve(m_domains.size());
    for (const auto& domain : m_domains)
        views.push_back(domain->View());
    return views;
}

void CNetworkScanner::RunScanner()
{
    while (ScanDomains() == 0) {
    }
}

int CNetworkScanner::ScanDomains()
{
    std::shared_ptr<std::atomic<bool>> stop;
    {
        std::lock_guard guard(m_lock);
        stop = m_pStop;
    }
    std::vector<std::string> names;
    const int result = m_pSource->ListDomains(names, *stop);
    // Checked here and again under the lock, because a Stop during the listing may already have
    // retired the domains, and no new ones may be added after it.
    if (stop->load())
        return -1;
    // After a failure the scanner pauses for retryPause and tries again unless it was stopped in
    // the meantime.
    if (result != DR_OK)
        return WaitStopped(m_options.retryPause) ? -2 : 0;
    {
        std::lock_guard guard(m_lock);
        if (stop->load())
            return -1;
        // Domains whose thread has ended are dropped; one still listed is
        // created again below.
        for (auto& domain : m_domains)
            if (!domain->Running())
                m_retired.push_back(std::move(domain));
        std::erase(m_domains, nullptr);
        ReapRetired();
        for (std::string& name : names) {
            const bool known = std::any_of(m_domains.begin(), m_domains.end(),
                                           [&](const auto& d) { return d->Name() == name; });
            // Each name is moved only after the known check has used it.
            if (!known && m_domains.size() < kMaxDomains)
                m_domains.push_back(
                    std::make_unique<CDomainScan>(std::move(name), *m_pSource, m_options));
        }
    }
    return WaitStopped(m_options.rescanInterval) ? -2 : 0;
}

void CNetworkScanner::ReapRetired()
{
    std::erase_if(m_retired, [](const auto& domain) { return !domain->Running(); });
}

bool CNetworkScanner::WaitStopped(std::chrono::milliseconds interval)
{
    std::unique_lock guard(m_lock);
    const std::shared_ptr<std::atomic<bool>> stop = m_pStop;
    return m_wake.wait_for(guard, interval, [&] { return stop->load(); });
}

} // namespace discovery
