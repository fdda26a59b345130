/*
 * Checks that CActivityLog keeps entries at or above its threshold, newest first and up to
 * kCapacity, and forwards each entry that passes the threshold to the process-wide sink set by
 * SetAppLogSink, with its owner's host name and address. Each test installs a RecordingSink
 * through the fixture, writes through the level methods, then compares GetEntries or WalkEntries,
 * which list newest first, with what the sink recorded in write order. Further tests cover the
 * thread id and tick of each entry, the 1023-byte cut at character boundaries, the window texts
 * for threads, times and levels, and ordering under concurrent writers, a reader and sink swaps.
 */
#include "engine/activitylog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One call the sink received, holding the arguments as passed so tests can compare identity, level
// and text.
struct Forwarded {
    std::string hostName;
    std::string hostAddress;
    LogLevel level;
    std::string message;
};

// Records every call under a mutex, since AddEntry runs on whichever thread wrote the entry;
// Entries returns a copy, so callers read it without holding the lock.
class RecordingSink : public IAppLogSink {
public:
    void AddEntry(const std::string& hostName, const std::string& hostAddress, LogLevel level,
                  const std::string& message) override
    {
        std::lock_guard lock(m_lock);
        m_entries.push_back({hostName, hostAddress, level, message});
    }
    std::vector<Forwarded> Entries() const
    {
        std::lock_guard lock(m_lock);
        return m_entries;
    }

private:
    // Mutable so that the const Entries can lock it.
    mutable std::mutex m_lock;
    std::vector<Forwarded> m_entries;
};

// Owner with a fixed identity, which the tests expect back in every forwarded entry.
class FixedOwner : public IActivityLogOwner {
public:
    void GetLogIdentity(std::string& hostName, std::string& hostAddress) const override
    {
        hostName = "db-server";
        hostAddress = "10.0.0.5";
    }
};

// Installs a sink for one test and always removes it again: the sink is
// process-wide.
class ActivityLogTest : public ::testing::Test {
protected:
    void SetUp() override { SetAppLogSink(&m_sink); }
    void TearDown() override { SetAppLogSink(nullptr); }

    RecordingSink m_sink;
    FixedOwner m_owner;
};

// Collects the entry texts in the order GetEntries gives them, newest first.
std::vector<std::string> Texts(const CActivityLog& log)
{
    std::vector<std::string> texts;
    for (const CLogEntry& entry : log.GetEntries())
        texts.push_back(entry.m_strText);
    return texts;
}

} // namespace

TEST_F(ActivityLogTest, ThresholdDecidesWhatIsKeptAndForwarded)
{
    struct Row {
        LogLevel threshold;
        std::vector<std::string> kept; // newest first
    };
    // No warning is ever written, so LOG_WARN keeps the same as LOG_ERROR; each lower threshold
    // adds one more level.
    const Row rows[] = {
        {LOG_ERROR, {"error 1"}},
        {LOG_WARN, {"error 1"}},
        {LOG_INFO, {"info 2", "error 1"}},
        {LOG_DEBUG, {"debug 3", "info 2", "error 1"}},
    };
    for (const Row& row : rows) {
        // The fixture's sink is taken out so each row counts only its own entries, in a fresh
        // sink.
        SetAppLogSink(nullptr);
        RecordingSink sink;
        SetAppLogSink(&sink);
        CActivityLog log(&m_owner, row.threshold);
        log.Error("error %d", 1);
        log.Info("info %d", 2);
        log.Debug("debug %d", 3);

        EXPECT_EQ(Texts(log), row.kept) << "threshold " << row.threshold;
        std::vector<std::string> forwarded;
        // The sink receives entries oldest first; inserting each at the front reverses them to
        // match the log's newest-first order.
        for (const Forwarded& f : sink.Entries())
            forwarded.insert(forwarded.begin(), f.message);
        EXPECT_EQ(forwarded, row.kept) << "threshold " << row.threshold;
        // Uninstalled before the row's sink is destroyed at the end of the iteration, because the
        // sink pointer is process-wide.
        SetAppLogSink(nullptr);
    }
}

TEST_F(ActivityLogTest, ThresholdChangesApplyToLaterEntries)
{
    CActivityLog log(&m_owner, LOG_INFO);
    // The threshold is checked when an entry is written: this dropped debug entry does not come
    // back when the threshold is lowered, and the later info entry is dropped under LOG_ERROR.
    log.Debug("hidden");
    log.SetThreshold(LOG_DEBUG);
    EXPECT_EQ(log.GetThreshold(), LOG_DEBUG);
    log.Debug("shown");
    log.SetThreshold(LOG_ERROR);
    log.Info("hidden again");
    EXPECT_EQ(Texts(log), std::vector<std::string>{"shown"});
}

TEST_F(ActivityLogTest, ForwardsOwnerIdentityLevelAndText)
{
    CActivityLog log(&m_owner, LOG_DEBUG);
    // 0xC0000BB9 printed with %08X keeps all eight digits, and the backslashes in the argument
    // must pass through unchanged.
    log.Error("PdhAddCounter(%s), error: 0x%08X", "\\\\10.0.0.5\\Memory\\Pages/sec", 0xC0000BB9u);
    log.Debug("CPDH::StartThread(%d)", 0);

    const std::vector<Forwarded> entries = m_sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].hostName, "db-server");
    EXPECT_EQ(entries[0].hostAddress, "10.0.0.5");
    EXPECT_EQ(entries[0].level, LOG_ERROR);
    EXPECT_EQ(entries[0].message,
              "PdhAddCounter(\\\\10.0.0.5\\Memory\\Pages/sec), error: 0xC0000BB9");
    EXPECT_EQ(entries[1].level, LOG_DEBUG);
    EXPECT_EQ(entries[1].message, "CPDH::StartThread(0)");

    // A log without an owner forwards an empty identity.
    CActivityLog orphan;
    // A default-constructed log still forwards errors, with both identity strings empty.
    orphan.Error("lost");
    ASSERT_EQ(m_sink.Entries().size(), 3u);
    EXPECT_EQ(m_sink.Entries()[2].hostName, "");
    EXPECT_EQ(m_sink.Entries()[2].hostAddress, "");
}

TEST_F(ActivityLogTest, NothingIsForwardedWithoutSinkButEntriesAreKept)
{
    // The fixture's sink is removed so the log has nowhere to forward; the entry must still be
    // kept.
    SetAppLogSink(nullptr);
    CActivityLog log(&m_owner, LOG_DEBUG);
    log.Info("kept");
    EXPECT_TRUE(m_sink.Entries().empty());
    EXPECT_EQ(Texts(log), std::vector<std::string>{"kept"});
}

TEST_F(ActivityLogTest, KeepsNewestThousandEntries)
{
    CActivityLog log(&m_owner, LOG_DEBUG);
    // Writes 1001 entries, entry 0 to entry 1000. That is one more than the capacity, so the
    // oldest one, entry 0, is dropped.
    for (int i = 0; i <= 1000; ++i)
        log.Info("entry %d", i);

    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), CActivityLog::kCapacity);
    EXPECT_EQ(log.GetCount(), CActivityLog::kCapacity);
    EXPECT_EQ(texts.front(), "entry 1000");
    EXPECT_EQ(texts.back(), "entry 1");
    EXPECT_EQ(m_sink.Entries().size(), 1001u); // forwarding is not bounded by the capacity
}

TEST_F(ActivityLogTest, LongTextsAreCutAtCharacterBoundary)
{
    const std::string euro = "\xE2\x82\xAC";     // three bytes
    const std::string grin = "\xF0\x9F\x98\x80"; // four bytes
    struct Row {
        std::string text;
        std::string kept;
    };
    // Kept text is capped at 1023 bytes, and a multi-byte sequence that would cross the cap is
    // dropped whole. For example, 1022 'x' plus a two-byte sequence is 1024 bytes, so 1022 remain.
    // With 1021 'x' the same two bytes end exactly at 1023, so they stay and only the trailing
    // text is cut.
    const Row rows[] = {
        {std::string(1023, 'x'), std::string(1023, 'x')},
        {std::string(2000, 'x'), std::string(1023, 'x')},
        {std::string(1021, 'x') + "\xC3\xA9" + "tail", std::string(1021, 'x') + "\xC3\xA9"},
        {std::string(1022, 'x') + "\xC3\xA9", std::string(1022, 'x')},
        {std::string(1021, 'x') + euro, std::string(1021, 'x')},
        {std::string(1020, 'x') + euro + "y", std::string(1020, 'x') + euro},
        {std::string(1020, 'x') + grin, std::string(1020, 'x')},
        {std::string(1022, 'x') + grin, std::string(1022, 'x')},
    };
    CActivityLog log(&m_owner, LOG_DEBUG);
    for (const Row& row : rows) {
        // Passed through %s so the text is not read as a format string.
        log.Info("%s", row.text.c_str());
        const std::string kept = log.GetEntries().front().m_strText;
        EXPECT_EQ(kept.size(), row.kept.size()) << "input of " << row.text.size() << " bytes";
        EXPECT_EQ(kept, row.kept);
        // The forwarded message is cut the same way as the kept text.
        EXPECT_EQ(m_sink.Entries().back().message, row.kept);
    }
}

TEST_F(ActivityLogTest, EntriesCarryWriterThreadTickAndLevel)
{
    CActivityLog log(&m_owner, LOG_DEBUG);
    const std::uint32_t before = CActivityLog::GetTickCount();
    log.Error("from the test thread");
    std::uint32_t workerId = 0;
    std::thread worker([&] {
        workerId = CActivityLog::GetCurrentThreadId();
        log.Debug("from a worker");
    });
    worker.join();
    const std::uint32_t after = CActivityLog::GetTickCount();

    const std::vector<CLogEntry> entries = log.GetEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].m_nLevel, LOG_DEBUG);
    EXPECT_EQ(entries[0].m_nThreadId, workerId);
    EXPECT_EQ(entries[1].m_nLevel, LOG_ERROR);
    // The test thread's entry carries the kernel thread id from gettid.
    EXPECT_EQ(entries[1].m_nThreadId, static_cast<std::uint32_t>(::gettid()));
    EXPECT_NE(workerId, entries[1].m_nThreadId);
    for (const CLogEntry& entry : entries) {
        // Ticks are compared as offsets from the log's start tick, so the unsigned subtraction
        // keeps their order even if the tick counter wrapped since the start.
        EXPECT_LE(before - log.GetStartTick(), entry.m_nTick - log.GetStartTick());
        EXPECT_LE(entry.m_nTick - log.GetStartTick(), after - log.GetStartTick());
    }
}

TEST_F(ActivityLogTest, WindowTextsMarkMainThreadAndMeasureFromStart)
{
    // Marks the calling thread as main; GetThreadText appends " [M]" to that thread's id only.
    CActivityLog::RegisterMainThread();
    CActivityLog log(&m_owner, LOG_DEBUG);
    log.Info("main");
    std::thread worker([&] { log.Info("worker"); });
    worker.join();

    std::vector<std::string> threads;
    // WalkEntries visits newest first, so index 0 is the worker's entry and index 1 the main
    // thread's.
    log.WalkEntries([&](const CLogEntry& entry) {
        threads.push_back(CActivityLog::GetThreadText(entry.m_nThreadId));
    });
    ASSERT_EQ(threads.size(), 2u);
    const std::string mainId = std::to_string(::gettid());
    EXPECT_EQ(threads[1], mainId + " [M]");
    EXPECT_EQ(threads[0].find("[M]"), std::string::npos);
    EXPECT_EQ(threads[0], std::to_string(log.GetEntries()[0].m_nThreadId));
    // Setting the main thread id to 0 removes the mark from this same thread's text.
    CActivityLog::SetMainThreadId(0);
    EXPECT_EQ(CActivityLog::GetThreadText(static_cast<std::uint32_t>(::gettid())), mainId);

    struct Row {
        std::uint32_t tick;
        std::uint32_t start;
        const char* text;
    };
    // FormatTimeText shows tick minus start, in milliseconds, as seconds with three decimals:
    // 123456789 - 123456000 = 789 ms gives 0.789. In the wrapped row, 0x100 - 0xFFFFFF00 wraps to
    // 0x200 = 512 ms.
    const Row rows[] = {
        {0, 0, "0.000"},
        {1500, 0, "1.500"},
        {123456789, 123456000, "0.789"},
        {0x100, 0xFFFFFF00, "0.512"}, // the tick wrapped since the log was created
    };
    for (const Row& row : rows)
        EXPECT_EQ(CActivityLog::FormatTimeText(row.tick, row.start), row.text);
    // GetTimeText measures from this log's start tick, so 2250 ms after it reads 2.250.
    const CLogEntry entry{"x", 1, log.GetStartTick() + 2250, LOG_INFO};
    EXPECT_EQ(log.GetTimeText(entry), "2.250");

    EXPECT_STREQ(CActivityLog::GetLevelText(LOG_ERROR), "Error");
    EXPECT_STREQ(CActivityLog::GetLevelText(LOG_WARN), "Warning");
    EXPECT_STREQ(CActivityLog::GetLevelText(LOG_INFO), "Info");
    EXPECT_STREQ(CActivityLog::GetLevelText(LOG_DEBUG), "Debug");
}

// Writers on several threads, a reader walking the log and the sink being
// swapped meanwhile: every entry arrives once, each thread's entries stay in
// their order, and the log never exceeds its capacity.
TEST_F(ActivityLogTest, ConcurrentWritersReaderAndSinkSwaps)
{
    // Four writers of 1500 entries make 6000, far over the capacity, so the log wraps many times
    // while the reader walks it.
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 1500;
    CActivityLog log(&m_owner, LOG_DEBUG);
    std::atomic<int> writersDone{0};
    std::atomic<bool> readerFailed{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Mixes two levels; with a LOG_DEBUG threshold both are kept and forwarded.
                if (i % 3 == 0)
                    log.Error("w%d %d", w, i);
                else
                    log.Debug("w%d %d", w, i);
            }
            writersDone.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        while (writersDone.load() < kWriters) {
            // The walk is newest first, so one thread's i must fall strictly; a rise or a repeat
            // means entries out of order or seen twice.
            std::map<std::uint32_t, int> lastSeen; // per thread: newer entries come first
            std::size_t count = 0;
            log.WalkEntries([&](const CLogEntry& entry) {
                ++count;
                int w = 0;
                int i = 0;
                // Every text must still parse whole, as it was written.
                if (std::sscanf(entry.m_strText.c_str(), "w%d %d", &w, &i) != 2)
                    readerFailed = true;
                auto [it, inserted] = lastSeen.emplace(entry.m_nThreadId, i);
                if (!inserted) {
                    if (i >= it->second)
                        readerFailed = true;
                    it->second = i;
                }
            });
            // A single walk must never see more than kCapacity entries.
            if (count > CActivityLog::kCapacity)
                readerFailed = true;
        }
    });
    // Swaps the sink while entries are delivered; each replaced sink must be
    // out of use once SetAppLogSink returns.
    std::atomic<int> swappedSinkCalls{0};
    threads.emplace_back([&] {
        while (writersDone.load() < kWriters) {
            // Each temporary sink is destroyed at the end of the iteration, so its count is read
            // only after the fixture's sink is back.
            RecordingSink temporary;
            SetAppLogSink(&temporary);
            SetAppLogSink(&m_sink);
            swappedSinkCalls += static_cast<int>(temporary.Entries().size());
        }
    });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(readerFailed.load());
    EXPECT_EQ(log.GetCount(), CActivityLog::kCapacity);
    // Each entry reaches exactly one sink, either the fixture's or a temporary one, so the two
    // counts add up to 6000.
    EXPECT_EQ(static_cast<int>(m_sink.Entries().size()) + swappedSinkCalls.load(),
              kWriters * kPerWriter);
    // Messages are unique per writer and index, so any count above one in the fixture's sink is a
    // duplicate delivery.
    std::map<std::string, int> perMessage;
    for (const Forwarded& f : m_sink.Entries())
        ++perMessage[f.message];
    for (const auto& [message, times] : perMessage)
        ASSERT_EQ(times, 1) << message;
}
