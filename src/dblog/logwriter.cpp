/*
 * Runs the shared worker of both database log writers, for application-log and report-log entries
 * alike. Producers call Enqueue, which appends to a bounded deque under m_lock, and the one thread
 * started by Start sleeps in Wait, re-reads the settings and runs Pass. Pass moves rows from the
 * queue head into m_batch, opens the data source lazily, and writes each batch as one transaction
 * through WriteBatch; on an outage or a locked SQLite database ReturnBatch puts the rows back at
 * the head. Stop sets a deadline and the stop flag, wakes the worker and joins it; the worker
 * drains until the queue is empty or the deadline reserve is reached, then closes the connection
 * and reports what it gave up. The counters are atomics read from any thread, while m_batch, the
 * connection and its statements belong to the worker alone.
 */
#include "dblog/logwriter.h"

#include "dblog/applogwriter.h"
#include "dblog/dialect.h"
#include "dblog/reportwriter.h"
#include "dblog/texts.h"
#include "engine/collectorsettings.h"
#include "engine/types.h"
#include "persist/appsettings.h"
#include "platform/messages.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sys/stat.h>

namespace {

// Sleep between passes while the source is reachable and not locked; RunThread switches to the
// next interval during an outage or a busy database.
constexpr std::chrono::milliseconds kPollInterval{250};
constexpr std::chrono::milliseconds kOutageRetryInterval{1000};
// Pause before the next try of a refused row: one second per try so far.
constexpr std::chrono::milliseconds kRetryBackOff{1000};

// SQLite's result codes for a database another connection holds.
constexpr std::int32_t kSqliteBusy = 5;
constexpr std::int32_t kSqliteLocked = 6;

// Count and phrase: Plural(1, "row was", "rows were") gives "1 row was", Plural(3, ...) gives "3
// rows were"; zero takes the plural.
std::string Plural(std::uint64_t n, const char* pszOne, const char* pszMany)
{
    return std::to_string(n) + " " + (n == 1 ? pszOne : pszMany);
}

} // namespace

LogWriterSettings MakeLogWriterSettings(std::uint32_t nType, const std::string& strDsn,
                                        std::uint32_t nDisconnectSeconds)
{
    LogWriterSettings settings;
    // Any nonzero type enables the log.
    settings.bEnabled = nType != 0;
    settings.strDsn = strDsn;
    // Clamped so the int field cannot wrap: 4294967295 seconds becomes 2147483647.
    settings.nDisconnectSeconds =
        nDisconnectSeconds > INT_MAX ? INT_MAX : static_cast<int>(nDisconnectSeconds);
    return settings;
}

template <class Entry> CLogWriter<Entry>::~CLogWriter()
{
    // The derived class has stopped the thread already (Shutdown).
    if (m_thread.joinable()) {
        // Fallback when Shutdown was not called: no deadline is set and no notify is sent, so the
        // worker sees the flag only when its current wait times out.
        m_bStop = true;
        m_thread.join();
    }
}

template <class Entry> void CLogWriter<Entry>::Shutdown()
{
    // A zero drain puts the deadline at once inside the attempt reserve, so the worker breaks at
    // its next check and every queued row is given up and reported.
    Stop(std::chrono::milliseconds(0));
}

template <class Entry> void CLogWriter<Entry>::PublishEnabled(const LogWriterSettings& settings)
{
    // The single switch Enqueue reads; a pending stop keeps it false, so settings re-read during a
    // stop cannot reopen the queue.
    m_bEnabled.store(settings.bEnabled && !settings.strDsn.empty() && !m_bStop.load(),
                     std::memory_order_relaxed);
}

template <class Entry> void CLogWriter<Entry>::Start()
{
    if (m_thread.joinable()) {
        // A thread whose stop flag is set is joined before a new one starts; a running one is left
        // alone.
        if (!m_bStop)
            return;
        m_thread.join();
    }
    // Cleared before PublishEnabled, which would otherwise publish false.
    m_bStop = false;
    PublishEnabled(ReadSettings());
    m_thread = std::thread([this] { RunThread(); });
}

template <class Entry> void CLogWriter<Entry>::SettingsChanged()
{
    // Nothing to wake without a worker, and during a stop the enabled flag must stay off.
    if (!m_thread.joinable() || m_bStop)
        return;
    PublishEnabled(ReadSettings());
    {
        std::lock_guard guard(m_lock);
        // Set under the lock so the worker's predicate wait cannot miss it between checking and
        // sleeping.
        m_bWakeUp = true;
    }
    m_wake.notify_all();
}

template <class Entry> bool CLogWriter<Entry>::Stop(std::chrono::milliseconds drain)
{
    if (!m_thread.joinable())
        return GetQueueSize() == 0;
    {
        std::lock_guard guard(m_lock);
        // Written under m_lock because Wait and StopDeadlinePassed read it under the same lock.
        m_tStopDeadline = Clock::now() + drain;
        m_bStop = true;
        m_bWakeUp = true;
    }
    // Producers are refused from now on; the worker still drains, since its loop keeps going while
    // m_bStop is set and rows, time and a data source remain.
    m_bEnabled = false;
    m_wake.notify_all();
    // Returns only after the worker has closed the connection and run ReportUnwritten.
    m_thread.join();
    // The worker reported and cleared what it could not write.
    return m_nUnwrittenAtStop.load() == 0;
}

template <class Entry> void CLogWriter<Entry>::SetQueueLimit(std::size_t nRows)
{
    std::lock_guard guard(m_lock);
    // A bound of 0 becomes 1, so Enqueue keeps room for at least the new row.
    m_nQueueLimit = std::max<std::size_t>(nRows, 1);
}

template <class Entry> std::size_t CLogWriter<Entry>::GetQueueSize() const
{
    std::lock_guard guard(m_lock);
    // Rows taken into the batch but not yet committed still count as queued.
    return m_queue.size() + m_nInHand.load();
}

template <class Entry> bool CLogWriter<Entry>::Enqueue(Entry entry)
{
    // Checked before the lock, so a disabled writer refuses rows without contending for it.
    if (!IsEnabled())
        return false;
    std::lock_guard guard(m_lock);
    // The worker reports the drops: a producer may be the program log itself.
    while (!m_queue.empty() && m_queue.size() + m_nInHand.load() >= m_nQueueLimit) {
        m_queue.pop_front();
        // One drop feeds three counters: the unreported count for the next note, and the overflow
        // and dropped totals.
        ++m_nOverflowUnreported;
        ++m_nOverflow;
        ++m_nDropped;
    }
    m_queue.push_back(std::move(entry));
    return true;
}

template <class Entry> void CLogWriter<Entry>::ReturnBatch()
{
    std::lock_guard guard(m_lock);
    while (!m_batch.empty()) {
        // Taken from the back and pushed to the front, so a batch a, b, c ends up as a, b, c ahead
        // of the newer rows.
        m_queue.push_front(std::move(m_batch.back().entry));
        m_batch.pop_back();
    }
    m_nInHand = 0;
    // With the batch counted as queue again, the bound is enforced here, dropping the oldest (just
    // returned) rows first.
    while (m_queue.size() > m_nQueueLimit) {
        m_queue.pop_front();
        ++m_nOverflowUnreported;
        ++m_nOverflow;
        ++m_nDropped;
    }
}

template <class Entry> void CLogWriter<Entry>::LossNote(const std::string& strText)
{
    std::fprintf(stderr, "Error: %s: %s\n", LogName(), strText.c_str());
    std::fflush(stderr);
    m_log.Error("%s: %s", LogName(), strText.c_str());
}

template <class Entry>
std::string CLogWriter<Entry>::FitAddress(const std::string& strHost, const std::string& strAddress)
{
    // The address is cut to the column width found at connect time; an unchanged size means it
    // fits.
    const std::string_view cut = CutToChars(strAddress, m_nAddressChars);
    if (cut.size() == strAddress.size())
        return strAddress;
    // The insertion succeeds only for a host not yet warned about; OpenSource clears the set on
    // each new connection.
    if (m_addressCutNoted.insert(strHost).second) {
        const std::string strText =
            "the address " + strAddress + " of host '" + strHost + "' is stored as '" +
            std::string(cut) + "': the host-address column of " +
            (Table() == LT_APPLOG ? "TV_APPLOG" : "TV_REPORTLOG") + " in data source '" +
            m_strDsnInUse + "' holds " + std::to_string(m_nAddressChars) + " characters (" +
            std::to_string(kLogWriterAddressChars) + " are needed)";
        std::fprintf(stderr, "Warning: %s: %s\n", LogName(), strText.c_str());
        std::fflush(stderr);
        m_log.Warning("%s: %s", LogName(), strText.c_str());
    }
    return std::string(cut);
}

template <class Entry> void CLogWriter<Entry>::ReportOverflow(const char* pszWhen)
{
    std::uint64_t nDropped = 0;
    {
        std::lock_guard guard(m_lock);
        // Taken and reset under the lock because Enqueue increments it from producer threads; the
        // note is written after the lock is released.
        nDropped = m_nOverflowUnreported;
        m_nOverflowUnreported = 0;
    }
    // Rearms the one-time "queue full" note in Pass for the next outage.
    m_bOverflowNoted = false;
    if (nDropped > 0)
        LossNote(Plural(nDropped, "row was", "rows were") +
                 " dropped, the oldest first, while data source '" + m_strDsnInUse +
                 "' could not be written" + pszWhen + ".");
}

template <class Entry> void CLogWriter<Entry>::ReportUnwritten()
{
    // Drops from the full queue are reported first, then the rows still queued or in hand.
    ReportOverflow(" before the stop");
    std::size_t nLeft = 0;
    {
        std::lock_guard guard(m_lock);
        nLeft = m_queue.size() + m_batch.size();
        m_queue.clear();
        m_batch.clear();
        m_nInHand = 0;
    }
    // Stop reads this after the join for its return value; 0 means everything was written.
    m_nUnwrittenAtStop = nLeft;
    if (nLeft == 0)
        return;
    // Rows given up at the stop also join the dropped total.
    m_nDropped += nLeft;
    std::string strText = Plural(nLeft, "row was", "rows were") + " not written to data source '" +
                          m_strDsnInUse + "' in the time the stop allows";
    if (!m_lastError.text.empty())
        strText += "; last error: " + m_lastError.text;
    LossNote(strText);
}

template <class Entry> bool CLogWriter<Entry>::StopDeadlinePassed() const
{
    // The flag is read without the lock; the deadline matters only once a stop is pending.
    if (!m_bStop)
        return false;
    std::lock_guard guard(m_lock);
    // With a 2 s drain, no attempt starts later than 0.5 s after Stop (now + 1.5 s reaches the
    // deadline).
    return Clock::now() + kLogWriterAttemptReserve >= m_tStopDeadline;
}

template <class Entry> void CLogWriter<Entry>::Wait(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_lock);
    Clock::time_point tUntil = Clock::now() + wait;
    // During a stop the sleep ends at the same reserve point, so the worker can leave before the
    // deadline itself.
    if (m_bStop && m_tStopDeadline - kLogWriterAttemptReserve < tUntil)
        tUntil = m_tStopDeadline - kLogWriterAttemptReserve;
    // The predicate covers spurious wake-ups and a wake-up set before sleeping; the flag is
    // consumed afterwards.
    m_wake.wait_until(lock, tUntil, [this] { return m_bWakeUp; });
    m_bWakeUp = false;
}

template <class Entry> void CLogWriter<Entry>::RunThread()
{
    ApplyThreadPriority(AppSettings().Value(&AppSettingsData::m_nThreadPriority));
    // Reset per run, so Stop's result covers this run only.
    m_nUnwrittenAtStop = 0;
    for (;;) {
        // Every cycle begins with the sleep; SettingsChanged and Stop cut it short through
        // m_bWakeUp.
        Wait(m_bOutage || m_bBusy ? kOutageRetryInterval : kPollInterval);
        const LogWriterSettings settings = ReadSettings();
        // Drain what is queued while the deadline allows. The switch itself
        // is published by Start and SettingsChanged only: a reading taken
        // here may already be older than the caller's latest change.
        if (m_bStop && (StopDeadlinePassed() || GetQueueSize() == 0 || !settings.bEnabled ||
                        settings.strDsn.empty()))
            break;
        // Reached while no stop is pending, or while a stop still has queued rows, time left and
        // an enabled data source.
        Pass(settings);
    }
    // Runs whichever way the loop ended: the connection closes before the report counts what is
    // left.
    CloseSource();
    ReportUnwritten();
}

template <class Entry> void CLogWriter<Entry>::DiscardQueue()
{
    std::lock_guard guard(m_lock);
    // Rows discarded here are not counted as dropped.
    m_queue.clear();
    m_batch.clear();
    m_nInHand = 0;
}

template <class Entry> void CLogWriter<Entry>::CloseSource()
{
    // The statements are released before the connection they were prepared on closes.
    m_pInsert.reset();
    m_pInsertMulti.reset();
    m_db.Close();
}

template <class Entry> std::string CLogWriter<Entry>::InsertStatement(std::size_t nRows) const
{
    // With 3 columns and nRows 2 the result is the prefix followed by "(?, ?, ?), (?, ?, ?)".
    std::string strGroup = "(";
    for (int i = 0; i < ColumnCount(); ++i)
        strGroup += i == 0 ? "?" : ", ?";
    strGroup += ")";
    std::string strSql = InsertPrefix();
    for (std::size_t r = 0; r < nRows; ++r)
        strSql += (r == 0 ? "" : ", ") + strGroup;
    return strSql;
}

template <class Entry> bool CLogWriter<Entry>::TakeBatch()
{
    // A batch still in hand (kept after a refused row or on a reopened connection) is retried
    // before new rows are taken.
    if (!m_batch.empty())
        return true;
    std::lock_guard guard(m_lock);
    // Capped by the bound too, so a returned batch fits the queue again; 2500 queued rows give a
    // batch of 1000.
    const std::size_t nRows = std::min({m_queue.size(), kLogWriterBatchRows, m_nQueueLimit});
    for (std::size_t i = 0; i < nRows; ++i) {
        m_batch.push_back(Pending{std::move(m_queue.front()), 0});
        m_queue.pop_front();
    }
    m_nInHand = m_batch.size();
    return !m_batch.empty();
}

template <class Entry> bool CLogWriter<Entry>::OpenSource(const LogWriterSettings& settings)
{
    // The outage clock starts at the first open of a cycle and is kept across failed retries, so
    // the message waits for continuous failure.
    if (!m_bOutage)
        m_tOutageStart = Clock::now();
    // Connection-string attribute for the short busy time-out, "Timeout=500".
    const std::string strBusy = "Timeout=" + std::to_string(kLogWriterSqliteBusyMs);
    bool bOpen = m_db.Open(settings.strDsn, false, m_bSqlite ? strBusy : std::string());
    // The system is unknown at the first open of a data source; once the driver names SQLite the
    // connection is opened again with the short time-out.
    if (bOpen && !m_bSqlite && FindDbmsType(m_db.DbmsName()) == DB_SQLITE) {
        // Known from now on: again with the short busy time-out.
        m_bSqlite = true;
        bOpen = m_db.Open(settings.strDsn, false, strBusy);
    }
    if (bOpen) {
        if (m_bSqlite)
            RememberDatabaseFile(settings);
        // One transaction per batch; the statement is prepared once per
        // connection.
        // A source that answers but refuses the statement (a missing table)
        // is no outage: its rows are tried and dropped one by one.
        m_bOutage = false;
        m_strSetupError.clear();
        // A setup error does not fail the open: the connection stays, and WriteBatch hands the
        // error to every batch, so its rows are tried and dropped.
        if (!m_db.SetAutoCommit(false))
            m_strSetupError = m_db.LastError().text;
        else if (m_bReopenedFile && !CreateTableIfMissing())
            m_strSetupError = "the table is missing in the new database file";
        else
            UpgradeValueColumns();
        if (m_strSetupError.empty()) {
            const std::size_t nChars =
                HostAddressColumnChars(m_db, Table(), FindDbmsType(m_db.DbmsName()));
            // Autocommit is off, so the catalog read is ended before any row is written.
            m_db.Rollback();
            // An unread width (0) and a wider column both give 45; a 16-character column gives 16.
            m_nAddressChars =
                nChars > 0 ? std::min(nChars, kLogWriterAddressChars) : kLogWriterAddressChars;
            m_addressCutNoted.clear();
        }
        m_pInsert = std::make_unique<platform::COdbcStatement>(m_db);
        if (m_strSetupError.empty() && !m_pInsert->Prepare(InsertStatement(1)))
            m_strSetupError = m_pInsert->LastError().text;
        // Systems known to take a VALUES list of several rows; the others
        // (and a driver that refuses it) get one row per statement.
        const DbmsType type = FindDbmsType(m_db.DbmsName());
        // Parameters cap the rows per INSERT: 16 columns give 900 / 16 = 56 rows, 6 columns give
        // min(100, 150) = 100.
        m_nMultiRows = std::min(kLogWriterRowsPerInsert,
                                kLogWriterMaxParameters / static_cast<std::size_t>(ColumnCount()));
        if (m_strSetupError.empty() && m_nMultiRows > 1 &&
            (type == DB_MYSQL || type == DB_MSSQL || type == DB_DB2 || type == DB_POSTGRESQL ||
             type == DB_SQLITE)) {
            m_pInsertMulti = std::make_unique<platform::COdbcStatement>(m_db);
            // A refused multi-row prepare leaves the single-row INSERT for all rows.
            if (!m_pInsertMulti->Prepare(InsertStatement(m_nMultiRows)))
                m_pInsertMulti.reset();
        }
        return true;
    }
    m_bOutage = true;
    m_lastError = m_db.LastError();
    CloseSource();
    // No message during a stop, and only after nDisconnectSeconds of failed opens.
    if (!m_bStop &&
        Clock::now() - m_tOutageStart > std::chrono::seconds(settings.nDisconnectSeconds)) {
        // Posted, not sent: the receiver may itself be waiting for this
        // thread (at shutdown), and a sent message would stall both. A new
        // cycle starts now, so the text comes back about every
        // nDisconnectSeconds while the source stays away.
        platform::AppMessage message;
        message.id = WM_SHOWERROR;
        message.text = UnreachableDataSourceText(settings.strDsn, settings.nDisconnectSeconds);
        platform::PostAppMessage(message);
        m_tOutageStart = Clock::now();
    }
    return false;
}

template <class Entry> long CLogWriter<Entry>::WriteBatch(std::string& strError)
{
    // Reported as row 0, so Pass counts tries for the first row and drops it after
    // kLogWriterMaxTries.
    if (!m_strSetupError.empty()) {
        strError = m_strSetupError;
        return 0;
    }
    std::size_t i = 0;
    if (m_pInsertMulti && !m_bSingleRows) {
        const int nColumns = ColumnCount();
        // Whole groups only: a batch of 250 with 100 rows per INSERT writes 200 here and the last
        // 50 with the single-row statement below.
        for (; m_batch.size() - i >= m_nMultiRows; i += m_nMultiRows) {
            for (std::size_t r = 0; r < m_nMultiRows; ++r)
                BindEntry(*m_pInsertMulti, m_batch[i + r].entry,
                          1 + static_cast<int>(r) * nColumns);
            if (!m_pInsertMulti->Execute()) {
                m_lastError = m_pInsertMulti->LastError();
                strError = m_lastError.text;
                // Which row of the group was refused is unknown; Pass retries the batch row by
                // row.
                return kUnknownRow;
            }
        }
    }
    for (; i < m_batch.size(); ++i) {
        BindEntry(*m_pInsert, m_batch[i].entry, 1);
        if (!m_pInsert->Execute()) {
            m_lastError = m_pInsert->LastError();
            strError = m_lastError.text;
            // The index of the refused row in m_batch; no row of this transaction is committed
            // yet.
            return static_cast<long>(i);
        }
    }
    // A failed commit names no row and is reported as row 0.
    if (!m_db.Commit()) {
        m_lastError = m_db.LastError();
        strError = m_lastError.text;
        return 0;
    }
    return kAllWritten;
}

template <class Entry>
void CLogWriter<Entry>::DropRow(std::size_t nIndex, const std::string& strError)
{
    std::fprintf(stderr,
                 "Error: %s row dropped after %d failed inserts into data source '%s': %s\n",
                 LogName(), kLogWriterMaxTries, m_strDsnInUse.c_str(), strError.c_str());
    std::lock_guard guard(m_lock);
    // Only the refused row leaves the batch; the rest stay in hand for the next attempt.
    m_batch.erase(m_batch.begin() + static_cast<std::ptrdiff_t>(nIndex));
    m_nInHand = m_batch.size();
    ++m_nDropped;
}

template <class Entry> void CLogWriter<Entry>::Pass(const LogWriterSettings& settings)
{
    // A new data source name resets all that was learned about the old one.
    if (settings.strDsn != m_strDsnInUse) {
        CloseSource();
        m_strDsnInUse = settings.strDsn;
        m_bOutage = false;
        m_bSqlite = false;
        m_strDbFile.clear();
        m_bValueColumnsNoted = false;
    }
    if (!settings.bEnabled || settings.strDsn.empty()) {
        CloseSource();
        m_bOutage = false;
        // Switched on again since these settings were read: the rows queued
        // meanwhile are the new run's, the next pass writes them.
        if (!m_bStop && !IsEnabled())
            DiscardQueue();
        return;
    }
    // Reported once per outage; ReportOverflow rearms it when rows are written again or at the
    // stop.
    if (!m_bOverflowNoted) {
        std::size_t nLimit = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_nOverflowUnreported > 0)
                nLimit = m_nQueueLimit;
        }
        if (nLimit > 0) {
            m_bOverflowNoted = true;
            LossNote("queue full (" + std::to_string(nLimit) + " rows) while data source '" +
                     m_strDsnInUse + "' cannot be written: the oldest rows are being dropped.");
        }
    }
    // The whole queue in this pass, batch after batch.
    while ((m_bStop || IsEnabled()) && !StopDeadlinePassed() && TakeBatch()) {
        // Checked before each batch; only SQLite sources with a known file are watched.
        if (m_db.IsOpen() && m_bSqlite && DatabaseFileReplaced()) {
            m_log.Info("%s: the database file '%s' of data source '%s' was deleted or replaced; "
                       "opening it anew",
                       LogName(), m_strDbFile.c_str(), m_strDsnInUse.c_str());
            CloseSource();
            // Makes the next OpenSource create the table in the new file.
            m_bReopenedFile = true;
        }
        // Opened lazily, on the first batch after start, a change of source or a failure.
        if (!m_db.IsOpen() && !OpenSource(settings)) {
            ReturnBatch();
            return; // outage: again in a second
        }
        std::string strError;
        const long nFailed = WriteBatch(strError);
        if (nFailed == kAllWritten) {
            {
                std::lock_guard guard(m_lock);
                m_nWritten += m_batch.size();
                m_batch.clear();
                m_nInHand = 0;
            }
            // The next batch tries multi-row INSERTs again; ReportOverflow then names the rows
            // dropped during the outage.
            m_bSingleRows = false;
            m_bBusy = false;
            m_lastError.Clear();
            ReportOverflow("");
            continue;
        }
        if (IsBusyFailure()) {
            // Locked by another program: nothing wrong with the rows or the
            // connection. Again in a second, on the same connection.
            m_db.Rollback();
            m_bBusy = true;
            ReturnBatch();
            return;
        }
        // The connection may be lost, or the row itself refused: start over
        // on a fresh connection, and count a try only when the source opens
        // fine and the old connection was not reported dead.
        const bool bDead = m_db.IsDead();
        CloseSource();
        if (!OpenSource(settings)) {
            ReturnBatch();
            return;
        }
        if (nFailed == kUnknownRow) {
            // Again row by row, which names the row at fault (if any).
            m_bSingleRows = true;
            // No try is counted: the row-by-row pass names the refused row.
            continue;
        }
        // A lost connection is no fault of the row, so no try is counted.
        if (bDead)
            continue;
        const auto nIndex = static_cast<std::size_t>(nFailed);
        // Guards the index before it is used on the batch.
        if (nIndex >= m_batch.size())
            continue;
        // Back-off grows with the tries: 1 s after the first, 2 s after the second; the third
        // drops the row.
        const int nTries = ++m_batch[nIndex].nTries;
        if (nTries >= kLogWriterMaxTries)
            DropRow(nIndex, strError);
        else
            Wait(kRetryBackOff * nTries);
    }
}

template <class Entry> bool CLogWriter<Entry>::IsBusyFailure() const
{
    // The driver's native code, or its message text when the code is not set.
    return m_bSqlite &&
           (m_lastError.nativeError == kSqliteBusy || m_lastError.nativeError == kSqliteLocked ||
            m_lastError.text.find("database is locked") != std::string::npos);
}

template <class Entry>
void CLogWriter<Entry>::RememberDatabaseFile(const LogWriterSettings& settings)
{
    // The "Database" value of the data source; with no file named or none found, no replacement
    // check is made.
    m_strDbFile = platform::OdbcDataSourceValue(settings.strDsn, "Database");
    struct stat st {};
    if (m_strDbFile.empty() || ::stat(m_strDbFile.c_str(), &st) != 0) {
        m_strDbFile.clear();
        return;
    }
    m_nDbDevice = st.st_dev;
    m_nDbInode = st.st_ino;
}

template <class Entry> bool CLogWriter<Entry>::DatabaseFileReplaced() const
{
    if (m_strDbFile.empty())
        return false;
    struct stat st {};
    // A vanished file, or one with a different device or inode, counts as replaced.
    return ::stat(m_strDbFile.c_str(), &st) != 0 || st.st_dev != m_nDbDevice ||
           st.st_ino != m_nDbInode;
}

template <class Entry> bool CLogWriter<Entry>::CreateTableIfMissing()
{
    platform::COdbcStatement test(m_db);
    // The table answers: nothing to create.
    if (test.ExecuteDirect(TableTestStatement(Table()))) {
        test.CloseCursor();
        m_db.Rollback();
        m_bReopenedFile = false;
        return true;
    }
    m_db.Rollback();
    // All creation steps run in one transaction, committed only when each succeeds.
    for (const SchemaStep& step : CreationSequence(Table(), DB_SQLITE)) {
        platform::COdbcStatement create(m_db);
        if (!create.ExecuteDirect(step.strSql)) {
            m_db.Rollback();
            LossNote("cannot create the table in the new database file '" + m_strDbFile +
                     "': " + create.LastError().text);
            return false;
        }
    }
    // The flag stays set, so the next connection tries again.
    if (!m_db.Commit())
        return false;
    m_bReopenedFile = false;
    m_log.Info("%s: table created in the new database file '%s'", LogName(), m_strDbFile.c_str());
    return true;
}

template <class Entry> void CLogWriter<Entry>::UpgradeValueColumns()
{
    // Only the report table has value columns that must take NULL.
    if (Table() != LT_REPORTLOG)
        return;
    std::string strError;
    switch (MakeReportValuesNullable(m_db, FindDbmsType(m_db.DbmsName()), strError)) {
    case VC_UPGRADED:
        m_bValueColumnsNoted = false;
        m_log.Info("%s: %s", LogName(), ReportTableUpgradedText(m_strDsnInUse).c_str());
        break;
    case VC_UNSUPPORTED:
    case VC_FAILED:
        // Once per data source: every refused row reconnects.
        if (!m_bValueColumnsNoted) {
            m_bValueColumnsNoted = true;
            LossNote(ReportTableRefusesUnknownText(m_strDsnInUse, strError));
        }
        break;
    case VC_NOT_READ:
        // A locked SQLite database, for one: asked again at the next
        // connection.
        m_log.Debug("%s: the columns of TV_REPORTLOG in data source '%s' could not be read: %s",
                    LogName(), m_strDsnInUse.c_str(), strError.c_str());
        break;
    // Any other result rearms the once-per-source note.
    default:
        m_bValueColumnsNoted = false;
        break;
    }
}

// The member definitions live in this file, so both entry types are instantiated here for the
// writers that derive from them.
template class CLogWriter<AppLogEntry>;
template class CLogWriter<ReportLogEntry>;
