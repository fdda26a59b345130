#pragma once

// The machinery both database log writers share: a first-in first-out queue
// under a lock, one worker thread that owns the data-source connection, lazy
// opening, reconnection with the outage message 57384, a bounded retry of a
// row the database keeps refusing, and a bounded drain at stop.
//
// Producers never wait for the database: Enqueue stamps nothing, takes the
// lock only to append and returns. The worker polls every 250 ms (every
// second while the data source is unreachable), takes the rows queued so far
// in batches and writes each batch as one transaction through prepared
// INSERTs with bound values, so quotes, backslashes and any other text reach
// the table unchanged on every database system. Where the database system
// takes several rows in one VALUES list, rows go kLogWriterRowsPerInsert at a
// time (one round trip for many rows); after a failure the batch is retried
// row by row, so the row at fault is known.
//
// The queue is bounded (SetQueueLimit): while the data source cannot take
// rows, a full queue drops its oldest row for each new one; the first drop
// of such an outage and, when rows are written again or at the stop, the
// count dropped in it are reported once (LossNote).
//
// SQLite data sources: the driver's busy time-out (the data source's
// "Timeout", often many seconds) would hold every attempt on a database that
// another program keeps locked, so connections to them are made with a short
// one (kLogWriterSqliteBusyMs); a locked database is an outage, not a fault
// of the rows. The writer also notices when the database file it writes to
// is deleted or replaced (device and inode of the data source's "Database"
// file) and then opens the file anew, creating its table there.
//
// Report tables made by earlier versions refuse NULL, which stands for an
// unknown value, in their value columns. Each connection first asks the
// catalog and, where the database system allows, upgrades such a table in
// place (an Info entry says so); elsewhere an Error entry says once what to
// do, and rows with an unknown value are refused and handled as every
// refused row is.
//
// Losses are never silent: every row given up (refused too often, dropped
// from a full queue, or still queued when the stop's time is over) is
// counted and reported on standard error and in the program log (an Error
// entry without host, which goes to the application log and the console).
//
// Threads: Enqueue, IsEnabled, GetQueueSize and the counters from any thread;
// Start, SettingsChanged, SetQueueLimit and Stop from one controlling thread
// (the main thread).

#include "dblog/schema.h"
#include "engine/activitylog.h"
#include "platform/odbc/odbc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>

// What a writer reads from the settings each time it uses them.
struct LogWriterSettings {
    bool bEnabled = false; // the log type is not "disabled"
    std::string strDsn;
    int nDisconnectSeconds = 60; // allowed outage before 57384
};

// The settings of a log from its three stored values (type, data source,
// disconnect seconds).
LogWriterSettings MakeLogWriterSettings(std::uint32_t nType, const std::string& strDsn,
                                        std::uint32_t nDisconnectSeconds);

// Tries of a row that the database refuses while the data source opens fine;
// after the last one the row is dropped with an Error line on stderr.
inline constexpr int kLogWriterMaxTries = 3;
// Characters of the host-address columns in tables made now (an IPv6
// address in its longest text form, with an embedded IPv4 address).
inline constexpr std::size_t kLogWriterAddressChars = 45;
// Rows written per transaction at most.
inline constexpr std::size_t kLogWriterBatchRows = 1000;
// Rows per multi-row INSERT at most; fewer when the bound values would pass
// kLogWriterMaxParameters (SQLite's old limit is 999).
inline constexpr std::size_t kLogWriterRowsPerInsert = 100;
inline constexpr std::size_t kLogWriterMaxParameters = 900;
// Rows queued at most (the batch in hand included); then the oldest go.
inline constexpr std::size_t kLogWriterMaxQueuedRows = 50000;
// Busy time-out of SQLite connections, in milliseconds.
inline constexpr int kLogWriterSqliteBusyMs = 500;
// No attempt starts at the stop when less than this is left of the drain
// time: one attempt on a locked SQLite database takes up to about twice the
// busy time-out.
inline constexpr std::chrono::milliseconds kLogWriterAttemptReserve{1500};

template <class Entry> class CLogWriter {
public:
    CLogWriter() = default;
    virtual ~CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // Reads the settings and starts the worker thread (at the ThreadPriority
    // setting). A writer that runs is left alone; a stopped one starts anew.
    void Start();
    // Re-reads the settings at once: disabling stops queueing immediately and
    // lets the worker discard the queue and close the connection; a new data
    // source name closes the connection to the old one.
    void SettingsChanged();
    // Sets the stop flag and waits up to `drain` for the queue to be written,
    // then for the worker to end (a driver call in progress finishes first;
    // no attempt starts within kLogWriterAttemptReserve of the end). Returns
    // true when nothing was left queued. Rows still queued are given up and
    // reported with their count (GetUnwrittenAtStopCount).
    bool Stop(std::chrono::milliseconds drain);
    // The queue bound (at least 1); kLogWriterMaxQueuedRows until set.
    void SetQueueLimit(std::size_t nRows);
    bool IsRunning() const { return m_thread.joinable(); }

    // Whether rows are accepted: the writer runs, its log type is enabled and
    // a data source is named.
    bool IsEnabled() const { return m_bEnabled.load(std::memory_order_relaxed); }
    // Rows accepted but not yet written (the batch in hand included).
    std::size_t GetQueueSize() const;
    // Rows written, and rows dropped after kLogWriterMaxTries, since start-up.
    std::uint64_t GetWrittenCount() const { return m_nWritten.load(); }
    std::uint64_t GetDroppedCount() const { return m_nDropped.load(); }
    // Rows dropped from a full queue since start-up (also in GetDroppedCount).
    std::uint64_t GetOverflowCount() const { return m_nOverflow.load(); }
    // Rows given up at the last stop.
    std::uint64_t GetUnwrittenAtStopCount() const { return m_nUnwrittenAtStop.load(); }

protected:
    // Appends the row unless the writer is disabled; true when queued.
    bool Enqueue(Entry entry);

    virtual LogWriterSettings ReadSettings() const = 0;
    // "INSERT INTO <table>(<columns>) VALUES", and the number of columns;
    // each row adds one "(?, ...)" group.
    virtual const char* InsertPrefix() const = 0;
    virtual int ColumnCount() const = 0;
    // Sets the row's values on parameters nFirst to nFirst + ColumnCount() - 1.
    virtual void BindEntry(platform::COdbcStatement& insert, const Entry& entry, int nFirst) = 0;
    // "application log" or "report log", for the Error line of a dropped row.
    virtual const char* LogName() const = 0;
    // The table the rows go to (created anew in a replaced SQLite file).
    virtual LogTable Table() const = 0;

    // Stop the thread from the derived destructor, before the virtual
    // functions above are gone.
    void Shutdown();

    // The host address as the table's address column holds it. Tables made
    // by earlier versions have room for 16 characters, too few for an IPv6
    // address: there the address is cut, with one warning per host (and
    // connection) in the program log and on standard error. Worker thread only.
    std::string FitAddress(const std::string& strHost, const std::string& strAddress);

private:
    struct Pending {
        Entry entry;
        int nTries = 0;
    };
    using Clock = std::chrono::steady_clock;

    void RunThread();
    void Pass(const LogWriterSettings& settings);
    bool TakeBatch();
    bool OpenSource(const LogWriterSettings& settings);
    std::string InsertStatement(std::size_t nRows) const;
    // Index of the row that failed (with the driver's text), kAllWritten
    // when the whole batch is written and committed, kUnknownRow when a
    // multi-row INSERT failed.
    static constexpr long kAllWritten = -1;
    static constexpr long kUnknownRow = -2;
    long WriteBatch(std::string& strError);
    void CloseSource();
    void DiscardQueue();
    void DropRow(std::size_t nIndex, const std::string& strError);
    // Waits up to `wait`, until woken, or until the stop deadline.
    void Wait(std::chrono::milliseconds wait);
    bool StopDeadlinePassed() const;
    void PublishEnabled(const LogWriterSettings& settings);
    // "Error: <log name>: <text>" on standard error and as an Error entry of
    // the program log. Never called with m_lock held.
    void LossNote(const std::string& strText);
    // Rows written again after an outage, or the stop: reports the rows
    // dropped from the full queue since the last report.
    void ReportOverflow(const char* pszWhen);
    void ReportUnwritten();
    // The data source cannot take rows now: the batch in hand goes back to
    // the head of the queue, so that the queue bound counts it and its
    // oldest rows are the first to go.
    void ReturnBatch();
    // Whether the last failure is a locked SQLite database.
    bool IsBusyFailure() const;
    // SQLite: the database file was deleted or replaced since it was opened.
    bool DatabaseFileReplaced() const;
    void RememberDatabaseFile(const LogWriterSettings& settings);
    bool CreateTableIfMissing();
    // The report table: lets its value columns take NULL (see above).
    void UpgradeValueColumns();

    mutable std::mutex m_lock; // the queue and the wake-up flags
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    bool m_bWakeUp = false;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnabled{false};
    Clock::time_point m_tStopDeadline{};
    std::atomic<std::size_t> m_nInHand{0};
    std::atomic<std::uint64_t> m_nWritten{0};
    std::atomic<std::uint64_t> m_nDropped{0};
    std::atomic<std::uint64_t> m_nOverflow{0};
    std::atomic<std::uint64_t> m_nUnwrittenAtStop{0};
    std::size_t m_nQueueLimit = kLogWriterMaxQueuedRows; // under m_lock
    std::uint64_t m_nOverflowUnreported = 0;             // under m_lock
    std::thread m_thread;
    // The program log: entries without a host.
    CActivityLog m_log;

    // --- worker thread only ---
    std::deque<Pending> m_batch; // taken from the head of the queue, not yet written
    platform::COdbcConnection m_db;
    std::unique_ptr<platform::COdbcStatement> m_pInsert;      // one row
    std::unique_ptr<platform::COdbcStatement> m_pInsertMulti; // m_nMultiRows rows, or none
    std::size_t m_nMultiRows = 0;
    bool m_bSingleRows = false; // the batch in hand failed once: row by row
    // Why the open connection cannot take rows (autocommit or prepare
    // refused); empty when it can.
    std::string m_strSetupError;
    std::string m_strDsnInUse;
    bool m_bOutage = false;             // the data source could not be opened
    Clock::time_point m_tOutageStart{}; // start of the current outage cycle
    bool m_bBusy = false;               // the (SQLite) database is locked
    bool m_bOverflowNoted = false;      // the first drop of this outage is reported
    platform::OdbcError m_lastError;    // of the last failed write
    bool m_bSqlite = false;             // m_strDsnInUse is an SQLite data source
    bool m_bReopenedFile = false;       // the file was replaced: make the table
    bool m_bValueColumnsNoted = false;  // the refusing table was reported
    // Characters the host-address column holds, and the hosts whose
    // address was cut to it on this connection (FitAddress).
    std::size_t m_nAddressChars = kLogWriterAddressChars;
    std::set<std::string> m_addressCutNoted;
    std::string m_strDbFile; // its database file, and its identity
    dev_t m_nDbDevice = 0;
    ino_t m_nDbInode = 0;
};
