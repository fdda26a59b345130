#include "engine/pdh.h"

#include "engine/collectorsettings.h"
#include "engine/reasons.h"
#include "platform/messages.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::atomic<std::uint64_t> g_nNextHostId{1};
std::atomic<int> g_nConnectThreads{0};
std::atomic<int> g_nCollectorThreads{0};

// What one connection attempt shares with its connect thread. The thread owns
// a reference, never the collector: a collector that stops waiting marks the
// attempt abandoned and forgets it, and the thread then releases the
// connection it got by itself.
struct ConnectAttempt {
    std::mutex lock;
    std::condition_variable finishedSignal;
    bool finished = false;
    bool abandoned = false;
    counters::MachineHandle machine = nullptr;
    counters::Status status = counters::CS_SUCCESS;
};

void RunConnectThread(std::shared_ptr<ConnectAttempt> attempt, std::string address,
                      counters::ConnectOptions options, std::int32_t priority)
{
    ApplyThreadPriority(priority);
    counters::MachineHandle machine = nullptr;
    const counters::Status status = counters::ConnectMachine(address, options, &machine);
    bool handedOver = false;
    {
        std::lock_guard guard(attempt->lock);
        if (!attempt->abandoned) {
            attempt->machine = machine;
            attempt->status = status;
            handedOver = true;
        }
        attempt->finished = true;
        attempt->finishedSignal.notify_all();
    }
    if (!handedOver && machine != nullptr)
        counters::DisconnectMachine(machine);
    g_nConnectThreads.fetch_sub(1);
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
    hints.ai_family = AF_INET;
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

counters::Source SourceOf(int source)
{
    switch (source) {
    case SRC_LOCAL:
        return counters::Source::Local;
    case SRC_SNMP:
        return counters::Source::Snmp;
    default:
        return counters::Source::Automatic;
    }
}

} // namespace

// --- construction and configuration ----------------------------------------------

CPDH::CPDH() : m_log(this, CollectorLoggingLevel()), m_nHostId(g_nNextHostId.fetch_add(1))
{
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
        std::lock_guard guard(m_runLock);
        m_bStop = true;
        m_stopSignal.notify_all();
    }
    while (m_nActiveThreads.load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(1ms);
    ReleaseRun();
    UnregisterCollectorLog(&m_log);
}

CPDH& CPDH::operator=(const CPDH& other)
{
    m_log.Debug("CPDH::operator=()");
    if (this == &other)
        return *this;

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
           m_nCounterSource.load() == other.m_nCounterSource.load();
}

void CPDH::Setup(const std::string& hostName, const std::string& userName,
                 const std::string& password, bool loginActive, bool passwordScrambled)
{
    m_log.Debug("CPDH::Setup(%s, %s, %d, %d)", hostName.c_str(), userName.c_str(),
                loginActive ? 1 : 0, passwordScrambled ? 1 : 0);
    std::string plain =
        passwordScrambled ? UnscramblePassword(password, hostName, userName) : password;
    std::lock_guard guard(m_identityLock);
    m_strHostName = hostName;
    m_strUserName = userName;
    m_strPassword = std::move(plain);
    m_bLoginActive = loginActive;
}

void CPDH::SetCounterSource(int source)
{
    m_nCounterSource = source == SRC_LOCAL || source == SRC_SNMP ? source : SRC_AUTOMATIC;
}

int CPDH::GetCounterSource() const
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
    return g_nConnectThreads.load();
}

int CPDH::GetCollectorThreadCount()
{
    return g_nCollectorThreads.load(std::memory_order_acquire);
}

bool CPDH::WaitCollectorThreads(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (GetCollectorThreadCount() > 0 || GetConnectThreadCount() > 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// --- run control ---------------------------------------------------------------------

void CPDH::PrepareRun(CollectorMode mode)
{
    m_hQuery = nullptr;
    m_hQueryProcessList = nullptr;
    m_bFailed = false;
    m_pdhStatus = counters::CS_SUCCESS;
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;
    m_bStop = false;
    m_bResetAverage = true;
    m_nMode = mode;
    m_bRunning = true;
}

bool CPDH::LaunchThread()
{
    m_nActiveThreads.fetch_add(1);
    g_nCollectorThreads.fetch_add(1);
    try {
        std::thread([this] {
            RunThreadInit(); // may destroy the object
            g_nCollectorThreads.fetch_sub(1, std::memory_order_release);
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        g_nCollectorThreads.fetch_sub(1);
        m_nActiveThreads.fetch_sub(1);
        m_log.Error("CreateThread(), error: 0x%08X", static_cast<unsigned>(error.code().value()));
        return false;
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
            m_nResult = 0;
        }
    }
    if (!started) {
        SetStatusText("Failed...");
        PostHostStatus(HS_FAILED);
    }
}

bool CPDH::RequestStop(bool deleteWhenDone)
{
    // Under the run lock: the ending thread decides between deleting the
    // object and clearing m_bRunning under the same lock, so a request is
    // either seen by that decision or refused here.
    std::lock_guard guard(m_runLock);
    if (!m_bRunning)
        return false;
    m_bDeleteWhenDone = deleteWhenDone;
    m_bStop = true;
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;
    SetStatusText("Disconnecting...");
    m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(HS_DISCONNECTING));
    m_stopSignal.notify_all();
    return true;
}

bool CPDH::WaitStop(std::chrono::milliseconds wait)
{
    std::unique_lock guard(m_runLock);
    return m_stopSignal.wait_for(guard, wait, [this] { return m_bStop.load(); });
}

void CPDH::PostHostStatus(HostStatus status)
{
    if (status <= HS_PROCESSES_AVAILABLE && m_bStop)
        return;
    m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(status));
    SendStatusMessage(m_nHostId, status);
}

void CPDH::LeaveThread()
{
    // Last access of a collector thread to the object.
    m_nActiveThreads.fetch_sub(1, std::memory_order_release);
}

void CPDH::DeleteThis()
{
    m_log.Debug("CPDH::DeleteThis()");
    LeaveThread();
    delete this;
}

void CPDH::RunThreadInit()
{
    ApplyThreadPriority(CollectorThreadPriority());
    const int count = ++m_nThreadCount;
    SetStatusText("Initializing...");
    PostHostStatus(HS_INITIALIZING);
    m_log.Debug("CPDH::RunThreadInit(%d)", count);

    const int result = RunThread();
    m_nResult = result;
    bool failed = result != 0;
    m_bFailed = failed;

    if (--m_nThreadCount != 0) {
        LeaveThread();
        return;
    }
    if (!failed && Close() != 0) {
        failed = true;
        m_bFailed = true;
    }
    // A failed run's queries are closed too: a reconnect starts afresh.
    ReleaseRun();
    SetStatusText(failed ? "Failed..." : "Disconnected...");
    m_bDataAvailable = false;
    m_bProcessListAvailable = false;

    if (!m_bStop && failed && m_nReconnectDelay > 0) {
        if (ReconnectDelay() == 0) {
            LeaveThread();
            return;
        }
        failed = m_bFailed;
    }

    const HostStatus ending = failed ? HS_FAILED : HS_DISCONNECTED;
    {
        std::unique_lock guard(m_runLock);
        if (m_bDeleteWhenDone) {
            guard.unlock();
            DeleteThis();
            return;
        }
        // Once m_bRunning is clear the owner may destroy the object: the
        // entry is written before, and afterwards only the message goes out
        // (no virtual call, nothing the destructor changes).
        m_log.Debug("CPDH::PostHostStatus(%d)", static_cast<int>(ending));
        m_bRunning = false;
    }
    SendStatusMessage(m_nHostId, ending);
    LeaveThread();
}

int CPDH::RunThread()
{
    m_log.Debug("CPDH::RunThread()");
    if (SetupAddress() != 0)
        return -1;
    if (m_nMode == CM_RESOLVE)
        return 0;

    SetStatusText("Connecting...");
    PostHostStatus(HS_CONNECTING);
    ConnectToHost();
    if (m_bStop)
        return 0;

    if (SetupThreadImpersonation() != 0)
        return -2;
    if (SetupWindowsVariables() != 0)
        return -3;
    if (SetupResources() != 0)
        return -4;
    if (m_bStop || m_nMode == CM_VERIFY)
        return 0;

    counters::Status status = counters::OpenQuery(m_hMachine, &m_hQuery);
    m_pdhStatus = status;
    if (counters::IsPdhError(status)) {
        m_log.Error("PdhOpenQuery(m_hQuery), error: 0x%08X", status);
        return -5;
    }
    status = counters::OpenQuery(m_hMachine, &m_hQueryProcessList);
    m_pdhStatus = status;
    if (counters::IsPdhError(status)) {
        m_log.Error("PdhOpenQuery(m_hQueryProcessList), error: 0x%08X", status);
        return -6;
    }
    if (AddCounters() != 0)
        return -7;
    if (m_bStop)
        return 0;

    InitValues();
    SetStatusText("Querying...");
    m_tConnectTime = std::time(nullptr);
    PostHostStatus(HS_QUERYING);

    for (;;) {
        // Both are read once: they hold for the whole round. Taking the reset
        // request here (rather than clearing it after the reads) keeps a
        // "Reset..." pressed during the round for the next one.
        const bool resetting = m_bResetAverage.exchange(false);
        const bool processes = m_bProcessListEnabled.load();

        if (resetting)
            InitAvgValues();
        if (processes && AddProcessList() != 0)
            return -8;
        if (Query() != 0)
            return -9;
        if (processes && QueryProcessList() != 0)
            return -10;
        for (int i = 0; i < 4; ++i) {
            if (WaitStop(250ms))
                return 0;
        }
        if (Query() != 0)
            return -11;
        if (processes && QueryProcessList() != 0)
            return -12;

        if (resetting)
            m_nSampleCount = 1;
        else
            ++m_nSampleCount;
        if (GetCounterValues() != 0)
            return -13;
        if (processes && GetProcessListValues() != 0)
            return -14;

        if (!m_bStop)
            m_bDataAvailable = true;
        if (m_nSampleCount == 1)
            PostHostStatus(HS_DATA_AVAILABLE);

        const std::uint32_t interval = CollectorQueryInterval();
        m_nQueryInterval = static_cast<int>(interval > 3600 ? 3600 : interval);
        for (int i = 0; i < m_nQueryInterval * 10 - 9; ++i) {
            if (WaitStop(100ms))
                return 0;
        }
    }
}

int CPDH::SetupAddress()
{
    m_log.Debug("CPDH::SetupAddress()");
    std::string name = GetHostName();
    std::string address;

    in_addr parsed{};
    // The all-ones address is not taken as an address (it names no host).
    const bool isAddress =
        inet_pton(AF_INET, name.c_str(), &parsed) == 1 && parsed.s_addr != INADDR_NONE;
    if (!isAddress) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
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
        sockaddr_in first{};
        if (result->ai_addrlen >= sizeof first)
            std::memcpy(&first, result->ai_addr, sizeof first);
        freeaddrinfo(result);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &first.sin_addr, text, sizeof text) != nullptr)
            address = text;
    } else {
        address = name;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr = parsed;
        char host[NI_MAXHOST] = {};
        // Addresses without a reverse name (every 127.0.0.x but .1, for a
        // start) keep their numeric form as the name.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host,
                        nullptr, 0, NI_NAMEREQD) == 0 &&
            ResolvesForward(host))
            name = host;
    }

    {
        std::lock_guard guard(m_identityLock);
        m_strHostName = name;
        m_strAddress = address;
    }
    PostHostStatus(HS_INITIALIZED);
    return 0;
}

void CPDH::ConnectToHost()
{
    m_log.Debug("CPDH::ConnectToHost()");
    counters::ConnectOptions options;
    options.source = SourceOf(m_nCounterSource.load());
    options.loginActive = m_bLoginActive.load();
    std::string address;
    {
        std::lock_guard guard(m_identityLock);
        address = m_strAddress;
        if (options.loginActive)
            options.userName = m_strUserName;
    }
    m_hMachine = nullptr;
    m_nConnectStatus = counters::CS_SUCCESS;
    m_bNoLoginPassword = options.loginActive && !ObtainLoginPassword(options.password);
    if (m_bNoLoginPassword)
        return;
    // A login without a user name cannot be used (SetupThreadImpersonation
    // reports it): do not offer it to the host.
    if (options.loginActive && options.userName.empty()) {
        m_nConnectStatus = counters::CS_ACCESS_DENIED;
        return;
    }

    auto attempt = std::make_shared<ConnectAttempt>();
    g_nConnectThreads.fetch_add(1);
    try {
        std::thread(RunConnectThread, attempt, address, std::move(options),
                    CollectorThreadPriority())
            .detach();
    } catch (const std::system_error& error) {
        g_nConnectThreads.fetch_sub(1);
        m_nConnectStatus = counters::CS_CONNECT_FAILED;
        m_log.Error("CreateThread(), error: 0x%08X", static_cast<unsigned>(error.code().value()));
        return;
    }

    counters::Status status = counters::CS_SUCCESS;
    {
        std::unique_lock guard(attempt->lock);
        while (!attempt->finished) {
            if (m_bStop) {
                attempt->abandoned = true;
                return;
            }
            attempt->finishedSignal.wait_for(guard, 100ms);
        }
        m_hMachine = attempt->machine;
        status = attempt->status;
    }
    m_nConnectStatus = status;
    m_pdhStatus = status;
    if (counters::IsPdhError(status))
        m_log.Error("PdhConnectMachine(%s), error: 0x%08X%s", address.c_str(), status,
                    reasons::Tail(reasons::ForStatus(status, address)).c_str());
}

int CPDH::SetupThreadImpersonation()
{
    m_log.Debug("CPDH::SetupThreadImpersonation()");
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

int CPDH::ReconnectDelay()
{
    const int delay = m_nReconnectDelay;
    m_log.Debug("CPDH::ReconnectDelay(%d)", delay);
    PostHostStatus(HS_FAILED);
    for (int i = 0; i < delay * 10; ++i) {
        if (WaitStop(100ms))
            break;
    }

    {
        std::lock_guard guard(m_runLock);
        if (!m_bStop && m_nReconnectDelay != 0) {
            m_log.Debug("CPDH::StartThread(%d)", static_cast<int>(CM_MONITOR));
            PrepareRun(CM_MONITOR);
            if (LaunchThread())
                return 0;
            // No thread to be had: the host stays failed with its last result.
            m_bFailed = true;
            SetStatusText("Failed...");
            return 1;
        }
    }
    SetStatusText("Disconnected...");
    m_bFailed = false;
    return 1;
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
    for (auto* handles : {&m_ahCpuLoad, &m_ahDiskFreeMB, &m_ahDiskFreePercent, &m_ahDiskRead,
                          &m_ahDiskWrite, &m_ahDiskReadTime, &m_ahDiskWriteTime, &m_ahNetLink,
                          &m_ahNetReceive, &m_ahNetSend, &m_ahProcesses})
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

std::vector<std::string> CPDH::GetCPUNames() const
{
    std::vector<std::string> names = GetResourceInstances(RT_CPU);
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = i == 0 ? "All CPUs" : "CPU #" + std::to_string(i);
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
