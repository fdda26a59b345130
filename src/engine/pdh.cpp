#include "engine/pdh.h"

#include "engine/collectorsettings.h"
#include "engine/reasons.h"
#include "engine/scheduler.h"
#include "platform/messages.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

// What one connection attempt shares with its connect work item. The item
// owns a reference, never the collector: a run that stops waiting marks the
// attempt abandoned and forgets it, and the item then releases the
// connection it got by itself.
struct CConnectAttempt {
    std::mutex lock;
    bool finished = false;
    bool abandoned = false;
    counters::MachineHandle machine = nullptr;
    counters::Status status = counters::CS_SUCCESS;
};

namespace {

std::atomic<std::uint64_t> g_nNextHostId{1};

// Runs that have not ended and connect work items that have not returned, of
// all collectors; WaitCollectorThreads waits on the signal.
std::mutex g_countLock;
std::condition_variable g_countsChanged;
int g_nConnectThreads = 0;   // guarded by g_countLock
int g_nCollectorThreads = 0; // guarded by g_countLock

void ChangeCount(int& count, int change)
{
    std::lock_guard guard(g_countLock);
    count += change;
    if (count == 0)
        g_countsChanged.notify_all();
}

// Error code of a failed name lookup as the log shows it.
unsigned LookupErrorCode(int error)
{
    if (error == EAI_SYSTEM)
        return static_cast<unsigned>(errno);
    return static_cast<unsigned>(error < 0 ? -error : error);
}

bool ResolvesForward(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0)
        return false;
    freeaddrinfo(result);
    return true;
}

void SendStatusMessage(std::uint64_t hostId, HostStatus status)
{
    platform::AppMessage message;
    message.id = WM_HOSTSTATUS;
    message.wParam = static_cast<std::uint64_t>(status);
    message.lParam = hostId;
    platform::PostAppMessage(message);
}

} // namespace

// --- construction and configuration ----------------------------------------------

CPDH::CPDH() : m_log(this, CollectorLoggingLevel()), m_nHostId(g_nNextHostId.fetch_add(1))
{
    // Shared by every collector until its first round.
    static const std::shared_ptr<const CRoundSnapshot> empty =
        std::make_shared<const CRoundSnapshot>();
    m_pSnapshot = empty;
    m_strStatus = "Disconnected...";
    RegisterCollectorLog(&m_log);
    m_log.Debug("CPDH::CPDH()");
}

CPDH::~CPDH()
{
    m_log.Debug("CPDH::~CPDH()");
    // Owners destroy idle collectors only; should a run still be going on,
    // it is stopped and awaited here rather than left with a dangling object.
    {
        std::unique_lock guard(m_runLock);
        m_bStop = true;
        WakeRun();
        m_chainEnded.wait(guard, [this] { return !m_bChain; });
    }
    ReleaseRun();
    UnregisterCollectorLog(&m_log);
}

CPDH& CPDH::operator=(const CPDH& other)
{
    m_log.Debug("CPDH::operator=()");
    if (this == &other)
        return *this;
    m_maintenance = other.m_maintenance;

    std::string hostName, userName, password, keyringRef;
    std::vector<std::string> cpu, disk, net;
    {
        std::lock_guard guard(other.m_identityLock);
        hostName = other.m_strHostName;
        userName = other.m_strUserName;
        password = other.m_strPassword;
        keyringRef = other.m_strKeyringRef;
    }
    {
        std::lock_guard guard(other.m_listLock);
        cpu = other.m_aCpuList;
        disk = other.m_aDiskList;
        net = other.m_aNetList;
    }
    {
        std::lock_guard guard(m_identityLock);
        m_strHostName = std::move(hostName);
        m_strUserName = std::move(userName);
        m_strPassword = std::move(password);
        m_strKeyringRef = std::move(keyringRef);
    }
    {
        std::lock_guard guard(m_listLock);
        m_aCpuList = std::move(cpu);
        m_aDiskList = std::move(disk);
        m_aNetList = std::move(net);
    }
    m_bLoginActive = other.m_bLoginActive.load();
    m_nCounterSource = other.m_nCounterSource.load();
    m_nExporterPort = other.m_nExporterPort.load();
    m_bExporterTls = other.m_bExporterTls.load();
    m_nQueryInterval = other.m_nQueryInterval.load();
    m_nReconnectDelay = other.m_nReconnectDelay.load();
    m_bProcessListEnabled = other.m_bProcessListEnabled.load();
    m_nCounterIndex = other.m_nCounterIndex.load();
    return *this;
}

bool CPDH::operator==(const CPDH& other) const
{
    m_log.Debug("CPDH::operator==()");
    if (this == &other)
        return true;
    std::string hostName, userName, password, keyringRef;
    {
        std::lock_guard guard(other.m_identityLock);
        hostName = other.m_strHostName;
        userName = other.m_strUserName;
        password = other.m_strPassword;
        keyringRef = other.m_strKeyringRef;
    }
    std::lock_guard guard(m_identityLock);
    const bool samePassword =
        m_strKeyringRef == keyringRef && (!keyringRef.empty() || m_strPassword == password);
    return m_strHostName == hostName && m_strUserName == userName && samePassword &&
           m_bLoginActive.load() == other.m_bLoginActive.load() &&
           m_nCounterSource.load() == other.m_nCounterSource.load() &&
           (m_nCounterSource.load() != counters::Source::Exporter ||
            (m_nExporterPort.load() == other.m_nExporterPort.load() &&
             m_bExporterTls.load() == other.m_bExporterTls.load()));
}

void CPDH::Setup(const std::string& hostName, const std::string& userName,
                 const std::string& password, bool loginActive)
{
    m_log.Debug("CPDH::Setup(%s, %s, %d)", hostName.c_str(), userName.c_str(), loginActive ? 1 : 0);
    std::lock_guard guard(m_identityLock);
    m_strHostName = hostName;
    m_strUserName = userName;
    m_strPassword = password;
    m_bLoginActive = loginActive;
}

void CPDH::SetCounterSource(counters::Source source)
{
    m_nCounterSource = source;
}

void CPDH::SetExporterPort(int port)
{
    m_nExporterPort = port > 0 && port < 65536 ? port : counters::ConnectOptions{}.exporterPort;
}

int CPDH::GetExporterPort() const
{
    return m_nExporterPort.load();
}

void CPDH::SetExporterTls(bool tls)
{
    m_bExporterTls = tls;
}

bool CPDH::GetExporterTls() const
{
    return m_bExporterTls.load();
}

counters::Source CPDH::GetCounterSource() const
{
    return m_nCounterSource.load();
}

void CPDH::SetReconnectDelay(int seconds)
{
    m_nReconnectDelay = seconds < 0 ? 0 : seconds;
}

std::string CPDH::GetHostName() const
{
    std::lock_guard guard(m_identityLock);
    return m_strHostName;
}

std::string CPDH::GetAddress() const
{
    std::lock_guard guard(m_identityLock);
    return m_strAddress;
}

std::string CPDH::GetUserName() const
{
    std::lock_guard guard(m_identityLock);
    return m_strUserName;
}

std::string CPDH::GetPassword() const
{
    std::lock_guard guard(m_identityLock);
    return m_strPassword;
}

bool CPDH::IsLoginActive() const
{
    return m_bLoginActive.load();
}

std::string CPDH::GetStatusText() const
{
    std::lock_guard guard(m_identityLock);
    return m_strStatus;
}

void CPDH::SetStatusText(const char* text)
{
    std::lock_guard guard(m_identityLock);
    m_strStatus = text;
}

void CPDH::GetLogIdentity(std::string& hostName, std::string& hostAddress) const
{
    std::lock_guard guard(m_identityLock);
    hostName = m_strHostName;
    hostAddress = m_strAddress;
}

int CPDH::GetConnectThreadCount()
{
    std::lock_guard guard(g_countLock);
    return g_nConnectThreads;
}

int CPDH::GetCollectorThreadCount()
{
    std::lock_guard guard(g_countLock);
    return g_nCollectorThreads;
}

bool CPDH::WaitCollectorThreads(std::chrono::milliseconds limit)
{
    std::unique_lock guard(g_countLock);
    return g_countsChanged.wait_for(
        guard, limit, [] { return g_nCollectorThreads == 0 && g_nConnectThreads == 0; });
}

// --- run control ---------------------------------------------------------------------
//
// A run is a chain of work items on the scheduler, one at a time: the start
// (name resolution) and the setup after connecting on the helper pool, the
// two halves of every sampling round on the round pool. Between them the run
// is parked: in a timer entry (the waits of a round, the reconnect delay) or
// on its connect attempt. A stop request brings a parked timer entry forward
// or abandons the connect attempt, so the run ends at once at every wait
// point; work in progress runs to its next step first, as a thread did.

void CPDH::PrepareRun(CollectorMode mode)
{
    m_hQuery = nullptr;
    m_hQueryProcessList = nullptr;
    m_bFailed = false;
    m_pdhStatus = counters::CS_SUCCESS;
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;
    m_bMaintenancePaused = false;
    m_bStop = false;
    m_bResetAverage = true;
    m_nMode = mode;
    m_bRunning = true;
}

bool CPDH::LaunchThread()
{
    if (!m_bChain) {
        m_bChain = true;
        ChangeCount(g_nCollectorThreads, +1);
    }
    if (Dispatch(RunStep::Start))
        return true;
    m_bChain = false;
    ChangeCount(g_nCollectorThreads, -1);
    m_log.Error("CreateThread(), error: 0x%08X", static_cast<unsigned>(EAGAIN));
    return false;
}

bool CPDH::Dispatch(RunStep step)
{
    CWorkPool& pool = step == RunStep::Start || step == RunStep::Connected ? Scheduler().Helpers()
                                                                           : Scheduler().Rounds();
    return pool.Post([this, step] { ExecuteStep(this, step); });
}

void CPDH::ExecuteStep(CPDH* collector, RunStep step)
{
    UseThreadPriority(CollectorThreadPriority());
    const StepEnd end = collector->RunStepOf(step);
    if (end == StepEnd::Continues)
        return;
    // The run is over; the object is no longer touched by it. A collector
    // removed while it ran was handed to the run by its owner
    // (RequestStop(true)); the run's end releases it.
    if (end == StepEnd::Release)
        delete collector;
    ChangeCount(g_nCollectorThreads, -1);
}

CPDH::StepEnd CPDH::RunStepOf(RunStep step)
{
    {
        std::lock_guard guard(m_runLock);
        m_nWaitTimer = 0;
    }
    switch (step) {
    case RunStep::Start:
        return RunStart();
    case RunStep::Connected:
        return RunConnected();
    case RunStep::RoundBegin:
        return RunRoundBegin();
    case RunStep::RoundBeginCollected:
        return CollectHalf(true);
    case RunStep::RoundEnd:
        return RunRoundEnd();
    case RunStep::RoundEndCollected:
        return CollectHalf(false);
    case RunStep::Reconnect:
        return RunReconnect();
    }
    return End(RunFailure::None);
}

CPDH::StepEnd CPDH::Park(RunStep next, std::chrono::milliseconds wait)
{
    std::lock_guard guard(m_runLock);
    if (m_bStop) {
        // The stop came while this step worked: the wait ends at once.
        Dispatch(next);
        return StepEnd::Continues;
    }
    m_nWaitTimer = Scheduler().Timer().Schedule(
        CTimerQueue::Clock::now() + wait,
        next == RunStep::Reconnect || next == RunStep::RoundBegin || next == RunStep::RoundEnd
            ? Scheduler().Rounds()
            : Scheduler().Helpers(),
        [this, next] { ExecuteStep(this, next); });
    return StepEnd::Continues;
}

void CPDH::WakeRun()
{
    // m_runLock held, m_bStop set.
    if (m_nWaitTimer != 0) {
        Scheduler().Timer().Expedite(m_nWaitTimer);
        m_nWaitTimer = 0;
    }
    if (m_pConnect) {
        std::lock_guard guard(m_pConnect->lock);
        if (!m_pConnect->finished) {
            // The connect call goes on without the run; whatever it gets is
            // released by the connect work item.
            m_pConnect->abandoned = true;
            m_pConnect.reset();
            Dispatch(RunStep::Connected);
        }
    }
}

void CPDH::StartThread(CollectorMode mode)
{
    m_log.Debug("CPDH::StartThread(%d)", static_cast<int>(mode));
    bool started = false;
    {
        std::lock_guard guard(m_runLock);
        PrepareRun(mode);
        started = LaunchThread();
        if (!started) {
            m_bRunning = false;
            m_bFailed = true;
            m_nResult = RunFailure::None;
        }
    }
    if (!started) {
        SetStatusText("Failed...");
        PostHostStatus(HS_FAILED);
    }
}

bool CPDH::RequestStop(bool deleteWhenDone)
{
    // The entry goes first, outside the run lock (the log takes locks of its
    // own); the object is still the caller's here.
    if (m_bRunning)
        m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(HS_DISCONNECTING));
    // Under the run lock: the run's end decides between releasing the object
    // and clearing m_bRunning under the same lock, so a request is either
    // seen by that decision or refused here.
    std::lock_guard guard(m_runLock);
    if (!m_bRunning)
        return false;
    m_bDeleteWhenDone = deleteWhenDone;
    m_bStop = true;
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;
    SetStatusText("Disconnecting...");
    WakeRun();
    return true;
}

void CPDH::PostHostStatus(HostStatus status)
{
    if (status <= HS_PROCESSES_AVAILABLE && m_bStop)
        return;
    m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(status));
    SendStatusMessage(m_nHostId, status);
}

CPDH::StepEnd CPDH::RunStart()
{
    m_nThreadCount = 1;
    SetStatusText("Initializing...");
    PostHostStatus(HS_INITIALIZING);
    m_log.Debug("CPDH::RunThreadInit(%d)", 1);
    m_log.Debug("CPDH::RunThread()");
    if (m_bStop)
        return End(RunFailure::None); // stopped before the run got a thread
    if (SetupAddress() != 0)
        return End(RunFailure::Address);
    if (m_nMode == CM_RESOLVE)
        return End(RunFailure::None);

    SetStatusText("Connecting...");
    PostHostStatus(HS_CONNECTING);
    ConnectToHost();
    return StepEnd::Continues;
}

CPDH::StepEnd CPDH::RunConnected()
{
    std::shared_ptr<CConnectAttempt> attempt;
    {
        std::lock_guard guard(m_runLock);
        attempt.swap(m_pConnect);
    }
    if (attempt) {
        counters::Status status = counters::CS_SUCCESS;
        {
            std::lock_guard guard(attempt->lock);
            m_hMachine = std::exchange(attempt->machine, nullptr);
            status = attempt->status;
        }
        m_nConnectStatus = status;
        m_pdhStatus = status;
        if (counters::IsPdhError(status)) {
            const std::string address = GetAddress();
            m_log.Error("PdhConnectMachine(%s), error: 0x%08X%s", address.c_str(), status,
                        reasons::Tail(reasons::ForStatus(status, address)).c_str());
        }
    }
    if (m_bStop)
        return End(RunFailure::None);

    if (SetupLogin() != 0)
        return End(RunFailure::Login);
    if (SetupOsFacts() != 0)
        return End(RunFailure::SystemFacts);
    if (SetupResources() != 0)
        return End(RunFailure::Resources);
    if (m_bStop || m_nMode == CM_VERIFY)
        return End(RunFailure::None);

    counters::Status status = counters::OpenQuery(m_hMachine, &m_hQuery);
    m_pdhStatus = status;
    if (counters::IsPdhError(status)) {
        m_log.Error("PdhOpenQuery(m_hQuery), error: 0x%08X", status);
        return End(RunFailure::OpenQuery);
    }
    status = counters::OpenQuery(m_hMachine, &m_hQueryProcessList);
    m_pdhStatus = status;
    if (counters::IsPdhError(status)) {
        m_log.Error("PdhOpenQuery(m_hQueryProcessList), error: 0x%08X", status);
        return End(RunFailure::OpenProcessQuery);
    }
    if (AddCounters() != 0)
        return End(RunFailure::AddCounters);
    if (m_bStop)
        return End(RunFailure::None);

    InitValues();
    PublishRound();
    SetStatusText("Querying...");
    m_tConnectTime = std::time(nullptr);
    PostHostStatus(HS_QUERYING);
    Dispatch(RunStep::RoundBegin);
    return StepEnd::Continues;
}

CPDH::StepEnd CPDH::RunRoundBegin()
{
    if (m_bStop)
        return End(RunFailure::None); // stopped in the wait between rounds
    if (PausedForMaintenance())
        return Park(RunStep::RoundBegin, 1000ms);
    // Both are read once: they hold for the whole round. Taking the reset
    // request here (rather than clearing it after the reads) keeps a
    // "Reset..." pressed during the round for the next one.
    m_bRoundResetting = m_bResetAverage.exchange(false);
    m_bRoundProcesses = m_bProcessListEnabled.load();

    if (m_bRoundResetting)
        InitAvgValues();
    if (m_bRoundProcesses) {
        const int added = AddProcessList();
        if (added < 0)
            return End(RunFailure::ProcessList);
        // A source without processes (a node exporter): the round goes on
        // without them and the list stays unavailable rather than empty.
        if (added > 0)
            m_bRoundProcesses = false;
    }
    m_nCollectStage = 0;
    return CollectHalf(true);
}

CPDH::StepEnd CPDH::RunRoundEnd()
{
    if (m_bStop)
        return End(RunFailure::None); // stopped between the two collections of the round
    m_nCollectStage = 0;
    return CollectHalf(false);
}

CPDH::StepEnd CPDH::CollectHalf(bool first)
{
    const RunStep resume = first ? RunStep::RoundBeginCollected : RunStep::RoundEndCollected;
    for (;;) {
        const int stage = m_nCollectStage;
        const bool main = stage < 2;
        if (stage >= 4 || (!main && !m_bRoundProcesses))
            break;
        int rc = 0;
        if (stage == 0 || stage == 2) {
            // Set before the start: the replies may resume the run on
            // another thread before StartQuery returns.
            m_nCollectStage = stage + 1;
            rc = StartQuery(main, resume);
            if (rc > 0)
                return StepEnd::Continues; // the run is the resumed step's now
        } else {
            rc = FinishQuery(main);
        }
        if (rc != 0)
            return End(main ? (first ? RunFailure::CollectFirst : RunFailure::CollectSecond)
                            : (first ? RunFailure::CollectProcessesFirst
                                     : RunFailure::CollectProcessesSecond));
        m_nCollectStage = stage + (stage % 2 == 0 ? 2 : 1);
    }
    if (first)
        return Park(RunStep::RoundEnd, 1000ms);
    return RunRoundValues();
}

CPDH::StepEnd CPDH::RunRoundValues()
{
    if (m_bRoundResetting)
        m_nSampleCount = 1;
    else
        ++m_nSampleCount;
    if (GetCounterValues() != 0)
        return End(RunFailure::Values);
    RecordHistory();
    m_bRoundProcessesComplete = false;
    if (m_bRoundProcesses && GetProcessListValues() != 0)
        return End(RunFailure::ProcessValues);
    PublishRound();
    if (m_bRoundProcessesComplete) {
        m_bProcessListAvailable = true;
        PostHostStatus(HS_PROCESSES_AVAILABLE);
    }

    if (!m_bStop)
        m_bDataAvailable = true;
    ++m_nRounds;
    if (m_nSampleCount == 1)
        PostHostStatus(HS_DATA_AVAILABLE);

    const std::uint32_t interval = CollectorQueryInterval();
    m_nQueryInterval = static_cast<int>(interval > 3600 ? 3600 : interval);
    // The rest of the interval; the round's first second has gone already.
    return Park(RunStep::RoundBegin, std::chrono::milliseconds((m_nQueryInterval * 10 - 9) * 100));
}

CPDH::StepEnd CPDH::End(RunFailure result)
{
    m_nResult = result;
    bool failed = result != RunFailure::None;
    m_bFailed = failed;

    if (!failed && Close() != 0) {
        failed = true;
        m_bFailed = true;
    }
    // A failed run's queries are closed too: a reconnect starts afresh.
    ReleaseRun();
    SetStatusText(failed ? "Failed..." : "Disconnected...");
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;
    m_bMaintenancePaused = false;

    if (!m_bStop && failed && m_nReconnectDelay > 0) {
        const int delay = m_nReconnectDelay;
        m_log.Debug("CPDH::ReconnectDelay(%d)", delay);
        PostHostStatus(HS_FAILED);
        return Park(RunStep::Reconnect, std::chrono::seconds(delay));
    }
    return Finish(failed);
}

CPDH::StepEnd CPDH::RunReconnect()
{
    if (!m_bStop && m_nReconnectDelay != 0)
        m_log.Debug("CPDH::StartThread(%d)", static_cast<int>(CM_MONITOR));
    {
        std::lock_guard guard(m_runLock);
        if (!m_bStop && m_nReconnectDelay != 0) {
            PrepareRun(CM_MONITOR);
            if (Dispatch(RunStep::Start))
                return StepEnd::Continues;
        }
    }
    if (m_bRunning && !m_bStop && m_nReconnectDelay != 0) {
        // No work item to be had: the host stays failed with its last result.
        m_bFailed = true;
        SetStatusText("Failed...");
        return Finish(true);
    }
    SetStatusText("Disconnected...");
    m_bFailed = false;
    return Finish(false);
}

CPDH::StepEnd CPDH::Finish(bool failed)
{
    const HostStatus ending = failed ? HS_FAILED : HS_DISCONNECTED;
    const std::uint64_t hostId = m_nHostId;
    // Entries are written outside the run lock (the log takes locks of its
    // own); the decision between release and final status is taken under it,
    // together with clearing m_bRunning, so a stop request is either seen by
    // it or refused.
    bool ended = false;
    for (bool logged = false;;) {
        {
            std::lock_guard guard(m_runLock);
            if (m_bDeleteWhenDone) {
                m_nThreadCount = 0;
                m_bChain = false;
                break;
            }
            if (logged) {
                // Once m_bRunning is clear the owner may destroy the object:
                // only the message (with the id copied) goes out after this.
                m_nThreadCount = 0;
                m_bChain = false;
                m_bRunning = false;
                m_chainEnded.notify_all();
                ended = true;
            }
        }
        if (ended) {
            SendStatusMessage(hostId, ending);
            return StepEnd::Ended;
        }
        m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(ending));
        logged = true;
    }
    // Handed to the run by its owner: nobody else touches it now.
    m_log.Debug("CPDH::DeleteThis()");
    return StepEnd::Release;
}

int CPDH::SetupAddress()
{
    m_log.Debug("CPDH::SetupAddress()");
    std::string name = GetHostName();
    std::string address;

    sockaddr_storage literal{};
    socklen_t literalLength = 0;
    {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&literal);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
        // The all-ones address is not taken as an address (it names no host).
        if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1 &&
            v4->sin_addr.s_addr != INADDR_NONE) {
            v4->sin_family = AF_INET;
            literalLength = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            literalLength = sizeof(sockaddr_in6);
        }
    }
    if (literalLength == 0) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int error =
            name.empty() ? EAI_NONAME : getaddrinfo(name.c_str(), nullptr, &hints, &result);
        if (error != 0 || result == nullptr) {
            {
                std::lock_guard guard(m_identityLock);
                m_strAddress = name;
            }
            m_log.Error("gethostbyname(%s), error: 0x%08X%s", name.c_str(),
                        LookupErrorCode(error != 0 ? error : EAI_NONAME),
                        reasons::Tail(reasons::ForLookup(error != 0 ? error : EAI_NONAME)).c_str());
            return -1;
        }
        // An IPv4 address where the name has one, as always; else its first
        // IPv6 address (a name with AAAA records only).
        const addrinfo* chosen = nullptr;
        for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                chosen = entry;
                break;
            }
            if (entry->ai_family == AF_INET6 && chosen == nullptr)
                chosen = entry;
        }
        char text[NI_MAXHOST] = {};
        if (chosen != nullptr && getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text,
                                             nullptr, 0, NI_NUMERICHOST) == 0)
            address = text;
        freeaddrinfo(result);
    } else {
        // The address in its usual text form (e.g. "::1" for "0::0001").
        char text[NI_MAXHOST] = {};
        address = getnameinfo(reinterpret_cast<const sockaddr*>(&literal), literalLength, text,
                              sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
                      ? std::string(text)
                      : name;
        char host[NI_MAXHOST] = {};
        // Addresses without a reverse name (every 127.0.0.x but .1, for a
        // start) keep their numeric form as the name.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&literal), literalLength, host,
                        sizeof host, nullptr, 0, NI_NAMEREQD) == 0 &&
            ResolvesForward(host))
            name = host;
    }

    {
        std::lock_guard guard(m_identityLock);
        m_strHostName = name;
        m_strAddress = address;
        m_bNamedByAddress = literalLength != 0;
    }
    PostHostStatus(HS_INITIALIZED);
    return 0;
}

void CPDH::ConnectToHost()
{
    m_log.Debug("CPDH::ConnectToHost()");
    counters::ConnectOptions options;
    options.source = m_nCounterSource.load();
    options.exporterPort = m_nExporterPort.load();
    options.exporterTls = m_bExporterTls.load();
    options.loginActive = m_bLoginActive.load();
    std::string address;
    {
        std::lock_guard guard(m_identityLock);
        address = m_strAddress;
        // The certificate names the host as entered; a host entered by
        // address is checked against its address.
        if (options.exporterTls && !m_bNamedByAddress)
            options.exporterTlsHost = m_strHostName;
        if (options.loginActive)
            options.userName = m_strUserName;
    }
    m_hMachine = nullptr;
    m_nConnectStatus = counters::CS_SUCCESS;
    m_bNoLoginPassword = options.loginActive && !ObtainLoginPassword(options.password);
    if (m_bNoLoginPassword) {
        // SetupLogin reports it when the run resumes.
        Dispatch(RunStep::Connected);
        return;
    }
    // A login without a user name cannot be used (SetupLogin
    // reports it): do not offer it to the host.
    if (options.loginActive && options.userName.empty()) {
        m_nConnectStatus = counters::CS_ACCESS_DENIED;
        Dispatch(RunStep::Connected);
        return;
    }

    auto attempt = std::make_shared<CConnectAttempt>();
    std::lock_guard guard(m_runLock);
    if (m_bStop) {
        Dispatch(RunStep::Connected);
        return;
    }
    m_pConnect = attempt;
    ChangeCount(g_nConnectThreads, +1);
    const bool posted = Scheduler().Helpers().Post(
        [this, attempt, address = std::move(address), options = std::move(options),
         priority = CollectorThreadPriority()]() mutable {
            RunConnect(this, attempt, address, options, priority);
        });
    if (!posted) {
        ChangeCount(g_nConnectThreads, -1);
        m_pConnect.reset();
        m_nConnectStatus = counters::CS_CONNECT_FAILED;
        m_log.Error("CreateThread(), error: 0x%08X", static_cast<unsigned>(EAGAIN));
        Dispatch(RunStep::Connected);
    }
}

void CPDH::RunConnect(CPDH* collector, const std::shared_ptr<CConnectAttempt>& attempt,
                      const std::string& address, const counters::ConnectOptions& options,
                      std::int32_t priority)
{
    bool abandoned = false;
    {
        std::lock_guard guard(attempt->lock);
        abandoned = attempt->abandoned;
    }
    counters::MachineHandle machine = nullptr;
    counters::Status status = counters::CS_SUCCESS;
    if (!abandoned) {
        UseThreadPriority(priority);
        status = counters::ConnectMachine(address, options, &machine);
    }
    bool handedOver = false;
    {
        // The run waits for this unless it abandoned the attempt (under this
        // lock): while it waits, the collector is there to be resumed.
        std::lock_guard guard(attempt->lock);
        attempt->finished = true;
        if (!attempt->abandoned) {
            attempt->machine = machine;
            attempt->status = status;
            handedOver = true;
            collector->Dispatch(RunStep::Connected);
        }
    }
    if (!handedOver && machine != nullptr)
        counters::DisconnectMachine(machine);
    ChangeCount(g_nConnectThreads, -1);
}

int CPDH::SetupLogin()
{
    m_log.Debug("CPDH::SetupLogin()");
    if (!m_bLoginActive)
        return 0;
    if (m_bNoLoginPassword)
        return -1; // the entry is written
    std::string address, userName;
    {
        std::lock_guard guard(m_identityLock);
        address = m_strAddress;
        userName = m_strUserName;
    }
    if (userName.empty()) {
        m_log.Error("LogonUser(%s, %s), error: 0x%08X", address.c_str(), userName.c_str(),
                    counters::CS_INVALID_ARGUMENT);
        return -1;
    }
    if (m_nConnectStatus == counters::CS_ACCESS_DENIED) {
        m_log.Error("ImpersonateLoggedOnUser(%s, %s), error: 0x%08X%s", address.c_str(),
                    userName.c_str(), m_nConnectStatus,
                    reasons::Tail(reasons::ForStatus(m_nConnectStatus, address)).c_str());
        return -2;
    }
    return 0;
}

int CPDH::Close()
{
    m_log.Debug("CPDH::Close()");
    if (m_hQuery != nullptr) {
        const counters::Status status = counters::CloseQuery(m_hQuery);
        m_pdhStatus = status;
        if (counters::IsPdhError(status)) {
            m_log.Error("PdhCloseQuery(m_hQuery), error: 0x%08X", status);
            return -1;
        }
        m_hQuery = nullptr;
    }
    if (m_hQueryProcessList != nullptr) {
        const counters::Status status = counters::CloseQuery(m_hQueryProcessList);
        m_pdhStatus = status;
        if (counters::IsPdhError(status)) {
            m_log.Error("PdhCloseQuery(m_hQueryProcessList), error: 0x%08X", status);
            return -2;
        }
        m_hQueryProcessList = nullptr;
    }
    ClearCounterHandles();
    return 0;
}

void CPDH::ReleaseRun()
{
    if (m_hQuery != nullptr)
        counters::CloseQuery(m_hQuery);
    if (m_hQueryProcessList != nullptr)
        counters::CloseQuery(m_hQueryProcessList);
    m_hQuery = nullptr;
    m_hQueryProcessList = nullptr;
    ClearCounterHandles();
    if (m_hMachine != nullptr)
        counters::DisconnectMachine(m_hMachine);
    m_hMachine = nullptr;
}

void CPDH::ClearCounterHandles()
{
    // The handles died with their queries.
    m_hUpTime = m_hProcesses = m_hThreads = nullptr;
    m_hMemUsed = m_hPagesPerSec = m_hPagefile = nullptr;
    m_hCpuTotal = nullptr;
    for (auto* handles : {&m_ahCpuLoad, &m_ahDiskFreeMB, &m_ahDiskFreePercent, &m_ahDiskRead,
                          &m_ahDiskWrite, &m_ahDiskReadTime, &m_ahDiskWriteTime, &m_ahNetLink,
                          &m_ahNetReceive, &m_ahNetSend, &m_ahProcesses, &m_ahProcessIds})
        handles->clear();
}

// --- process list control and names ------------------------------------------------

void CPDH::SetCounterIndex(std::uint32_t index)
{
    m_log.Debug("CPDH::SetCounterIndex(%d)", static_cast<int>(index));
    // Under the list lock, so a round finishing at this moment cannot mark
    // the old column's values as the new column's.
    std::lock_guard guard(m_listLock);
    if (m_nCounterIndex.exchange(index) != index)
        m_bProcessListAvailable = false;
}

std::uint32_t CPDH::GetCounterIndex() const
{
    return m_nCounterIndex.load();
}

void CPDH::EnableProcessList(bool enable)
{
    m_log.Debug("CPDH::EnableProcessList(%d)", enable ? 1 : 0);
    std::lock_guard guard(m_listLock);
    if (m_bProcessListEnabled.exchange(enable) != enable)
        m_bProcessListAvailable = false;
}

bool CPDH::IsProcessListEnabled() const
{
    return m_bProcessListEnabled.load();
}

std::shared_ptr<const CRoundSnapshot> CPDH::GetSnapshot() const
{
    std::lock_guard guard(m_snapshotLock);
    return m_pSnapshot;
}

void CPDH::RequestAverageReset()
{
    m_bResetAverage = true;
}

void CPDH::PublishSnapshot(CRoundSnapshot snapshot)
{
    auto published = std::make_shared<const CRoundSnapshot>(std::move(snapshot));
    std::lock_guard guard(m_snapshotLock);
    m_pSnapshot = std::move(published);
}

std::vector<std::string> CPDH::GetCPUNames() const
{
    std::vector<std::string> names = GetResourceInstances(RT_CPU);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 0) {
            names[i] = "All CPUs";
            continue;
        }
        const std::string& instance = names[i];
        const bool numeric = !instance.empty() && instance.size() < 10 &&
                             std::all_of(instance.begin(), instance.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
        const unsigned long number = numeric ? std::stoul(instance) + 1 : i;
        names[i] = "CPU #" + std::to_string(number);
    }
    return names;
}

std::vector<std::string> CPDH::GetDiskNames() const
{
    std::vector<std::string> names = GetResourceInstances(RT_DISK);
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = i == 0 ? "All Disk Drives" : "Drive " + names[i];
    return names;
}

std::vector<std::string> CPDH::GetNetNames() const
{
    std::vector<std::string> names = GetResourceInstances(RT_NET);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 0) {
            names[i] = "All Network Adapters";
            continue;
        }
        for (char& c : names[i]) {
            if (c == '_')
                c = '/';
        }
    }
    return names;
}

std::vector<std::string> CPDH::GetResourceInstances(ResourceType type) const
{
    std::lock_guard guard(m_listLock);
    switch (type) {
    case RT_CPU:
        return m_aCpuList;
    case RT_DISK:
        return m_aDiskList;
    case RT_NET:
        return m_aNetList;
    case RT_MEMORY:
        break;
    }
    return {};
}

int CPDH::GetProcessCount() const
{
    std::lock_guard guard(m_listLock);
    return static_cast<int>(m_aProcessList.size());
}

std::string CPDH::GetProcessName(int position) const
{
    std::lock_guard guard(m_listLock);
    if (position < 0 || static_cast<std::size_t>(position) >= m_aProcessList.size())
        return "N/A";
    return m_aProcessList[static_cast<std::size_t>(position)];
}

void CPDH::GetProcessList(std::vector<std::string>& names, std::vector<std::uint64_t>& values,
                          std::uint32_t& counterIndex) const
{
    std::lock_guard guard(m_listLock);
    names = m_aProcessList;
    values = m_aProcessValues.GetValues();
    counterIndex = m_nCounterIndexInUse.load();
}

void CPDH::GetProcessList(std::vector<std::string>& names, std::vector<std::uint64_t>& values,
                          std::vector<std::uint64_t>& ids, std::uint32_t& counterIndex) const
{
    std::lock_guard guard(m_listLock);
    names = m_aProcessList;
    values = m_aProcessValues.GetValues();
    ids = m_aProcessIds;
    counterIndex = m_nCounterIndexInUse.load();
}
