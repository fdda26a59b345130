#pragma once

// CAppCore: what the program is between start-up and shutdown, whether it
// shows windows or runs headless. It owns the session the user works on and
// its saved copy, applies the settings to the engine, starts and stops the
// log writers and the notification runner, turns the collectors' status
// messages into host-log entries, and runs the orderly shutdown.
//
// Threads: every member is for the main thread (the one that receives the
// application messages), except where a comment says otherwise.

#include "alerts/notifyrunner.h"
#include "app/metrics.h"
#include "app/online.h"
#include "engine/types.h"
#include "persist/session.h"
#include "platform/discovery/networkscanner.h"
#include "platform/messages.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

class CHost;
struct AppSettingsData;

// 57357, asked once per new version.
inline constexpr std::string_view kTextAssociateFiles =
    "Do you want files of type .TVF to be assigned to Talvane (recommended)?";

// What a WM_HOSTSTATUS message meant, for the window that shows the hosts.
struct HostStatusEvent {
    // The host the message is about, or null when it is no longer in the
    // session (the message is then stale and nothing was logged) or the
    // message carries no host (HS_REFRESH).
    CHost* pHost = nullptr;
    int nIndex = -1; // the host's position in the session
    HostStatus nStatus = HS_REFRESH;
    // The entry written to the host's log (empty when none was written).
    std::string strLogText;
    bool bError = false; // the entry is an Error (HS_FAILED)
};

class CAppCore {
public:
    CAppCore();
    // Shuts down if Shutdown was not called.
    ~CAppCore();
    CAppCore(const CAppCore&) = delete;
    CAppCore& operator=(const CAppCore&) = delete;

    // Start-up after the single-instance check: the first-run steps of this
    // version (57357 through platform::Prompt(); Yes registers the .tvf
    // association for programPath), the settings loaded and applied, the
    // notification runner installed, the weekly update check started when
    // due (its own thread) and the log writers started.
    void Start(const std::string& programPath);

    // The start-up note on rights: which ICMP sockets the echo probe uses
    // (datagram, raw or none), then, for a user without administrator
    // rights, a line naming the features that lack them (ICMP, other users'
    // process IO).
    static std::string RightsNote();

    // The live session and its saved state.
    CSession& Session() { return *m_pSession; }

    // After the settings changed (Settings dialog, --config by another
    // process is not watched): pushes AppSettings() to the collectors, the
    // counter layer, the notification gate and runner, the log writers and
    // the session's reconnect delay.
    void ApplySettings();
    // Whether hosts keep their past values in memory (for the windows'
    // sparklines and charts); true unless turned off before Start.
    void KeepHistory(bool keep) { m_bKeepHistory = keep; }

    // Opens a session file in place of the current one (CSession::Open,
    // questions included) and connects its hosts when `connect`. Returns
    // Open's result.
    int OpenSession(const std::string& path, bool connect);
    // The last session of the previous run (LastSession), connected; 0 when
    // there is none. Returns OpenSession's result otherwise.
    int OpenLastSession();

    // The process-wide network scanner (all discovery sources). Started by
    // ApplySettings when ScanNetworkHosts is on (once started), else by the
    // Find Computers window; stopped at Shutdown.
    discovery::CNetworkScanner& NetworkScanner() { return *m_pScanner; }
    // A WM_HOSTSTATUS message: writes the host-log entry of its status
    // (Info "Host '%s' initializing", ..., Error with the failure text and
    // the retry sentence for HS_FAILED) and says what it was about.
    HostStatusEvent OnHostStatus(const platform::AppMessage& message);

    // The failure text of a host whose run failed (by its GetRunFailure()), with
    // " Retrying in %d seconds." when it will reconnect.
    static std::string FailureText(const CHost& host);

    // Once a second: checks which hosts are unreachable (alerts/hostdown.h),
    // hands the hosts to the report-log writer when report
    // logging is on, and a snapshot of them to the metrics endpoint when it
    // serves.
    void Tick();

    // The metrics endpoint (Settings\Metrics), started and stopped by
    // ApplySettings, stopped at Shutdown.
    CMetricsEndpoint& Metrics() { return m_metrics; }
    // What ApplySettings made of the endpoint: "" when it is off, else the
    // address it serves at or why it could not start.
    const std::string& MetricsStatus() const { return m_strMetricsStatus; }

    // The orderly end: LastSession written, the notification runner
    // removed, the log writers stopped after draining (up to `drain`), the
    // session closed (every collector stopped) and awaited, bounded. The
    // window's placement is the window's own business. Safe to call twice.
    void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(5));

private:
    void FirstRunSteps(const std::string& programPath);
    void ApplyMetricsSettings(const AppSettingsData& data);

    CSession m_saved;
    std::unique_ptr<CSession> m_pSession;
    CNotifyRunner m_runner;
    CUpdateCheck m_updateCheck;
    std::unique_ptr<discovery::CNetworkScanner> m_pScanner;
    CMetricsEndpoint m_metrics;
    std::string m_strMetricsStatus;
    bool m_bStarted = false;
    bool m_bKeepHistory = true;
    bool m_bShutDown = false;
};
