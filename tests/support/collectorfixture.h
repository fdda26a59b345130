#pragma once

// Helpers for the tests of the host collector and of what builds on it: a
// main-window stand-in that records WM_HOSTSTATUS messages, a recorder of
// host-log entries, a collector that reports its destruction, and the private
// network the name lookups need.

#include "engine/activitylog.h"
#include "engine/pdh.h"
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Generous bound for anything a test waits for: reaching it is a failure.
inline constexpr std::chrono::seconds kCollectorPatience{20};

// Makes name lookups stay on this machine: outside the test network
// namespace (scripts/in-netns), moves the process into a private one with
// only loopback up, where the resolver is unreachable and fails at once.
// Call before any thread that resolves names starts. False when that is not
// possible (no privilege).
bool EnsurePrivateNetwork();

struct StatusPost {
    HostStatus status;
    std::uint64_t hostId;
    std::chrono::steady_clock::time_point when;
};

// Installed as the message sink for its lifetime.
class CStatusRecorder final : public platform::IMessageSink {
public:
    CStatusRecorder();
    ~CStatusRecorder() override;
    CStatusRecorder(const CStatusRecorder&) = delete;
    CStatusRecorder& operator=(const CStatusRecorder&) = delete;

    void Post(const platform::AppMessage& message) override;
    void Send(const platform::AppMessage& message) override { Post(message); }

    // Statuses posted for one host, in order.
    std::vector<int> Statuses(std::uint64_t hostId) const;
    // Waits until the host has had `count` posts of the status (counting all
    // posts so far); false after kCollectorPatience.
    bool WaitFor(std::uint64_t hostId, HostStatus status, int count = 1);
    // Time of the count-th post of the status; steady_clock epoch if none.
    std::chrono::steady_clock::time_point When(std::uint64_t hostId, HostStatus status,
                                               int count = 1) const;
    int Count(std::uint64_t hostId, HostStatus status) const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_signal;
    std::vector<StatusPost> m_posts;
};

// Installed as the application-log sink for its lifetime: sees every entry
// any host log accepts, also after the host is gone.
class CLogRecorder final : public IAppLogSink {
public:
    CLogRecorder();
    ~CLogRecorder() override;
    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;

    void AddEntry(const std::string& hostName, const std::string& hostAddress, LogLevel level,
                  const std::string& message) override;
    // Entries (level, text) in arrival order.
    std::vector<std::pair<LogLevel, std::string>> Entries() const;
    bool Contains(const std::string& text) const;
    // Texts of the error entries.
    std::vector<std::string> Errors() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<LogLevel, std::string>> m_entries;
};

// A collector that counts its destruction in a counter the test owns.
class CCountedCollector final : public CPDH {
public:
    explicit CCountedCollector(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~CCountedCollector() override { m_destroyed.fetch_add(1); }
    CCountedCollector(const CCountedCollector&) = delete;
    CCountedCollector& operator=(const CCountedCollector&) = delete;

private:
    std::atomic<int>& m_destroyed;
};

// Polls until the condition holds; false after the limit.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kCollectorPatience);
