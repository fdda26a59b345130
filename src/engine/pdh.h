#pragma once

// CPDH: the collector of one watched host. A run resolves the host's address,
// connects to its counters (through the counter layer, platform/counters),
// reads its system facts, builds its resource lists and counters, and then
// samples them in rounds of about the query interval until it is stopped or
// something fails. Progress goes to the main window as WM_HOSTSTATUS messages
// (wParam the HostStatus, lParam GetHostId()).
//
// Threads: a run owns no thread. It is a chain of work items on the shared
// scheduler (engine/scheduler.h), one at a time: resolving, connecting and
// setting up on the helper pool, the sampling rounds on the round pool, the
// waits in between as timer entries that a stop request brings forward. The
// main thread configures, starts and stops a collector; the run's work items
// write its values; the main thread, trigger passes and report rows read
// them as the snapshot of the last round (GetSnapshot: every value of one
// round, published whole at its end). Flags are atomics; texts and lists are
// copied under a lock (readers always get a whole copy).
//
// Lifetime: the owner destroys only an idle collector (RequestStop returned
// false, or the run has ended); the destructor of a running one stops the run
// and waits for its end. A collector being removed while it runs is stopped
// with delete-when-done: the owner hands it to its run, whose last work item
// releases it (through the virtual destructor) once the run has ended; the
// owner must not touch it after a RequestStop(true) that returned true.

#include "engine/activitylog.h"
#include "engine/hostvalues.h"
#include "engine/maintenance.h"
#include "engine/roundsnapshot.h"
#include "engine/types.h"
#include "platform/counters/counters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The process columns of the main window's selector, by position 0 to 11:
// "Base Priority" (682), "CPU" (6), ... "Threads" (680).
struct ProcessColumn {
    const char* m_pszLabel;
    std::uint32_t m_nCounterIndex; // English counter index
};
inline constexpr int kProcessColumnCount = 12;
extern const ProcessColumn kProcessColumns[kProcessColumnCount];

// Label of a counter type in the host list's "Display" selector ("CPU - Load",
// ...); empty for a value outside the catalogue.
const char* GetCounterTypeLabel(int type);

// The network instance of the loopback interface ("lo"): left out of the
// "All Network Adapters" aggregates, still selectable on its own.
bool IsLoopbackInstance(const std::string& instance);

// The step at which a collector's run failed (m_nResult). The numbers are
// fixed: -1 the address, -2 to -7 the connection's set-up, -8 to -14 a
// sampling round (GetFailureText and GetFailureTitle go by these ranges).
enum class RunFailure : int {
    None = 0,                     // no failure, a stop, or only the closing failed
    Address = -1,                 // the host name does not resolve
    Login = -2,                   // SetupLogin
    SystemFacts = -3,             // SetupOsFacts
    Resources = -4,               // SetupResources
    OpenQuery = -5,               // the main query cannot be opened
    OpenProcessQuery = -6,        // the process-list query cannot be opened
    AddCounters = -7,             // AddCounters
    ProcessList = -8,             // the round's process list (AddProcessList)
    CollectFirst = -9,            // the main query, first half of a round
    CollectProcessesFirst = -10,  // the process list, first half
    CollectSecond = -11,          // the main query, second half
    CollectProcessesSecond = -12, // the process list, second half
    Values = -13,                 // the round's values (GetCounterValues)
    ProcessValues = -14,          // the round's process values
};

// Seconds before a failed host reconnects when the ReconnectFail setting is on.
inline constexpr int kReconnectDelaySeconds = 15;

struct CConnectAttempt; // one connection attempt of a run (pdh.cpp)

// The working values are the collector's own (its run writes them); other
// layers read the published snapshot (GetSnapshot) and send requests through
// the methods below.
class CPDH : private CHostValues, public IActivityLogOwner {
public:
    CPDH();
    ~CPDH() override;
    CPDH(const CPDH&) = delete;
    // Copies the configuration only: host name, user name, password, keyring
    // reference, login flag, counter source, the three resource lists, query interval,
    // reconnect delay, process-list switch, process counter index and
    // maintenance windows.
    CPDH& operator=(const CPDH& other);
    // Same host name, user name, password (byte for byte), keyring
    // reference, login flag and counter source. Two hosts with the same
    // reference hold the same password (the keyring's), so then the
    // passwords in memory do not count.
    bool operator==(const CPDH& other) const;

    // --- configuration (main thread, while idle) ----------------------------

    // The password in clear (a session file's hidden form is restored by
    // its reader, persist/sessionfile.h). The password is never written to
    // the log.
    void Setup(const std::string& hostName, const std::string& userName,
               const std::string& password, bool loginActive);
    // The login password kept in the system keyring under `reference`
    // (platform/secrets) instead of the session file; empty: the password
    // given to Setup is the one. With a reference, a connect uses the
    // password given to Setup when it is not empty (just entered, and stored
    // under the reference by whoever set it), else looks the password up in
    // the keyring; a failed look-up fails the run (RunFailure::Login) with an error
    // entry whose reason names the host and why.
    void SetKeyringReference(const std::string& reference);
    std::string GetKeyringReference() const;
    // Where the counters come from (counters::Source; the session stores its
    // number, see counters::SourceFromNumber).
    void SetCounterSource(counters::Source source);
    counters::Source GetCounterSource() const;
    // The exporter's TCP port for counters::Source::Exporter (1..65535; other
    // values give the default 9100).
    void SetExporterPort(int port);
    int GetExporterPort() const;
    // The exporter over HTTPS (the certificate is verified against the host
    // name, or the address for a host given by address) instead of HTTP.
    void SetExporterTls(bool tls);
    bool GetExporterTls() const;
    // Seconds to wait before reconnecting after a failed run; 0 = never. The
    // session sets kReconnectDelaySeconds or 0 by the ReconnectFail setting.
    void SetReconnectDelay(int seconds);

    // Process-unique, never 0, fixed for the object's life (not copied).
    std::uint64_t GetHostId() const { return m_nHostId; }

    std::string GetHostName() const;
    std::string GetAddress() const;
    std::string GetUserName() const;
    std::string GetPassword() const;
    bool IsLoginActive() const;
    std::string GetStatusText() const;

    // --- run control ----------------------------------------------------------

    // Starts a run in the given mode. Call only while m_bRunning is clear
    // (except on a private copy, as the host editor's verification does).
    void StartThread(CollectorMode mode);
    // Asks a running collector to stop at its next wait point (a wait in
    // progress ends at once); with deleteWhenDone the run releases the object
    // when it ends. Returns true when a run was going on (it ends by itself
    // and, with deleteWhenDone, the object now belongs to the run), false when
    // the collector was idle (nothing changed; the caller still owns it).
    bool RequestStop(bool deleteWhenDone);

    // Connect work items of all collectors that have not returned yet. One may
    // outlive its collector (it stays in the connect call, then releases what
    // it got); a process that wants every resource back waits for this to
    // reach 0.
    static int GetConnectThreadCount();
    // Runs of all collectors that have not ended yet, those releasing their
    // collector included.
    static int GetCollectorThreadCount();
    // Waits up to `limit` for every run and connect work item to end (woken
    // by their ends, no polling); false when some are still there. For the
    // end of the program.
    static bool WaitCollectorThreads(std::chrono::milliseconds limit);

    // --- process list and instance names (any thread) --------------------------

    // English index of the process column to sample (682, 6, ...); taken at
    // the start of the next round.
    void SetCounterIndex(std::uint32_t index);
    std::uint32_t GetCounterIndex() const;
    void EnableProcessList(bool enable);
    bool IsProcessListEnabled() const;

    // Display names: "All CPUs", then "CPU #n" for processor instance n - 1
    // (the list is in text order, "10" before "2", and keeps it: positions
    // are stored in sessions; an instance that is not a number is labelled
    // by its position); "All Disk Drives", "Drive C:", ...; "All Network
    // Adapters", then adapter names with '_' shown as '/'.
    std::vector<std::string> GetCPUNames() const;
    std::vector<std::string> GetDiskNames() const;
    std::vector<std::string> GetNetNames() const;
    // The instance list of a resource type as the counters name it, "All" at
    // position 0 (empty for RT_MEMORY).
    std::vector<std::string> GetResourceInstances(ResourceType type) const;

    // The process list of the last completed process round: the processes
    // listed at its start less those that ended before they were read.
    int GetProcessCount() const;
    // "N/A" beyond the list.
    std::string GetProcessName(int position) const;
    // Names, values and the column's counter index of that round, consistent
    // with each other.
    void GetProcessList(std::vector<std::string>& names, std::vector<std::uint64_t>& values,
                        std::uint32_t& counterIndex) const;
    // The same with each process's ID (counters::kUnknownValue where the
    // source has none).
    void GetProcessList(std::vector<std::string>& names, std::vector<std::uint64_t>& values,
                        std::vector<std::uint64_t>& ids, std::uint32_t& counterIndex) const;

    // --- the values of the last round (any thread) --------------------------------

    // The values of the last round, published whole by the run at the end of
    // each round (and at the start of querying, with the new resource
    // lists): never null, never changed once published. Cheap (a shared
    // pointer copy): a reader takes one and reads all it needs from it.
    std::shared_ptr<const CRoundSnapshot> GetSnapshot() const;
    // Restarts the averages at the start of the next round.
    void RequestAverageReset();
    // The values of past rounds (any thread: the record has its own lock).
    const CHostHistory& GetHistory() const { return m_history; }
    // The same for writing: the run records each completed round into it;
    // tests and benchmarks replay rounds into an idle collector's.
    CHostHistory& GetHistory() { return m_history; }
    // Publishes `snapshot` as the last round's values: for tests and
    // benchmarks that give an idle collector values without a run.
    void PublishSnapshot(CRoundSnapshot snapshot);

    // --- system facts (any thread) ---------------------------------------------

    std::string GetOsName() const;
    std::string GetOsVersion() const;
    std::string GetInstallDate() const;
    std::string GetBiosDate() const;

    // IActivityLogOwner
    void GetLogIdentity(std::string& hostName, std::string& hostAddress) const override;

    // --- state shared with the main thread and the trigger threads --------------

    // What the run is doing and how its last one ended; the run writes it.
    bool IsRunning() const { return m_bRunning; }             // connected or connecting
    bool HasFailed() const { return m_bFailed; }              // the last run ended with failure
    bool IsDataAvailable() const { return m_bDataAvailable; } // a round is published
    // The process values of the column in use are in the last snapshot.
    bool IsProcessListAvailable() const { return m_bProcessListAvailable; }
    // The host's source has no process list (a node exporter).
    bool IsProcessListMissing() const { return m_bProcessListMissing; }
    std::uint64_t GetRoundCount() const { return m_nRounds; }   // all runs together
    RunFailure GetRunFailure() const { return m_nResult; }      // of the last run
    int GetReconnectDelay() const { return m_nReconnectDelay; } // seconds
    // Seconds since 1970 when querying began; 0 before.
    std::int64_t GetConnectTime() const { return m_tConnectTime; }

    // The host's diagnostic log. Its threshold follows the LoggingLevel
    // collector setting.
    mutable CActivityLog m_log;

    // --- maintenance (engine/maintenance.h; pdh_maintenance.cpp) -------------------

    // The host's maintenance windows (any thread). While a pause window
    // holds, the run takes no samples: each round begin checks again a
    // second later, the values of the last round stay, and
    // m_bMaintenancePaused is set (the status text says so).
    CMaintenancePlan m_maintenance;
    bool IsMaintenancePaused() const { return m_bMaintenancePaused; }

protected:
    // --- the run (its work items) -------------------------------------------------

    // The steps of a run, each one work item.
    enum class RunStep {
        Start,
        Connected,
        RoundBegin,
        RoundBeginCollected, // a collection of the round's first half is in
        RoundEnd,
        RoundEndCollected, // a collection of the second half is in
        Reconnect
    };
    // What became of the run at the end of a step.
    enum class StepEnd {
        Continues, // another step is queued or parked; the object is the run's
        Ended,     // the run is over and m_bRunning clear: hands off
        Release,   // the run is over and the object was handed to it
    };

    // 0, or -1 when the name cannot be resolved (the name is then kept as
    // the address).
    int SetupAddress();
    // Starts the connect work item on the helper pool and parks the run on
    // it: the item resumes the run (RunStep::Connected) when the call returns,
    // a stop request resumes it at once (the item then releases what it gets).
    void ConnectToHost();
    // The per-host login: handed to the connection as SNMPv3 credentials.
    // 0; -1 the login cannot be used (no user name, or its password could
    // not be had from the keyring); -2 the host refused it.
    int SetupLogin();
    // The login password for a connect (pdh_login.cpp): the one in memory, or
    // the keyring's for a host with a reference and no password in memory.
    // False, after an error entry with the reason, when the keyring cannot
    // give it.
    bool ObtainLoginPassword(std::string& password);
    // 0; -1 / -2 closing the main / process-list query failed.
    int Close();

    // Resource catalogue (pdh_resources.cpp).
    int GetLocalizedPdhName(std::uint32_t index, std::string& name);
    // `missingIsExpected`: an object the source does not have is no error
    // (logged as a debug line only).
    int EnumerateInstances(std::uint32_t objectIndex, std::vector<std::string>& list, bool refresh,
                           bool missingIsExpected = false);
    int AddCounter(counters::CounterHandle& counter, std::uint32_t objectIndex,
                   std::uint32_t counterIndex, const std::string* instance);
    int SetupResources();
    int AddCounters();
    // 0, a negative error, or 1 when the host's source has no process list.
    int AddProcessList();

    // Sampling (pdh_sampling.cpp).
    void InitValues();
    void InitAvgValues();
    // Collects the main query (main) or the process list. 0: the values are
    // in; 1: the host is being asked, `resume` continues the run when the
    // replies are in (the caller touches nothing of the run after that);
    // -1: failed (error entry written).
    int StartQuery(bool main, RunStep resume);
    // The end of a collection StartQuery left out: 0, or -1 failed.
    int FinishQuery(bool main);
    int GetCounterValue(counters::CounterHandle counter, std::uint64_t& value);
    int GetCounterValues();
    // Copies the round's values into m_history.
    void RecordHistory();
    // Publishes the values and the process list as the snapshot readers get.
    void PublishRound();
    int GetProcessListValues();

    // System facts (sysinfo.cpp).
    int SetupOsFacts();

    void PostHostStatus(HostStatus status);
    void SetStatusText(const char* text);

private:
    // Tests set up run states of idle collectors through it.
    friend struct CPDHTestAccess;

    // --- state shared with the main thread and the trigger threads --------------

    std::atomic<bool> m_bRunning{false};              // a run is going on (connected or connecting)
    std::atomic<bool> m_bStop{false};                 // stop request, seen at every wait
    std::atomic<bool> m_bDeleteWhenDone{false};       // release the object when the run ends
    std::atomic<bool> m_bFailed{false};               // the last run ended with failure
    std::atomic<bool> m_bDataAvailable{false};        // a complete round is in the values
    std::atomic<bool> m_bProcessListAvailable{false}; // process values of the column complete
    // The host's source has no process list (a node exporter): known from
    // the first round of a connection, which then stops asking for it.
    std::atomic<bool> m_bProcessListMissing{false};
    std::atomic<std::uint64_t> m_nRounds{0}; // rounds completed, all runs together
    std::atomic<int> m_nMode{CM_MONITOR};
    std::atomic<int> m_nThreadCount{0};                  // 1 while a run is going on
    std::atomic<RunFailure> m_nResult{RunFailure::None}; // the failing step of the last run
    std::atomic<counters::Status> m_pdhStatus{counters::CS_SUCCESS}; // last counter call
    std::atomic<int> m_nReconnectDelay{0};                           // seconds
    std::atomic<int> m_nQueryInterval{1};        // seconds, copied at the end of each round
    std::atomic<std::int64_t> m_tConnectTime{0}; // seconds since 1970 when querying began
    std::atomic<int> m_nMajorVersion{0};
    std::atomic<int> m_nMinorVersion{0};

    std::atomic<bool> m_bMaintenancePaused{false};

    // Resets the run fields and marks the collector running; m_runLock held.
    void PrepareRun(CollectorMode mode);
    // Queues the run's first step; false (and an error entry) when the
    // scheduler refuses work. m_runLock held.
    bool LaunchThread();
    // Queues a step on its pool now.
    bool Dispatch(RunStep step);
    // A pool thread running one step of `collector`'s run.
    static void ExecuteStep(CPDH* collector, RunStep step);
    // The connect work item.
    static void RunConnect(CPDH* collector, const std::shared_ptr<CConnectAttempt>& attempt,
                           const std::string& address, const counters::ConnectOptions& options,
                           std::int32_t priority);
    StepEnd RunStepOf(RunStep step);
    StepEnd RunStart();
    StepEnd RunConnected();
    StepEnd RunRoundBegin();
    StepEnd RunRoundEnd();
    // The collections of one half of a round, main query then process list,
    // each possibly waiting for the host's replies without a thread; then
    // the one-second wait (first half) or the values (second half).
    StepEnd CollectHalf(bool first);
    StepEnd RunRoundValues();
    StepEnd RunReconnect();
    // The end of a run with its result: closing, releasing, then the
    // reconnect wait or Finish.
    StepEnd End(RunFailure result);
    // The final status (or the release of a removed collector).
    StepEnd Finish(bool failed);
    // True while a pause window holds (run's work items only): the first
    // time with an entry in the host's log and the status text, and again
    // with an entry when the pause ends.
    bool PausedForMaintenance();
    // Parks the run for `wait`, then `next`; at once when a stop is pending.
    StepEnd Park(RunStep next, std::chrono::milliseconds wait);
    // Ends a parked wait at once (m_runLock held, stop requested).
    void WakeRun();
    // Closes what a run left open and releases the connection, without
    // reporting.
    void ReleaseRun();
    void ClearCounterHandles();

    const std::uint64_t m_nHostId;

    // Identity, status and system-fact texts.
    mutable std::mutex m_identityLock;
    std::string m_strHostName;
    std::string m_strAddress;
    bool m_bNamedByAddress = false; // the host name is an address (SetupAddress)
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strKeyringRef;
    std::string m_strStatus;
    std::string m_osName;
    std::string m_osVersion;
    std::string m_strInstallDate;
    std::string m_strBiosDate;
    std::atomic<bool> m_bLoginActive{false};
    std::atomic<counters::Source> m_nCounterSource{counters::Source::Automatic};
    std::atomic<int> m_nExporterPort{counters::ConnectOptions{}.exporterPort};
    std::atomic<bool> m_bExporterTls{false};

    // Start, stop and ending decisions, and where the run is parked.
    std::mutex m_runLock;
    bool m_bChain = false;                       // a run's work item exists; guarded by m_runLock
    std::condition_variable m_chainEnded;        // signalled when m_bChain clears
    std::uint64_t m_nWaitTimer = 0;              // timer entry of the parked run, or 0
    std::shared_ptr<CConnectAttempt> m_pConnect; // attempt the run is parked on

    // The published round (GetSnapshot).
    mutable std::mutex m_snapshotLock;
    std::shared_ptr<const CRoundSnapshot> m_pSnapshot;

    // Published lists (any thread reads copies).
    mutable std::mutex m_listLock;
    std::vector<std::string> m_aCpuList;
    std::vector<std::string> m_aDiskList;
    std::vector<std::string> m_aNetList;
    std::vector<std::string> m_aProcessList;
    std::vector<std::uint64_t> m_aProcessIds; // beside m_aProcessList

    // Process-list control.
    std::atomic<std::uint32_t> m_nCounterIndex{682};
    std::atomic<bool> m_bProcessListEnabled{false};

    // --- state of the run's work items ---------------------------------------------
    bool m_bRoundResetting = false;         // this round restarted the averages
    bool m_bRoundProcesses = false;         // this round samples the process list
    bool m_bRoundProcessesComplete = false; // its list is the column asked for
    // Where the collections of the current half are: 0 main query to start,
    // 1 main query out, 2 process list to start, 3 process list out, 4 done.
    int m_nCollectStage = 0;
    std::vector<history::Entry> m_historyEntries; // RecordHistory's buffer
    counters::MachineHandle m_hMachine = nullptr;
    counters::Status m_nConnectStatus = counters::CS_SUCCESS;
    bool m_bNoLoginPassword = false; // the keyring did not give the password
    counters::QueryHandle m_hQuery = nullptr;
    counters::QueryHandle m_hQueryProcessList = nullptr;
    std::uint32_t m_nDiskObject = 236;
    counters::CounterHandle m_hUpTime = nullptr;
    counters::CounterHandle m_hProcesses = nullptr;
    counters::CounterHandle m_hThreads = nullptr;
    counters::CounterHandle m_hMemUsed = nullptr;
    counters::CounterHandle m_hPagesPerSec = nullptr;
    counters::CounterHandle m_hPagefile = nullptr;
    std::vector<counters::CounterHandle> m_ahCpuLoad;
    // Processor(_Total): the host's own total where it serves one.
    counters::CounterHandle m_hCpuTotal = nullptr;
    std::vector<counters::CounterHandle> m_ahDiskFreeMB;
    std::vector<counters::CounterHandle> m_ahDiskFreePercent;
    std::vector<counters::CounterHandle> m_ahDiskRead;
    std::vector<counters::CounterHandle> m_ahDiskWrite;
    std::vector<counters::CounterHandle> m_ahDiskReadTime;
    std::vector<counters::CounterHandle> m_ahDiskWriteTime;
    std::vector<counters::CounterHandle> m_ahNetLink;
    std::vector<counters::CounterHandle> m_ahNetReceive;
    std::vector<counters::CounterHandle> m_ahNetSend;
    // The process round in progress: its list, counters and column.
    std::vector<std::string> m_aRoundProcesses;
    std::vector<counters::CounterHandle> m_ahProcesses;
    // Their IDs ("ID Process"); a null handle where the source has none.
    std::vector<counters::CounterHandle> m_ahProcessIds;
    std::uint32_t m_nRoundCounterIndex = 0;
};

// --- texts the receivers of WM_HOSTSTATUS show ----------------------------------

// Info line for statuses 1, 2, 3, 4, 5, 7 and 8 ("Host '%s' connecting", ...);
// empty for the others.
std::string GetHostStatusText(HostStatus status, const std::string& hostName);
// Message for a failed run by its result: Address 57372, Login to AddCounters
// 57374, ProcessList to ProcessValues 57363; empty for None (closing failed)
// and any other value.
std::string GetFailureText(RunFailure result, const std::string& hostName);
// Balloon title for the same groups; empty otherwise.
std::string GetFailureTitle(RunFailure result);
// 57408 "Retrying in %d seconds."
std::string GetRetryText(int delaySeconds);
