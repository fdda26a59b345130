#include "alerts/host.h"
#include "dblog/applogwriter.h"
#include "dblog/logwriters.h"
#include "dblog/reportwriter.h"
#include "dblog/schema.h"
#include "engine/activitylog.h"
#include "platform/counters/counters.h"
#include "platform/odbc/odbc.h"
#include "support/logwriterfixture.h"
#include "support/pdhtestaccess.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

const bool g_bProfile = (UsePrivateSettingsProfile(), true);

constexpr std::int64_t kTime = 1797159599; // a fixed moment in December 2026

TEST(LogWriterTexts, IdentityRuleAndColumnLengths)
{
    const struct {
        const char* pszName;
        const char* pszAddress;
        const char* pszStoredName;
        const char* pszStoredAddress;
    } cases[] = {
        {"10.0.0.5", "", "", "10.0.0.5"},
        {"10.0.0.5", "192.168.1.1", "", "10.0.0.5"},
        {"server", "192.168.1.1", "server", "192.168.1.1"},
        {"server", "fe80::1", "server", "fe80::1"},
        {"fd00:7a1::2", "", "", "fd00:7a1::2"},
        {"server", "[::1]", "server", ""},
        {"server", "", "server", ""},
        {"10.0.0", "10.0.0.7", "10.0.0", "10.0.0.7"},
        {"10.0.0.256", "x", "10.0.0.256", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        AppLogEntry entry;
        entry.strHostName = c.pszName;
        entry.strHostAddress = c.pszAddress;
        std::string strName;
        std::string strAddress;
        CApplicationLogWriter::StoredIdentity(entry, strName, strAddress);
        EXPECT_EQ(strName, c.pszStoredName) << c.pszName << " / " << c.pszAddress;
        EXPECT_EQ(strAddress, c.pszStoredAddress) << c.pszName << " / " << c.pszAddress;
    }
    // Characters, not bytes, and never half a character.
    EXPECT_EQ(CutToChars("aé😀b", 3), "aé😀");
    EXPECT_EQ(CutToChars("aé😀b", 2), "aé");
    EXPECT_EQ(CutToChars("abc", 5), "abc");
    EXPECT_EQ(CutToChars("abc", 0), "");
}

// ---------------------------------------------------------------------------
// Against the three test databases.

class WriterTest : public ::testing::TestWithParam<TestDbms> {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
    }

    std::string m_strDsn;
    CScriptedPrompt m_prompt;
};

std::string ParamName(const ::testing::TestParamInfo<TestDbms>& info)
{
    return TestDbmsLabel(info.param);
}

// Texts that a quoted statement would have to escape per system arrive
// unchanged, the identity rule applies, long messages are cut to the column,
// and everything queued before the stop is written, in order, by the drain.
TEST_P(WriterTest, ApplicationLogRowsArriveUnchangedAndInOrder)
{
    SetAppLogSettings(true, m_strDsn);
    CApplicationLogWriter writer;
    writer.Start();
    ASSERT_TRUE(writer.IsEnabled());

    const std::string strQuoted = "it's C:\\Temp\\ \\' '' – Grüße 😀 %s %d";
    const std::string strLong(300, 'x');
    writer.QueueEntry(kTime, "host-ä", "192.168.1.20", LOG_INFO, strQuoted);
    writer.QueueEntry(kTime + 1, "10.0.0.5", "", LOG_ERROR, "by address");
    writer.QueueEntry(kTime + 2, "srv", "not an address", LOG_DEBUG, strLong);
    constexpr int kMore = 500;
    for (int i = 0; i < kMore; ++i)
        writer.QueueEntry(kTime + 3, "srv", "10.1.2.3", LOG_WARN, "entry " + std::to_string(i));
    EXPECT_TRUE(writer.Stop(5s));
    EXPECT_EQ(writer.GetWrittenCount(), 3U + kMore);

    const std::vector<AppLogRow> rows = ReadAppLog(m_strDsn);
    ASSERT_EQ(rows.size(), 3U + kMore);
    EXPECT_EQ(rows[0].time, LocalTimestamp(kTime));
    EXPECT_EQ(rows[0].strHostName, "host-ä");
    EXPECT_EQ(rows[0].strHostAddress, "192.168.1.20");
    EXPECT_EQ(rows[0].nType, LOG_INFO);
    EXPECT_EQ(rows[0].strMessage, strQuoted);
    EXPECT_EQ(rows[1].strHostName, "");
    EXPECT_EQ(rows[1].strHostAddress, "10.0.0.5");
    EXPECT_EQ(rows[1].nType, LOG_ERROR);
    EXPECT_EQ(rows[2].strHostAddress, "");
    EXPECT_EQ(rows[2].strMessage, std::string(255, 'x'));
    EXPECT_EQ(rows[2].time, LocalTimestamp(kTime + 2));
    for (int i = 0; i < kMore; ++i)
        ASSERT_EQ(rows[3 + static_cast<std::size_t>(i)].strMessage, "entry " + std::to_string(i));
}

// One row per connected host per interval, in list order, with values above
// 2^32 in full; a host without data gets none; no report while not due or
// while the report log is disabled, and the last-row time stays.
TEST_P(WriterTest, ReportRowsPerConnectedHostInListOrder)
{
    SetReportSettings(true, m_strDsn, 60);
    std::vector<std::unique_ptr<CHost>> owned;
    std::vector<CHost*> hosts;
    for (const char* pszName : {"alpha", "bravo", "charlie-ö"}) {
        owned.push_back(std::make_unique<CHost>());
        CHost& host = *owned.back();
        host.Setup(pszName, "", "", false);
        CRoundSnapshot round;
        round.m_aCpuLoad = {42, 0};
        round.m_nThreads = std::string(pszName) == "charlie-ö" ? 2 : 1000;
        round.m_nProcesses = 90;
        round.m_aDiskRead = {4294967296ULL + 1};
        round.m_aDiskWrite = {5};
        round.m_aDiskFreeMB = {9000000000000ULL};
        round.m_nMemUsed = 17179869184ULL;
        round.m_nPagesPerSec = 7;
        round.m_nPagefile = 12;
        round.m_aNetSend = {123456789012ULL};
        round.m_aNetReceive = {3};
        round.m_aNetLink = {10000000000ULL};
        host.PublishSnapshot(std::move(round));
        hosts.push_back(&host);
    }
    CPDHTestAccess::DataAvailable(*owned[0]) = true;
    CPDHTestAccess::DataAvailable(*owned[2]) = true;

    CReportLogWriter writer;
    writer.Start();
    EXPECT_EQ(writer.ProduceReport(hosts, kTime), 2);
    EXPECT_EQ(writer.GetLastRowTime(), kTime);
    EXPECT_EQ(writer.ProduceReport(hosts, kTime + 59), 0);
    EXPECT_EQ(writer.ProduceReport(hosts, kTime + 60), 2);

    // Disabling discards what is queued: let those rows be written first.
    ASSERT_TRUE(WaitFor([&] { return writer.GetQueueSize() == 0; }, 5s));
    SetReportSettings(false, m_strDsn, 60);
    writer.SettingsChanged();
    EXPECT_EQ(writer.ProduceReport(hosts, kTime + 120), 0);
    EXPECT_EQ(writer.GetLastRowTime(), kTime + 60);
    SetReportSettings(true, m_strDsn, 60);
    writer.SettingsChanged();
    // Nobody connected: nothing, and the next connected second reports.
    CPDHTestAccess::DataAvailable(*owned[0]) = false;
    CPDHTestAccess::DataAvailable(*owned[2]) = false;
    EXPECT_EQ(writer.ProduceReport(hosts, kTime + 130), 0);
    EXPECT_EQ(writer.GetLastRowTime(), kTime + 60);
    CPDHTestAccess::DataAvailable(*owned[1]) = true;
    EXPECT_EQ(writer.ProduceReport(hosts, kTime + 131), 1);
    EXPECT_TRUE(writer.Stop(5s));

    const std::vector<ReportLogRow> rows = ReadReportLog(m_strDsn);
    ASSERT_EQ(rows.size(), 5U);
    const char* const kNames[] = {"alpha", "charlie-ö", "alpha", "charlie-ö", "bravo"};
    const std::int64_t kTimes[] = {kTime, kTime, kTime + 60, kTime + 60, kTime + 131};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].strHostName, kNames[i]) << i;
        EXPECT_EQ(rows[i].time, LocalTimestamp(kTimes[i])) << i;
        EXPECT_EQ(rows[i].strHostAddress, "");
    }
    const std::array<const char*, kReportValueCount> kValues = {
        "42",          "1000", "90", "4294967297",   "5", "9000000000000",
        "17179869184", "7",    "12", "123456789012", "3", "10000000000"};
    for (std::size_t v = 0; v < kValues.size(); ++v)
        EXPECT_EQ(rows[0].astrValues[v], kValues[v]) << v;
    EXPECT_EQ(rows[1].astrValues[1], "2");
}

// A value the host's source does not have is stored as NULL, never as 0, in
// every column and every system; the known values of the same row stay.
TEST_P(WriterTest, UnknownReportValuesAreStoredAsNull)
{
    SetReportSettings(true, m_strDsn, 60);
    constexpr std::uint64_t kUnknown = counters::kUnknownValue;
    CReportLogWriter writer;
    writer.Start();
    // Row 1: every other value unknown; row 2: all unknown.
    std::array<std::uint64_t, kReportValueCount> anMixed{};
    std::array<std::uint64_t, kReportValueCount> anUnknown{};
    for (std::size_t v = 0; v < kReportValueCount; ++v) {
        anMixed[v] = v % 2 == 0 ? kUnknown : v;
        anUnknown[v] = kUnknown;
    }
    writer.QueueRow(kTime, "agent", "10.0.0.9", anMixed);
    writer.QueueRow(kTime + 60, "agent", "10.0.0.9", anUnknown);
    EXPECT_TRUE(writer.Stop(5s));
    EXPECT_EQ(writer.GetWrittenCount(), 2U);

    const std::vector<ReportLogRow> rows = ReadReportLog(m_strDsn);
    ASSERT_EQ(rows.size(), 2U);
    for (std::size_t v = 0; v < kReportValueCount; ++v) {
        EXPECT_EQ(rows[0].abNull[v], v % 2 == 0) << v;
        EXPECT_EQ(rows[0].astrValues[v], v % 2 == 0 ? "" : std::to_string(v)) << v;
        EXPECT_TRUE(rows[1].abNull[v]) << v;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, WriterTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);

// ---------------------------------------------------------------------------
// Report tables of earlier versions, whose value columns refuse NULL.

// Keeps the program-log entries (the writers' notes) while installed.
class CNoteRecorder final : public IAppLogSink {
public:
    CNoteRecorder() { SetAppLogSink(this); }
    ~CNoteRecorder() override { SetAppLogSink(nullptr); }
    CNoteRecorder(const CNoteRecorder&) = delete;
    CNoteRecorder& operator=(const CNoteRecorder&) = delete;

    void AddEntry(const std::string&, const std::string&, LogLevel level,
                  const std::string& message) override
    {
        std::lock_guard guard(m_lock);
        m_notes.push_back({level, message});
    }
    // Entries of a level that contain `part`.
    std::size_t Count(LogLevel level, const std::string& part) const
    {
        std::lock_guard guard(m_lock);
        std::size_t n = 0;
        for (const auto& note : m_notes)
            n += note.first == level && note.second.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<LogLevel, std::string>> m_notes;
};

class OldReportTableTest : public ::testing::TestWithParam<TestDbms> {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
        ASSERT_NO_FATAL_FAILURE(CreateNotNullReportTable(m_strDsn, GetParam()));
        // Four rows; the last is deleted again, so the identifiers must go
        // on after it, not reuse it.
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(m_strDsn)) << db.LastError().text;
        for (int r = 0; r < 4; ++r) {
            std::string strSql = "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, "
                                 "REP_HOSTADDRESS, REP_CPULOAD, REP_CPUTHREADS, REP_CPUPROCESSES, "
                                 "REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, "
                                 "REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, "
                                 "REP_NETLINK) VALUES('2026-12-13 23:59:5" +
                                 std::to_string(r) + "', 'old" + std::to_string(r) + "', '10.0.0." +
                                 std::to_string(r) + "'";
            for (std::size_t v = 0; v < kReportValueCount; ++v)
                strSql += ", " + std::to_string(OldValue(r, v));
            ASSERT_TRUE(db.Execute(strSql + ")")) << db.LastError().text;
        }
        ASSERT_TRUE(db.Execute("DELETE FROM TV_REPORTLOG WHERE REP_HOSTNAME = 'old3'"));
    }

    static std::uint64_t OldValue(int nRow, std::size_t nValue)
    {
        return 4294967296ULL * static_cast<std::uint64_t>(nRow + 1) + nValue;
    }

    // Value columns, and all columns, that refuse NULL by the catalog.
    std::pair<int, int> RefusingColumns()
    {
        platform::COdbcConnection db;
        EXPECT_TRUE(db.Open(m_strDsn)) << db.LastError().text;
        std::vector<platform::OdbcTableColumn> columns;
        const std::string strTable = GetParam() == TDB_POSTGRESQL ? "tv_reportlog" : "TV_REPORTLOG";
        // Only this process's database (the server holds other tests' too).
        std::string strCatalog;
        if (GetParam() == TDB_MARIADB) {
            platform::COdbcStatement query(db);
            EXPECT_TRUE(query.ExecuteDirect("SELECT DATABASE()") &&
                        query.BindColumns({{platform::OCT_TEXT, 64}}) && query.FetchBlock() == 1);
            strCatalog = query.GetText(0, 0);
        }
        EXPECT_TRUE(platform::ReadTableColumns(db, strCatalog, "", strTable, columns))
            << db.LastError().text;
        EXPECT_EQ(columns.size(), 4U + kReportValueCount);
        int nValues = 0;
        int nAll = 0;
        for (const platform::OdbcTableColumn& column : columns) {
            if (!column.bRefusesNull)
                continue;
            ++nAll;
            std::string strName = column.strName;
            for (char& c : strName)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (strName != "REP_ID" && strName != "REP_ADDTIME" && strName != "REP_HOSTNAME" &&
                strName != "REP_HOSTADDRESS")
                ++nValues;
        }
        return {nValues, nAll};
    }

    std::string m_strDsn;
    CScriptedPrompt m_prompt;
};

// The writer's connection upgrades the table once: the rows it held stay as
// they were, identifiers go on after the highest ever given, the other
// columns still refuse NULL, the indexes are there, and the row with unknown
// values is stored with NULLs instead of being refused and dropped.
TEST_P(OldReportTableTest, WriterUpgradesTheTableOnceAndKeepsItsRows)
{
    ASSERT_EQ(RefusingColumns().first, kReportValueCount);
    const int nKeyColumnsRefusing = RefusingColumns().second - kReportValueCount;
    SetReportSettings(true, m_strDsn, 60);
    constexpr std::uint64_t kUnknown = counters::kUnknownValue;
    std::array<std::uint64_t, kReportValueCount> anValues{};
    for (std::size_t v = 0; v < kReportValueCount; ++v)
        anValues[v] = v % 3 == 0 ? kUnknown : v;

    CNoteRecorder notes;
    const std::string strUpgraded = "Table TV_REPORTLOG upgraded in data source '" + m_strDsn +
                                    "': value columns take unknown values (NULL).";
    for (int nRun = 0; nRun < 2; ++nRun) {
        CReportLogWriter writer;
        writer.Start();
        writer.QueueRow(kTime + nRun, "agent", "10.0.0.9", anValues);
        EXPECT_TRUE(writer.Stop(5s));
        EXPECT_EQ(writer.GetWrittenCount(), 1U) << nRun;
        EXPECT_EQ(writer.GetDroppedCount(), 0U) << nRun;
        // Upgraded by the first connection only.
        EXPECT_EQ(notes.Count(LOG_INFO, strUpgraded), 1U) << nRun;
    }
    EXPECT_EQ(notes.Count(LOG_ERROR, "TV_REPORTLOG"), 0U);
    EXPECT_EQ(RefusingColumns(), std::make_pair(0, nKeyColumnsRefusing));

    const std::vector<ReportLogRow> rows = ReadReportLog(m_strDsn);
    ASSERT_EQ(rows.size(), 5U);
    for (int r = 0; r < 3; ++r) {
        const ReportLogRow& row = rows[static_cast<std::size_t>(r)];
        EXPECT_EQ(row.nId, r + 1);
        EXPECT_EQ(row.strHostName, "old" + std::to_string(r));
        EXPECT_EQ(row.strHostAddress, "10.0.0." + std::to_string(r));
        EXPECT_EQ(row.time.second, static_cast<std::uint32_t>(50 + r));
        for (std::size_t v = 0; v < kReportValueCount; ++v) {
            EXPECT_FALSE(row.abNull[v]);
            EXPECT_EQ(row.astrValues[v], std::to_string(OldValue(r, v))) << r << "/" << v;
        }
    }
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(rows[i].nId, static_cast<std::int32_t>(i + 2)); // 4 was given once
        EXPECT_EQ(rows[i].strHostName, "agent");
        for (std::size_t v = 0; v < kReportValueCount; ++v) {
            EXPECT_EQ(rows[i].abNull[v], v % 3 == 0) << v;
            EXPECT_EQ(rows[i].astrValues[v], v % 3 == 0 ? "" : std::to_string(v)) << v;
        }
    }
    // The indexes came through (a second one of the name is refused).
    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(m_strDsn));
    EXPECT_FALSE(db.Execute("CREATE INDEX ADDTIME_RIND ON TV_REPORTLOG(REP_ADDTIME)"));
    EXPECT_FALSE(db.Execute("CREATE INDEX HOSTADDRESS_RIND ON TV_REPORTLOG(REP_HOSTADDRESS)"));
}

// The confirmation (settings dialog, --create-tables) upgrades the same way
// and says so; where no upgrade is known for the system it changes nothing
// and says what to do.
TEST_P(OldReportTableTest, ConfirmationUpgradesOrSaysWhatToDo)
{
    bool bCreated = true;
    bool bUpgraded = true;
    EXPECT_EQ(
        ConfirmLogDataSource(LT_REPORTLOG, m_strDsn, &bCreated, "Microsoft SQL Server", &bUpgraded),
        CR_REFUSES_UNKNOWN);
    EXPECT_FALSE(bUpgraded);
    ASSERT_EQ(m_prompt.Questions().size(), 1U);
    EXPECT_NE(
        m_prompt.Questions()[0].text.find("Table TV_REPORTLOG in data source '" + m_strDsn +
                                          "' refuses unknown values; recreate it with talvane "
                                          "--create-tables report " +
                                          m_strDsn + " after saving its rows"),
        std::string::npos)
        << m_prompt.Questions()[0].text;
    EXPECT_EQ(RefusingColumns().first, kReportValueCount);

    EXPECT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn, &bCreated, &bUpgraded), CR_OK);
    EXPECT_FALSE(bCreated);
    EXPECT_TRUE(bUpgraded);
    EXPECT_EQ(RefusingColumns().first, 0);
    EXPECT_EQ(ReadReportLog(m_strDsn).size(), 3U);
    EXPECT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn, &bCreated, &bUpgraded), CR_OK);
    EXPECT_FALSE(bUpgraded);
    EXPECT_EQ(m_prompt.Questions().size(), 1U);
}

// An SQLite table with a column someone added is not rebuilt (the copy
// would lose it): it stays as it was, rows and constraint, and the reason is
// shown.
TEST(OldSqliteReportTable, ColumnsOfItsOwnAreNeverLost)
{
    CScriptedPrompt prompt;
    const std::string strDsn = TestDsn(TDB_SQLITE);
    ASSERT_FALSE(strDsn.empty());
    DropLogTables(strDsn);
    ASSERT_NO_FATAL_FAILURE(CreateNotNullReportTable(strDsn, TDB_SQLITE));
    std::string strInsert = "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, "
                            "REP_SITE, REP_CPULOAD, REP_CPUTHREADS, REP_CPUPROCESSES, "
                            "REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES, "
                            "REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK) "
                            "VALUES('2026-12-13 23:59:59', 'h', '', 'north', 1, 2, 3, 4, 5, 6, "
                            "7, 8, 9, 10, 11, ";
    {
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(strDsn));
        ASSERT_TRUE(db.Execute("ALTER TABLE TV_REPORTLOG ADD COLUMN REP_SITE VARCHAR(20)"));
        ASSERT_TRUE(db.Execute(strInsert + "12)")) << db.LastError().text;
    }
    EXPECT_EQ(ConfirmLogDataSource(LT_REPORTLOG, strDsn), CR_REFUSES_UNKNOWN);
    ASSERT_EQ(prompt.Questions().size(), 1U);
    EXPECT_NE(prompt.Questions()[0].text.find("columns of its own"), std::string::npos)
        << prompt.Questions()[0].text;

    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(strDsn));
    EXPECT_FALSE(db.Execute(strInsert + "NULL)"));
    platform::COdbcStatement read(db);
    ASSERT_TRUE(read.ExecuteDirect("SELECT REP_SITE FROM TV_REPORTLOG"));
    ASSERT_TRUE(read.BindColumns({{platform::OCT_TEXT, 20}}));
    ASSERT_EQ(read.FetchBlock(), 1);
    EXPECT_EQ(read.GetText(0, 0), "north");
}

INSTANTIATE_TEST_SUITE_P(Databases, OldReportTableTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);

// ---------------------------------------------------------------------------
// Behaviour that does not depend on the database system: SQLite.

// ---------------------------------------------------------------------------
// IPv6 host addresses: whole in tables made now; cut, with one warning per
// host, in the 16-character address columns of earlier versions, where
// PostgreSQL and MariaDB would refuse the whole row.

class AddressColumnTest : public ::testing::TestWithParam<TestDbms> {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
    }
    void TearDown() override
    {
        SetAppLogSettings(false, "");
        SetReportSettings(false, "");
    }

    // Writes the same rows through both writers: two hosts by name with
    // long IPv6 addresses (three rows for the first), one host by address.
    void WriteRows(std::uint64_t* pnDropped)
    {
        SetAppLogSettings(true, m_strDsn);
        SetReportSettings(true, m_strDsn);
        CApplicationLogWriter app;
        CReportLogWriter report;
        app.Start();
        report.Start();
        std::array<std::uint64_t, kReportValueCount> values{};
        for (int i = 0; i < 3; ++i) {
            app.QueueEntry(kTime + i, "server6", kLong, LOG_INFO, "row " + std::to_string(i));
            report.QueueRow(kTime + i, "server6", kLong, values);
        }
        app.QueueEntry(kTime + 3, "other6", kLongest, LOG_INFO, "other");
        report.QueueRow(kTime + 3, "other6", kLongest, values);
        app.QueueEntry(kTime + 4, "fd00:7a1::2", "", LOG_INFO, "by address");
        report.QueueRow(kTime + 4, "fd00:7a1::2", "fd00:7a1::2", values);
        EXPECT_TRUE(app.Stop(5s));
        EXPECT_TRUE(report.Stop(5s));
        *pnDropped = app.GetDroppedCount() + report.GetDroppedCount();
    }

    // The addresses stored, application log then report log.
    std::vector<std::string> StoredAddresses()
    {
        std::vector<std::string> addresses;
        for (const AppLogRow& row : ReadAppLog(m_strDsn))
            addresses.push_back(row.strHostAddress);
        for (const ReportLogRow& row : ReadReportLog(m_strDsn))
            addresses.push_back(row.strHostAddress);
        return addresses;
    }

    static constexpr const char* kLong = "2001:db8:85a3::8a2e:370:7334";
    // The longest text form there is: 45 characters.
    static constexpr const char* kLongest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    std::string m_strDsn;
    CScriptedPrompt m_prompt;
};

TEST_P(AddressColumnTest, NewTablesHoldIpv6AddressesWhole)
{
    ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
    ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
    CNoteRecorder notes;
    testing::internal::CaptureStderr();
    std::uint64_t nDropped = 0;
    WriteRows(&nDropped);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nDropped, 0U);
    const std::vector<std::string> expected = {kLong, kLong, kLong, kLongest, "fd00:7a1::2"};
    std::vector<std::string> both = expected;
    both.insert(both.end(), expected.begin(), expected.end());
    EXPECT_EQ(StoredAddresses(), both);
    EXPECT_EQ(notes.Count(LOG_WARN, "holds"), 0U);
    EXPECT_EQ(strErr.find("Warning"), std::string::npos) << strErr;
}

TEST_P(AddressColumnTest, OldNarrowColumnsTakeTheAddressCutWithOneWarningPerHost)
{
    // Both tables as earlier versions made them (the report table once its
    // values take NULL): with 16 characters for the address.
    const DbmsType type = GetParam() == TDB_SQLITE       ? DB_SQLITE
                          : GetParam() == TDB_POSTGRESQL ? DB_POSTGRESQL
                                                         : DB_MYSQL;
    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(m_strDsn)) << db.LastError().text;
    for (LogTable table : {LT_APPLOG, LT_REPORTLOG}) {
        for (SchemaStep step : CreationSequence(table, type)) {
            const std::size_t at = step.strSql.find("HOSTADDRESS VARCHAR(45)");
            const std::size_t at2 = step.strSql.find("HOSTADDRESS  VARCHAR(45)");
            if (at != std::string::npos)
                step.strSql.replace(at, 23, "HOSTADDRESS VARCHAR(16)");
            if (at2 != std::string::npos)
                step.strSql.replace(at2, 24, "HOSTADDRESS  VARCHAR(16)");
            ASSERT_TRUE(db.Execute(step.strSql)) << step.strSql << ": " << db.LastError().text;
        }
    }
    db.Close();
    CNoteRecorder notes;
    testing::internal::CaptureStderr();
    std::uint64_t nDropped = 0;
    WriteRows(&nDropped);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nDropped, 0U) << strErr;
    const std::string strCut = std::string(kLong).substr(0, 16);
    const std::string strCutLongest = std::string(kLongest).substr(0, 16);
    const std::vector<std::string> expected = {strCut, strCut, strCut, strCutLongest,
                                               "fd00:7a1::2"};
    std::vector<std::string> both = expected;
    both.insert(both.end(), expected.begin(), expected.end());
    EXPECT_EQ(StoredAddresses(), both);
    // Once per host and writer.
    for (const char* pszHost : {"'server6'", "'other6'"}) {
        EXPECT_EQ(notes.Count(LOG_WARN, std::string("of host ") + pszHost), 2U) << pszHost;
        EXPECT_EQ(notes.Count(LOG_WARN, std::string("of host ") + pszHost + " is stored as '" +
                                            (pszHost[1] == 's' ? strCut : strCutLongest) +
                                            "': the host-address column of TV_APPLOG"),
                  1U)
            << pszHost;
    }
    EXPECT_EQ(notes.Count(LOG_WARN, "holds 16 characters (45 are needed)"), 4U);
    std::size_t nStderr = 0;
    for (std::size_t at = strErr.find("Warning: "); at != std::string::npos;
         at = strErr.find("Warning: ", at + 1))
        ++nStderr;
    EXPECT_EQ(nStderr, 4U) << strErr;
}

INSTANTIATE_TEST_SUITE_P(Databases, AddressColumnTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);

class SqliteWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(TDB_SQLITE);
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
    }

    std::string m_strDsn;
    CScriptedPrompt m_prompt;
};

// Disabling discards what waits (here behind an unreachable data source);
// entries logged while disabled never arrive.
TEST_F(SqliteWriterTest, DisablingDiscardsTheQueue)
{
    ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
    CMessageRecorder recorder;
    SetAppLogSettings(true, "TvNoSuchDataSource");
    CApplicationLogWriter writer;
    writer.Start();
    for (int i = 0; i < 3; ++i)
        writer.QueueEntry(kTime, "h", "", LOG_INFO, "lost " + std::to_string(i));
    std::this_thread::sleep_for(600ms); // the worker has tried and failed
    EXPECT_EQ(writer.GetQueueSize(), 3U);

    SetAppLogSettings(false, m_strDsn);
    writer.SettingsChanged();
    EXPECT_FALSE(writer.IsEnabled());
    writer.QueueEntry(kTime, "h", "", LOG_INFO, "while disabled");
    EXPECT_TRUE(WaitFor([&] { return writer.GetQueueSize() == 0; }, 2s));

    SetAppLogSettings(true, m_strDsn);
    writer.SettingsChanged();
    writer.QueueEntry(kTime, "h", "", LOG_INFO, "after");
    EXPECT_TRUE(writer.Stop(5s));
    const std::vector<AppLogRow> rows = ReadAppLog(m_strDsn);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].strMessage, "after");
    EXPECT_EQ(writer.GetDroppedCount(), 0U);
}

// A row the database refuses while the data source opens fine is tried three
// times with pauses, then dropped with an Error line; the rows around it
// arrive in order and nothing is written twice.
TEST_F(SqliteWriterTest, RefusedRowIsDroppedAfterThreeTries)
{
    {
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(m_strDsn));
        ASSERT_TRUE(db.Execute("CREATE TABLE TV_APPLOG(APP_ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "APP_ADDTIME VARCHAR(20) NOT NULL, APP_HOSTNAME VARCHAR(255), "
                               "APP_HOSTADDRESS VARCHAR(16), APP_TYPE INTEGER NOT NULL, "
                               "APP_MESSAGE VARCHAR(255) NOT NULL CHECK (APP_MESSAGE <> "
                               "'poison'))"))
            << db.LastError().text;
    }
    SetAppLogSettings(true, m_strDsn);
    CApplicationLogWriter writer;
    writer.Start();
    testing::internal::CaptureStderr();
    // Enough rows for multi-row INSERTs: the one that fails is tried again
    // row by row to find the culprit.
    std::vector<std::string> expected;
    for (int i = 0; i < 250; ++i) {
        const std::string strMessage = i == 150 ? "poison" : "row " + std::to_string(i);
        writer.QueueEntry(kTime, "h", "", LOG_INFO, strMessage);
        if (i != 150)
            expected.push_back(strMessage);
    }
    const bool bDropped = WaitFor([&] { return writer.GetDroppedCount() == 1; }, 10s);
    EXPECT_TRUE(writer.Stop(5s));
    const std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bDropped);
    EXPECT_NE(strErr.find("Error: application log row dropped after 3 failed inserts into data "
                          "source '" +
                          m_strDsn + "'"),
              std::string::npos)
        << strErr;

    std::vector<std::string> messages;
    for (const AppLogRow& row : ReadAppLog(m_strDsn))
        messages.push_back(row.strMessage);
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(writer.GetWrittenCount(), expected.size());
}

// The program-level calls: host-log entries reach the table through the
// sink, and the stop drains.
TEST_F(SqliteWriterTest, HostLogEntriesReachTheTableThroughTheSink)
{
    ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
    SetAppLogSettings(true, m_strDsn);
    SetReportSettings(false, "");
    StartLogWriters();
    {
        CActivityLog log(nullptr, LOG_DEBUG);
        log.Info("Host '%s' connecting", "alpha");
        log.Debug("CPDH::StartThread(%d)", 0);
    }
    StopLogWriters();
    const std::vector<AppLogRow> rows = ReadAppLog(m_strDsn);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].strMessage, "Host 'alpha' connecting");
    EXPECT_EQ(rows[0].nType, LOG_INFO);
    EXPECT_EQ(rows[1].strMessage, "CPDH::StartThread(0)");
    EXPECT_EQ(rows[1].nType, LOG_DEBUG);
}

} // namespace
