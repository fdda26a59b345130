/*
 * Runs CAppCore's start-up, settings, status and shutdown steps on top of the engine, alert and
 * platform layers. Start loads and applies the settings, then installs the notification runner and
 * log writers. ApplySettings fans one settings snapshot out to every subsystem but starts the
 * scanner and the metrics endpoint only between Start and Shutdown, as m_bStarted and m_bShutDown
 * gate. OnHostStatus and Tick turn collector messages and the clock into log entries, down checks
 * and metrics snapshots. Shutdown stops producers before consumers and leaves an empty session
 * behind, so Session() stays valid.
 */
#include "app/appcore.h"

#include "alerts/host.h"
#include "alerts/hostdown.h"
#include "alerts/notify.h"
#include "alerts/notifygate.h"
#include "alerts/notifyrun.h"
#include "alerts/triggerthread.h"
#include "app/notifysettings.h"
#include "dblog/logwriters.h"
#include "engine/collectorsettings.h"
#include "persist/appsettings.h"
#include "persist/maintenancesettings.h"
#include "platform/counters/counters.h"
#include "platform/icmp/icmpecho.h"
#include "platform/prompt.h"
#include "platform/registry/desktopintegration.h"
#include "platform/text.h"
#include "platform/version.h"

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These bound Shutdown's waits on collector threads, trigger threads and running notifications; a
// wait that runs out only prints to stderr.
constexpr auto kCollectorWait = std::chrono::seconds(10);
constexpr auto kTriggerWait = std::chrono::seconds(5);
constexpr auto kNotificationWait = std::chrono::seconds(10);

// Whether some process of another user exists whose IO counters this
// process cannot read.
bool OtherUsersIoHidden()
{
    // Scans the /proc entries whose names start with 1 to 9, skipping this user's processes and
    // any that vanish before stat. The first foreign process whose io file cannot be read ends the
    // scan with true; no /proc gives false.
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return false;
    bool hidden = false;
    const uid_t self = geteuid();
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9')
            continue;
        const std::string base = std::string("/proc/") + name;
        struct stat info {};
        if (stat(base.c_str(), &info) != 0 || info.st_uid == self)
            continue;
        if (access((base + "/io").c_str(), R_OK) != 0) {
            hidden = true;
            break;
        }
    }
    closedir(dir);
    return hidden;
}

} // namespace

namespace {

std::unique_ptr<discovery::CNetworkScanner> MakeNetworkScanner()
{
    discovery::CNetworkScanner::Options options;
    // Each scanner thread lowers itself to the collectors' priority before it runs.
    options.threadSetup = [] { ApplyThreadPriority(CollectorThreadPriority()); };
    return std::make_unique<discovery::CNetworkScanner>(discovery::CreateSources({}), options);
}

} // namespace

CAppCore::CAppCore()
    : m_pSession(std::make_unique<CSession>(&m_saved)),
      m_runner(NotifySettingsFrom(AppSettingsData{})), m_pScanner(MakeNetworkScanner())
{
}

CAppCore::~CAppCore()
{
    Shutdown();
}

void CAppCore::Start(const std::string& programPath)
{
    // m_bStarted is set before ApplySettings runs, so that call also applies the log settings, the
    // scanner and the metrics endpoint.
    if (m_bStarted)
        return;
    m_bStarted = true;
    FirstRunSteps(programPath);
    AppSettings().SetProgramPath(programPath);
    AppSettings().Load();
    ApplySettings();
    m_updateCheck.StartIfDue(AppSettings().Get(), static_cast<std::uint32_t>(std::time(nullptr)));
    SetNotificationRunner(&m_runner);
    StartLogWriters();
}

void CAppCore::FirstRunSteps(const std::string& programPath)
{
    // The version is written before the question is asked, so after a No answer or a failed
    // association the question does not return for this version.
    if (ReadLastVersion() == kProductVersion)
        return;
    WriteLastVersion(kProductVersion);
    if (platform::Prompt().Ask(std::string(kTextAssociateFiles),
                               platform::MB_YESNO | platform::MB_ICONQUESTION) == platform::IDYES)
        platform::SetFileAssociation(programPath);
}

std::string CAppCore::RightsNote()
{
    const platform::CIcmpEcho& echo = platform::IcmpEcho();
    std::string note = echo.ModeText();
    // Root gets only the echo mode; otherwise both gaps may be listed, joined by "; ".
    if (geteuid() == 0)
        return note;
    std::string missing;
    if (!echo.IsLoaded())
        missing = "trace route and echo probes";
    if (OtherUsersIoHidden()) {
        if (!missing.empty())
            missing += "; ";
        missing += "IO counters of other users' processes (they read 0)";
    }
    if (!missing.empty())
        note += "\nRunning without administrator rights; not available here: " + missing + ".";
    return note;
}

void CAppCore::ApplySettings()
{
    const AppSettingsData data = AppSettings().Get();

    CollectorSettings collector;
    // An interval outside its range reaches the collectors clamped; the
    // stored value is kept.
    collector.m_nQueryInterval =
        ClampToRange(&AppSettingsData::m_nQueryInterval, data.m_nQueryInterval);
    collector.m_nThreadPriority = data.m_nThreadPriority;
    collector.m_bIgnoreMinorErrors = data.m_bIgnoreMinorErrors != 0;
    collector.m_nLoggingLevel = data.m_nLoggingLevel;
    collector.m_nHistorySeconds = data.m_nHistorySeconds;
    collector.m_nHistoryMinutes = data.m_nHistoryMinutes;
    // History keeping comes from KeepHistory, not from the stored settings.
    collector.m_bKeepHistory = m_bKeepHistory;
    SetCollectorSettings(collector);

    counters::SnmpSettings snmp;
    snmp.community = data.m_strSnmpCommunity;
    snmp.port = static_cast<int>(data.m_nSnmpPort);
    snmp.timeoutMs = static_cast<int>(data.m_nSnmpTimeout);
    snmp.retries = static_cast<int>(data.m_nSnmpRetries);
    counters::SetSnmpSettings(snmp);

    SetNotificationGateSettings(NotificationGateSettingsFrom(data));
    SetAllHostsMaintenance(ReadAllHostsMaintenance());
    SetNoDataSeconds(data.m_nNoDataSeconds);
    m_runner.SetSettings(NotifySettingsFrom(data));
    m_pSession->SetReconnectFail(data.m_bReconnectFail != 0);
    // Before Start, only the engine side is set. After Shutdown, the scanner and the endpoint are
    // not started again.
    if (m_bStarted)
        ApplyLogSettings();
    if (m_bStarted && !m_bShutDown) {
        if (data.m_bScanNetworkHosts != 0)
            m_pScanner->Start();
        else
            m_pScanner->Stop();
        ApplyMetricsSettings(data);
    }
}

void CAppCore::ApplyMetricsSettings(const AppSettingsData& data)
{
    MetricsSettings metrics;
    metrics.bEnabled = data.m_bMetricsEnabled != 0;
    metrics.listen = data.m_strMetricsListen;
    metrics.certFile = data.m_strMetricsCertFile;
    metrics.keyFile = data.m_strMetricsKeyFile;
    metrics.user = data.m_strMetricsUser;
    metrics.passwordHash = data.m_strMetricsPasswordHash;
    const std::string error = m_metrics.Apply(metrics);
    if (!error.empty()) {
        m_strMetricsStatus = "Metrics endpoint not started: " + error;
        std::fprintf(stderr, "%s\n", m_strMetricsStatus.c_str());
    } else if (m_metrics.IsRunning()) {
        // The port bound, which tells a listen address with port 0.
        std::string host = metrics.listen.substr(0, metrics.listen.rfind(':'));
        if (host.empty())
            host = "0.0.0.0";
        m_strMetricsStatus = std::string("Metrics served at ") +
                             (metrics.certFile.empty() ? "http://" : "https://") + host + ':' +
                             std::to_string(m_metrics.Port()) + "/metrics.";
        // An initial snapshot gives the endpoint data before the next Tick.
        m_metrics.Publish(TakeMetricsSnapshot(m_pSession->GetHosts()));
    } else {
        m_strMetricsStatus.clear();
    }
}

int CAppCore::OpenSession(const std::string& path, bool connect)
{
    const int result = m_pSession->Open(path);
    // Hosts are connected only when Open returned 0.
    if (result == 0 && connect)
        m_pSession->ConnectAll();
    return result;
}

int CAppCore::OpenLastSession()
{
    const std::string path = ReadLastSession();
    // No remembered session returns 0, the same result as a successful open.
    if (path.empty())
        return 0;
    return OpenSession(path, true);
}

std::string CAppCore::FailureText(const CHost& host)
{
    const std::string name = host.GetHostName();
    std::string text = GetFailureText(host.GetRunFailure(), name);
    // Only the closing failed: the run's connection is what failed.
    if (text.empty())
        text = GetFailureText(RunFailure::Values, name); // 57363
    // A delay of 0 means no reconnect is coming, so no retry sentence is added.
    const int delay = host.GetReconnectDelay();
    if (delay != 0)
        text += ' ' + GetRetryText(delay);
    return text;
}

HostStatusEvent CAppCore::OnHostStatus(const platform::AppMessage& message)
{
    HostStatusEvent event;
    event.nStatus = static_cast<HostStatus>(message.wParam);
    // lParam carries the host ID; 0 means no host, and the event keeps only its status.
    if (message.lParam == 0)
        return event;
    const std::vector<CHost*> hosts = m_pSession->GetHosts();
    // Searches by ID, because the message may arrive after hosts were added or removed; the index
    // is the host's position at this moment.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i]->GetHostId() == message.lParam) {
            event.pHost = hosts[i];
            event.nIndex = static_cast<int>(i);
            break;
        }
    }
    if (event.pHost == nullptr)
        return event; // a host removed meanwhile
    CHost& host = *event.pHost;
    const std::string name = host.GetHostName();
    const char* format = nullptr;
    switch (event.nStatus) {
    case HS_INITIALIZING:
        format = "Host '%s' initializing";
        break;
    case HS_INITIALIZED:
        format = "Host '%s' initialized";
        break;
    case HS_CONNECTING:
        format = "Host '%s' connecting";
        break;
    case HS_QUERYING:
        format = "Host '%s' querying";
        break;
    case HS_DATA_AVAILABLE:
        format = "Data available for host '%s'";
        break;
    case HS_DISCONNECTING:
        format = "Host '%s' disconnecting";
        break;
    case HS_DISCONNECTED:
        format = "Host '%s' disconnected";
        break;
    case HS_FAILED:
        event.strLogText = FailureText(host);
        event.bError = true;
        host.m_log.Error("%s", event.strLogText.c_str());
        return event;
    case HS_REFRESH:
    case HS_PROCESSES_AVAILABLE:
        return event;
    }
    // A status value outside the switch leaves format null, so nothing is logged.
    if (format != nullptr) {
        event.strLogText = platform::FillIn(format, name);
        host.m_log.Info("%s", event.strLogText.c_str());
    }
    return event;
}

void CAppCore::Tick()
{
    // Does nothing before Start or after Shutdown, when the session is only the empty replacement.
    if (!m_bStarted || m_bShutDown)
        return;
    CheckHostsDown(m_pSession->GetHosts(), std::time(nullptr));
    ReportTick(m_pSession->GetHosts());
    if (m_metrics.IsRunning())
        m_metrics.Publish(TakeMetricsSnapshot(m_pSession->GetHosts()));
}

void CAppCore::Shutdown(std::chrono::milliseconds drain)
{
    if (m_bShutDown)
        return;
    // Set first so that a second call, the destructor's included, returns at once, and so that
    // ApplySettings no longer starts the scanner or the endpoint.
    m_bShutDown = true;
    // Only a started core calls RememberLastSession, so a core never started leaves LastSession
    // untouched.
    if (m_bStarted)
        m_pSession->RememberLastSession();
    // An update check still waiting on the network is cut short.
    m_updateCheck.Stop();
    // The endpoint takes no more connections; those in hand end meanwhile
    // and its threads are joined below.
    m_metrics.RequestStop();
    // No new notification runs from here on; the trigger threads still
    // running find no runner.
    SetNotificationRunner(nullptr);
    // The scanner's threads end on their own within their sources' bounds;
    // the scanner's destructor joins them.
    m_pScanner->Stop();
    // The log writers are drained only if Start started them.
    if (m_bStarted)
        StopLogWriters(drain);
    // Closing the session stops every collector (a parked run ends at once;
    // removed hosts are released by their runs); the runs and their connect
    // work items are awaited, woken by their ends, so nothing outlives the
    // program. The scheduler's threads are joined at exit.
    m_pSession.reset();
    m_metrics.Stop();
    if (!CPDH::WaitCollectorThreads(kCollectorWait))
        std::fprintf(stderr, "Some host connections did not end in time.\n");
    // The trigger-thread wait's result is not checked, so running out of time there prints
    // nothing.
    if (GetTriggerThreadCount() > 0)
        WaitTriggerThreads(kTriggerWait);
    // Runs already started finish their mail or sound, bounded.
    if (!WaitNotificationRuns(kNotificationWait))
        std::fprintf(stderr, "Some notifications were still running at the end.\n");
    // A fresh empty session replaces the closed one, so Session() still returns a valid session
    // after shutdown.
    m_pSession = std::make_unique<CSession>(&m_saved);
}
