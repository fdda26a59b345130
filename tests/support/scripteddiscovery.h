#pragma once

// A discovery source whose domains and computers the test sets. Listings can
// be held (as a slow network would hold them) until the test releases them
// or the scanner's stop flag is set, and can be made to fail.

#include "platform/discovery/discovery.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

class CScriptedDiscovery final : public discovery::CDiscoverySource {
public:
    std::string_view Name() const override { return "scripted"; }

    int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) override
    {
        std::unique_lock guard(m_lock);
        ++m_nDomainCalls;
        m_changed.notify_all();
        while (m_bHoldDomains && !stop.load())
            m_changed.wait_for(guard, std::chrono::milliseconds(5));
        if (stop.load())
            return discovery::DR_STOPPED;
        if (m_bDomainsFail)
            return discovery::DR_FAILED;
        domains = m_domains;
        return discovery::DR_OK;
    }

    int ListComputers(const std::string& domain, std::vector<discovery::ComputerInfo>& computers,
                      const std::atomic<bool>& stop) override
    {
        std::unique_lock guard(m_lock);
        ++m_calls[domain];
        m_changed.notify_all();
        while (m_held.count(domain) != 0 && !stop.load())
            m_changed.wait_for(guard, std::chrono::milliseconds(5));
        if (stop.load())
            return discovery::DR_STOPPED;
        if (m_failing.count(domain) != 0)
            return discovery::DR_FAILED;
        computers = m_computers[domain];
        return discovery::DR_OK;
    }

    // Changes the script under its lock.
    template <class F> void Change(F change)
    {
        std::lock_guard guard(m_lock);
        change(*this);
        m_changed.notify_all();
    }

    // Waits until `ready` holds (checked under the lock), at most 10 s.
    template <class F> bool WaitUntil(F ready)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return ready(*this); });
    }

    std::vector<std::string> m_domains;
    std::map<std::string, std::vector<discovery::ComputerInfo>> m_computers;
    std::set<std::string> m_held, m_failing;
    std::map<std::string, int> m_calls;
    int m_nDomainCalls = 0;
    bool m_bDomainsFail = false;
    bool m_bHoldDomains = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

inline discovery::ComputerInfo ScriptedComputer(const std::string& name, std::uint32_t flags = 0,
                                                std::uint32_t major = 0, std::uint32_t minor = 0,
                                                const std::string& description = {})
{
    discovery::ComputerInfo c;
    c.name = name;
    c.typeFlags = flags;
    c.majorVersion = major;
    c.minorVersion = minor;
    c.description = description;
    return c;
}
