// The writers against a PostgreSQL server that goes away and comes back. The
// server is this test's own, so stopping it disturbs no other test.
#include "dblog/applogwriter.h"
#include "dblog/reportwriter.h"
#include "dblog/schema.h"
#include "dblog/texts.h"
#include "engine/types.h"
#include "support/logwriterfixture.h"
#include "support/scriptedprompt.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const bool g_bProfile = (UsePrivateSettingsProfile(), true);

constexpr int kDisconnectSeconds = 3;

std::vector<std::string> Messages(const std::vector<AppLogRow>& rows)
{
    std::vector<std::string> messages;
    for (const AppLogRow& row : rows)
        messages.push_back(row.strMessage);
    return messages;
}

// Stopped for longer than LoggingDisconnect: 57384 once for the outage cycle;
// rows queued before, during and after the outage are all written once, in
// order, after the restart. The report writer goes through the same outage
// and keeps its rows as well.
TEST(WriterOutage, RowsSurviveAStoppedServerAndTheUserIsToldOnce)
{
    CPrivatePostgres server;
    ASSERT_TRUE(server.Start(TALVANE_SOURCE_DIR));
    CScriptedPrompt prompt;
    ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, server.Dsn()), CR_OK);
    ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, server.Dsn()), CR_OK);

    CMessageRecorder recorder;
    SetAppLogSettings(true, server.Dsn(), kDisconnectSeconds);
    SetReportSettings(true, server.Dsn(), 1, 3600); // no message from this one
    CApplicationLogWriter writer;
    CReportLogWriter report;
    writer.Start();
    report.Start();

    std::vector<std::string> expected;
    const auto queue = [&](const std::string& strMessage) {
        writer.QueueEntry("pg-host", "10.1.1.1", LOG_INFO, strMessage);
        expected.push_back(strMessage);
    };
    std::array<std::uint64_t, kReportValueCount> values{};
    for (int i = 0; i < 5; ++i)
        queue("before " + std::to_string(i));
    values[0] = 1;
    report.QueueRow(1, "pg-host", "10.1.1.1", values);
    ASSERT_TRUE(WaitFor([&] { return writer.GetWrittenCount() == 5; }, 5s));
    ASSERT_TRUE(WaitFor([&] { return report.GetWrittenCount() == 1; }, 5s));

    ASSERT_TRUE(server.Stop());
    const auto tStopped = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        queue("at stop " + std::to_string(i));
    values[0] = 2;
    report.QueueRow(2, "pg-host", "10.1.1.1", values);
    // Keep logging through the outage until the user has been told.
    int nDuring = 0;
    const bool bTold = WaitFor(
        [&] {
            queue("during " + std::to_string(nDuring++));
            return !recorder.Messages().empty();
        },
        std::chrono::seconds(kDisconnectSeconds + 5));
    const auto tTold = std::chrono::steady_clock::now();
    ASSERT_TRUE(bTold);
    EXPECT_GT(tTold - tStopped, std::chrono::seconds(kDisconnectSeconds));
    EXPECT_GT(writer.GetQueueSize(), 5U);

    ASSERT_TRUE(server.Resume());
    const auto tResumed = std::chrono::steady_clock::now();
    queue("after");
    EXPECT_TRUE(WaitFor([&] { return writer.GetQueueSize() == 0; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return report.GetQueueSize() == 0; }, 10s));
    EXPECT_TRUE(writer.Stop(5s));
    EXPECT_TRUE(report.Stop(5s));

    const std::vector<platform::AppMessage> messages = recorder.Messages();
    ASSERT_FALSE(messages.empty());
    // A second cycle only when the restart itself outlasted one.
    if (tResumed - tTold < std::chrono::seconds(kDisconnectSeconds)) {
        EXPECT_EQ(messages.size(), 1U);
    }
    for (const platform::AppMessage& message : messages) {
        EXPECT_EQ(message.id, WM_SHOWERROR);
        EXPECT_EQ(message.text, UnreachableDataSourceText(server.Dsn(), kDisconnectSeconds));
    }

    EXPECT_EQ(Messages(ReadAppLog(server.Dsn())), expected);
    EXPECT_EQ(writer.GetDroppedCount(), 0U);
    const std::vector<ReportLogRow> rows = ReadReportLog(server.Dsn());
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].astrValues[0], "1");
    EXPECT_EQ(rows[1].astrValues[0], "2");
}

} // namespace
