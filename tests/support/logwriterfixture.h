#pragma once

// Helpers of the database log-writer tests: a private settings profile, the
// logging settings, a recorder of the messages the writers post to the main
// window, reading the log tables back, and a private PostgreSQL server that a
// test may stop and start without disturbing other tests.

#include "dblog/logrowsets.h"
#include "platform/messages.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Points XDG_CONFIG_HOME (and XDG_DATA_HOME) at a private folder, removed
// again at exit. Call before anything reads or writes settings.
void UsePrivateSettingsProfile();

// Sets the application-log or report-log settings in AppSettings() (not
// saved to the store).
void SetAppLogSettings(bool bEnabled, const std::string& strDsn, int nDisconnectSeconds = 60);
void SetReportSettings(bool bEnabled, const std::string& strDsn, int nIntervalSeconds = 60,
                       int nDisconnectSeconds = 60);

// Installs itself as the main window's message sink for its lifetime and
// keeps every message posted or sent.
class CMessageRecorder final : public platform::IMessageSink {
public:
    CMessageRecorder();
    ~CMessageRecorder() override;
    CMessageRecorder(const CMessageRecorder&) = delete;
    CMessageRecorder& operator=(const CMessageRecorder&) = delete;

    void Post(const platform::AppMessage& message) override;
    void Send(const platform::AppMessage& message) override;
    std::vector<platform::AppMessage> Messages() const;

private:
    mutable std::mutex m_lock;
    std::vector<platform::AppMessage> m_messages;
};

// Polls every 20 ms until the condition holds or the limit passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Every row of a table, in identifier order; fails the test on an error.
std::vector<AppLogRow> ReadAppLog(const std::string& strDsn);
std::vector<ReportLogRow> ReadReportLog(const std::string& strDsn);

// The local time of tTime as the tables hold it.
platform::OdbcTimestamp LocalTimestamp(std::int64_t tTime);

// A PostgreSQL server of this test process alone (scripts/services/
// postgres.sh on a free port, data under the services folder), reached
// through a user data source added to this process's DSN file. Start it
// before the first connection of the process. Removed when the object goes.
class CPrivatePostgres {
public:
    CPrivatePostgres() = default;
    ~CPrivatePostgres();
    CPrivatePostgres(const CPrivatePostgres&) = delete;
    CPrivatePostgres& operator=(const CPrivatePostgres&) = delete;

    // Creates and starts the server with the scripts of the source tree;
    // fails the test on error.
    bool Start(const std::string& strSourceDir);
    bool Stop();   // pg_ctl stop (fast)
    bool Resume(); // pg_ctl start
    const std::string& Dsn() const { return m_strDsn; }

private:
    bool Control(const char* pszCommand);

    std::string m_strDir;
    std::string m_strCtl;
    std::string m_strDsn;
};
