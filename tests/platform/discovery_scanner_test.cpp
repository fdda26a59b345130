// The network scanner over a scripted source: domains appear in the order
// first seen, a domain shows no computers until its first listing, lists are
// replaced by every rescan, a domain whose listing fails is dropped and made
// again, Stop forgets everything without waiting for a source still on the
// network, and the destructor joins every thread.

#include "platform/discovery/networkscanner.h"
#include "support/scripteddiscovery.h"

#include <gtest/gtest.h>

#include <thread>

using namespace discovery;
using namespace std::chrono_literals;

namespace {

CNetworkScanner::Options Fast()
{
    CNetworkScanner::Options options;
    options.rescanInterval = 20ms;
    options.retryPause = 20ms;
    return options;
}

// Polls the scanner's snapshot until `ready` holds, at most 10 s.
template <class F> bool SnapshotBecomes(const CNetworkScanner& scanner, F ready)
{
    for (int i = 0; i < 1000; ++i) {
        if (ready(scanner.Snapshot()))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::string> Names(const std::vector<DomainView>& domains)
{
    std::vector<std::string> names;
    for (const auto& d : domains)
        names.push_back(d.name);
    return names;
}

TEST(NetworkScanner, DomainsInFirstSeenOrderWithComputersOnceListed)
{
    auto owned = std::make_unique<CScriptedDiscovery>();
    CScriptedDiscovery& source = *owned;
    source.Change([](CScriptedDiscovery& s) {
        s.m_domains = {"BETA", "ALPHA"};
        s.m_computers["BETA"] = {
            ScriptedComputer("B1", SV_TYPE_NT | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_CTRL, 5, 0),
            ScriptedComputer("B2")};
        s.m_held = {"ALPHA"};
    });
    CNetworkScanner scanner(std::move(owned), Fast());
    scanner.Start();
    ASSERT_TRUE(SnapshotBecomes(
        scanner, [](const auto& d) { return d.size() == 2 && !d[0].computers.empty(); }));
    const std::vector<DomainView> domains = scanner.Snapshot();
    EXPECT_EQ(Names(domains), (std::vector<std::string>{"BETA", "ALPHA"}));
    ASSERT_EQ(domains[0].computers.size(), 2u);
    EXPECT_EQ(domains[0].computers[0].windowsText, "Windows 2000 Server [PDC]");
    EXPECT_EQ(domains[0].computers[1].windowsText, "Unknown");
    // ALPHA's listing is still on the network: no computers yet.
    EXPECT_TRUE(domains[1].computers.empty());

    // A new domain is appended, not sorted in; a rescan replaces the list.
    source.Change([](CScriptedDiscovery& s) {
        s.m_domains = {"GAMMA", "BETA", "ALPHA"};
        s.m_computers["BETA"] = {ScriptedComputer("B3")};
        s.m_held.clear();
        s.m_computers["ALPHA"] = {ScriptedComputer("A1")};
    });
    ASSERT_TRUE(SnapshotBecomes(scanner, [](const auto& d) {
        return d.size() == 3 && d[0].computers.size() == 1 && d[0].computers[0].name == "B3" &&
               d[1].computers.size() == 1;
    }));
    EXPECT_EQ(Names(scanner.Snapshot()), (std::vector<std::string>{"BETA", "ALPHA", "GAMMA"}));
}

TEST(NetworkScanner, FailedDomainIsDroppedAndMadeAgainWhileListed)
{
    auto owned = std::make_unique<CScriptedDiscovery>();
    CScriptedDiscovery& source = *owned;
    source.Change([](CScriptedDiscovery& s) {
        s.m_domains = {"ONE", "TWO"};
        s.m_computers["ONE"] = {ScriptedComputer("O1")};
        s.m_computers["TWO"] = {ScriptedComputer("T1")};
        s.m_failing = {"ONE"};
    });
    CNetworkScanner scanner(std::move(owned), Fast());
    scanner.Start();
    // Each failure ends ONE's thread; the next domain round starts a new one.
    ASSERT_TRUE(source.WaitUntil([](CScriptedDiscovery& s) { return s.m_calls["ONE"] >= 3; }));
    source.Change([](CScriptedDiscovery& s) { s.m_failing.clear(); });
    ASSERT_TRUE(SnapshotBecomes(scanner, [](const auto& d) {
        return d.size() == 2 && !d[0].computers.empty() && !d[1].computers.empty();
    }));
    EXPECT_EQ(Names(scanner.Snapshot()), (std::vector<std::string>{"TWO", "ONE"}));

    // Failed domain listings are retried; the domains found stay.
    source.Change([](CScriptedDiscovery& s) { s.m_bDomainsFail = true; });
    const int calls = [&] {
        int n = 0;
        source.WaitUntil([&](CScriptedDiscovery& s) { return (n = s.m_nDomainCalls), true; });
        return n;
    }();
    ASSERT_TRUE(
        source.WaitUntil([&](CScriptedDiscovery& s) { return s.m_nDomainCalls >= calls + 3; }));
    EXPECT_EQ(scanner.Snapshot().size(), 2u);
}

TEST(NetworkScanner, StopForgetsEverythingWithoutWaitingAndStartBeginsAfresh)
{
    auto owned = std::make_unique<CScriptedDiscovery>();
    CScriptedDiscovery& source = *owned;
    source.Change([](CScriptedDiscovery& s) {
        s.m_domains = {"SLOW", "QUICK"};
        s.m_computers["QUICK"] = {ScriptedComputer("Q1")};
        s.m_held = {"SLOW"};
    });
    CNetworkScanner scanner(std::move(owned), Fast());
    scanner.Start();
    ASSERT_TRUE(SnapshotBecomes(
        scanner, [](const auto& d) { return d.size() == 2 && !d[1].computers.empty(); }));
    ASSERT_TRUE(source.WaitUntil([](CScriptedDiscovery& s) { return s.m_calls["SLOW"] == 1; }));

    // SLOW's thread is inside the source; Stop returns and the list is gone.
    scanner.Stop();
    EXPECT_TRUE(scanner.Snapshot().empty());
    ASSERT_TRUE(SnapshotBecomes(scanner, [&](const auto&) { return !scanner.IsRunning(); }));
    EXPECT_TRUE(scanner.Snapshot().empty());

    // Started again: the domains come back, QUICK listed anew.
    const int quickCalls = [&] {
        int n = 0;
        source.WaitUntil([&](CScriptedDiscovery& s) { return (n = s.m_calls["QUICK"]), true; });
        return n;
    }();
    scanner.Start();
    ASSERT_TRUE(SnapshotBecomes(
        scanner, [](const auto& d) { return d.size() == 2 && !d[1].computers.empty(); }));
    EXPECT_TRUE(
        source.WaitUntil([&](CScriptedDiscovery& s) { return s.m_calls["QUICK"] > quickCalls; }));
    // The destructor stops and joins the held SLOW thread (and ASan/TSan see
    // no thread outliving the source).
}

} // namespace
