/*
 * Runs the monitor without a window. It reads --for and one session path and hands the path to a
 * running instance if there is one; otherwise it drives the application core from this thread.
 * CMessageLoop stands in for the main window's message queue: worker threads Post or Send
 * messages, and Run handles them here, passing host status to the core and error text to standard
 * error. Once a second the loop reloads settings when asked, ticks the core and prints a table
 * built by FormatStatusTable. Signal handlers only set atomic flags that the loop reads. Shutdown
 * switches the queue to direct handling before the core stops, then closes it.
 */
#include "app/headless.h"

#include "alerts/host.h"
#include "app/ackcommand.h"
#include "app/appcore.h"
#include "app/filewatch.h"
#include "engine/activitylog.h"
#include "engine/collectorsettings.h"
#include "persist/appsettings.h"
#include "persist/session.h"
#include "platform/instance/instance.h"
#include "platform/messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>

#ifndef TALVANE_EXAMPLES_DIR
// This is the build-time fallback for the examples folder and the last place DefaultSessionPath
// offers.
#define TALVANE_EXAMPLES_DIR "examples"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds 0 until SIGINT or SIGTERM arrives, then the signal number. Any non-zero value ends the run
// loop.
std::atomic<int> g_nSignal{0};
// Set by SIGHUP and cleared by the exchange in ReloadIfAsked, so one signal causes one reload.
std::atomic<bool> g_bReload{false};

// The handlers only store into atomics; all the work happens later on the loop's thread.
extern "C" void OnSignal(int signal)
{
    g_nSignal.store(signal);
}

extern "C" void OnReloadSignal(int)
{
    g_bReload.store(true);
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction reload {};
    reload.sa_handler = OnReloadSignal;
    sigemptyset(&reload.sa_mask);
    sigaction(SIGHUP, &reload, nullptr);
}

// Default dispositions come back, so a later signal ends the process as usual.
void RestoreSignalHandlers()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

std::string NowText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // "YYYY-MM-DD HH:MM:SS" is 19 characters, which fits with its terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The main window's message queue, without a window: worker threads post
// and send, the run loop handles.
class CMessageLoop final : public platform::IMessageSink {
public:
    // The constructing thread is taken as the one that calls Run, so the loop must be built on
    // that thread.
    CMessageLoop() : m_mainThread(std::this_thread::get_id()) {}

    void Post(const platform::AppMessage& message) override
    {
        {
            std::unique_lock guard(m_lock);
            // In direct mode the message is handled at once on the posting thread, and outside the
            // lock so the handler may post in turn.
            if (m_direct) {
                guard.unlock();
                m_direct(message);
                return;
            }
            // A null done pointer marks a message whose sender does not wait.
            m_queue.push_back({message, nullptr});
        }
        m_wake.notify_all();
    }

    void Send(const platform::AppMessage& message) override
    {
        // A send from the loop's own thread is handled in place. Queuing it would have this thread
        // wait on a loop only it can run.
        if (std::this_thread::get_id() == m_mainThread) {
            m_handler(message);
            return;
        }
        // The flag lives on this sender's stack. The pointer to it is set under the lock and
        // removed from the queue before this function returns.
        std::atomic<bool> done{false};
        std::unique_lock guard(m_lock);
        if (m_direct) {
            guard.unlock();
            m_direct(message);
            return;
        }
        // Once closed, a send without a direct handler is dropped and returns at once.
        if (m_bClosed)
            return;
        m_queue.push_back({message, &done});
        m_wake.notify_all();
        // The wait also ends on Close. SetDirect ends it by setting the flag.
        m_handled.wait(guard, [&done, this] { return done.load() || m_bClosed; });
    }

    void SetHandler(std::function<void(const platform::AppMessage&)> handler)
    {
        m_handler = std::move(handler);
    }

    // From now on messages are handled by `direct` on the sender's thread
    // (the loop no longer runs); what is queued is dropped and waiting
    // senders are released.
    void SetDirect(std::function<void(const platform::AppMessage&)> direct)
    {
        std::lock_guard guard(m_lock);
        m_direct = std::move(direct);
        for (Item& item : m_queue)
            if (item.done != nullptr)
                item.done->store(true);
        m_queue.clear();
        m_handled.notify_all();
    }

    // Handles what is queued, waiting up to `limit` for the first message.
    void Run(std::chrono::milliseconds limit)
    {
        // The wait ends when the first message arrives or the limit passes; with 0ms it just
        // drains what is queued.
        std::unique_lock guard(m_lock);
        m_wake.wait_for(guard, limit, [this] { return !m_queue.empty(); });
        while (!m_queue.empty()) {
            // The item is taken off the queue before unlocking, so senders can queue more while
            // the handler runs.
            Item item = m_queue.front();
            m_queue.pop_front();
            guard.unlock();
            m_handler(item.message);
            guard.lock();
            // The done flag is set under the lock so the waiting sender sees it together with the
            // notify.
            if (item.done != nullptr) {
                item.done->store(true);
                m_handled.notify_all();
            }
        }
    }

    // Releases every sender still waiting; later sends return at once.
    void Close()
    {
        std::lock_guard guard(m_lock);
        m_bClosed = true;
        for (Item& item : m_queue)
            if (item.done != nullptr)
                item.done->store(true);
        m_queue.clear();
        m_handled.notify_all();
    }

private:
    struct Item {
        platform::AppMessage message;
        std::atomic<bool>* done;
    };
    const std::thread::id m_mainThread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_handled;
    std::deque<Item> m_queue;
    bool m_bClosed = false;
    std::function<void(const platform::AppMessage&)> m_handler;
    // m_handler is read without the lock, so SetHandler must come before the loop is handed to
    // senders.
    std::function<void(const platform::AppMessage&)> m_direct; // guarded by m_lock
};

// Prints every host-log entry at or above the logging level as it happens.
class CLogPrinter final : public IAppLogSink {
public:
    explicit CLogPrinter(std::FILE* out) : m_out(out) {}
    void AddEntry(const std::string& hostName, const std::string& hostAddress, LogLevel level,
                  const std::string& message) override
    {
        // Entries whose level value is above the configured collector level are skipped. The level
        // is read again for each entry, so a settings reload takes effect at once.
        if (level > CollectorLoggingLevel())
            return;
        // Each line reads "time level host: message"; the address stands in when the host has no
        // name.
        std::string line = NowText();
        line += ' ';
        line += CActivityLog::GetLevelText(level);
        line += ' ';
        line += hostName.empty() ? hostAddress : hostName;
        line += ": ";
        line += message;
        line += '\n';
        // The line is built outside the lock. Only the write is serialised, so lines from
        // different threads never interleave.
        std::lock_guard guard(m_lock);
        std::fputs(line.c_str(), m_out);
        std::fflush(m_out);
    }

private:
    std::FILE* m_out;
    std::mutex m_lock;
};

void PrintStatusTable(CSession& session, std::FILE* out)
{
    // The show-IP setting chooses between address and name in the first column.
    const bool showIp = AppSettings().Get().m_bShowIP != 0;
    const std::string table = FormatStatusTable(session.GetHosts(), showIp, NowText());
    std::fputs(table.c_str(), out);
    std::fflush(out);
}

// The settings as the settings dialog's OK applies them: loaded from the
// store, pushed to the engine, the writers and every host log's threshold.
void ReloadSettings(CAppCore& core, std::FILE* out)
{
    // The store is loaded before the core applies it, and the thresholds are set last from the
    // level just loaded.
    AppSettings().Load();
    core.ApplySettings();
    const LogLevel level = CollectorLoggingLevel();
    for (CHost* host : core.Session().GetHosts())
        host->m_log.SetThreshold(level);
    std::fprintf(out, "Settings reloaded.\n");
}

// Once a second: settings whose file changed take effect; SIGHUP reloads
// the settings and, when its file changed, the session (hosts whose file did
// not change keep running with their averages and triggers).
void ReloadIfAsked(CAppCore& core, CFileWatch& settings, CFileWatch& session, std::FILE* out,
                   std::FILE* err)
{
    const bool hangUp = g_bReload.exchange(false);
    // The settings watch is polled every second even during a hang-up, so its stamp stays current.
    const bool settingsChanged = settings.Changed();
    if (hangUp || settingsChanged)
        ReloadSettings(core, out);
    // The session file is looked at only on SIGHUP, and its stamp only advances then. An edit made
    // without the signal is therefore still seen as a change at the next SIGHUP.
    if (!hangUp || !session.Changed())
        return;
    const int opened = core.OpenSession(session.Path(), true);
    if (opened != 0)
        std::fprintf(err, "%s: %s\n", session.Path().c_str(),
                     opened < -1 ? "Failed to open file." : "not opened.");
    else
        std::fprintf(out, "Session reloaded: watching %d host(s) of %s.\n",
                     core.Session().GetHostCount(), session.Path().c_str());
}

bool ParseSeconds(const char* text, long* seconds)
{
    char* end = nullptr;
    // errno is cleared first so that an out-of-range value shows up as ERANGE. An empty string,
    // trailing text such as "10x", or a negative value is refused.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX)
        return false;
    *seconds = value;
    return true;
}

} // namespace

std::string FormatStatusTable(const std::vector<CHost*>& hosts, bool showIp,
                              const std::string& stamp)
{
    // Six counter columns follow the host column. kMinimum has one more entry, for the host.
    static constexpr CounterType kColumns[] = {CT_LOAD, CT_USED,    CT_PAGEFILE,
                                               CT_FREE, CT_RECEIVE, CT_SEND};
    // The narrowest each column gets, as the table always had.
    static constexpr std::size_t kMinimum[] = {24, 7, 11, 9, 16, 12, 0};
    constexpr std::size_t kCells = std::size(kMinimum);

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"Host", "Load", "Used", "Pagefile", "Free", "Receive", "Send"});
    for (const CHost* host : hosts) {
        const std::string address = host->GetAddress();
        // The address replaces the name only when show-IP is on and an address is known.
        std::vector<std::string> row = {showIp && !address.empty() ? address : host->GetHostName()};
        if (host->IsDataAvailable()) {
            // The shared snapshot keeps one consistent set of values for the whole row.
            const std::shared_ptr<const CRoundSnapshot> values = host->GetSnapshot();
            for (const CounterType type : kColumns)
                row.push_back(values->GetCurrentText(type, 0));
        } else {
            row.push_back(host->GetStatusText()); // runs on past the columns
        }
        rows.push_back(std::move(row));
    }

    // Every column is as wide as its widest cell: no value is ever cut. A
    // status text, the last cell of its row, does not widen a column.
    std::size_t widths[kCells];
    std::copy(std::begin(kMinimum), std::end(kMinimum), widths);
    for (const auto& row : rows) {
        // Each row's last cell is skipped, and so is column 6. A status row, such as "db" with its
        // status text, therefore widens only the host column.
        for (std::size_t c = 0; c + 1 < row.size() && c + 1 < kCells; ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    std::string table = "--- " + stamp + " ---\n";
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size())
                line.append(widths[c] - row[c].size() + 1, ' ');
        }
        table += line + '\n';
    }
    // The header row is always printed, and a note marks an empty session.
    if (hosts.empty())
        table += "(no hosts)\n";
    return table;
}

std::string DefaultSessionPath(const char* argv0)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // First choice: examples/localhost.tvf relative to the current directory.
    const fs::path here = fs::path("examples") / "localhost.tvf";
    if (fs::exists(here, error))
        return fs::absolute(here, error).string();
    // Beside the program in an installed tree, or in the source tree it was
    // built from.
    // The program's own file first: argv[0] is a bare name when it was
    // found on PATH.
    std::vector<fs::path> programs;
    // The error-code overloads keep a failed lookup from throwing. A missing /proc link just
    // leaves argv0 as the only candidate.
    if (const fs::path self = fs::read_symlink("/proc/self/exe", error); !error)
        programs.push_back(self);
    if (argv0 != nullptr)
        programs.push_back(fs::absolute(argv0, error));
    for (const fs::path& program : programs) {
        // For either program path the file is looked for two levels up, in share/talvane.
        const fs::path beside =
            program.parent_path() / ".." / "share" / "talvane" / "localhost.tvf";
        if (fs::exists(beside, error))
            return fs::weakly_canonical(beside, error).string();
    }
    // The last resort is returned without checking that it exists; the session open then reports
    // the failure.
    return (fs::path(TALVANE_EXAMPLES_DIR) / "localhost.tvf").string();
}

int RunHeadless(std::span<char* const> args, const char* argv0, std::FILE* out, std::FILE* err)
{
    std::string sessionPath;
    // -1 means no time limit. --for accepts 0 through INT_MAX seconds.
    long forSeconds = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--for") {
            if (i + 1 >= args.size() || !ParseSeconds(args[i + 1], &forSeconds)) {
                std::fprintf(err, "--for needs a number of seconds.\n");
                return 2;
            }
            ++i;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(err, "Unknown option '%s'.\n", args[i]);
            return 2;
        } else if (sessionPath.empty()) {
            sessionPath = args[i];
        } else {
            std::fprintf(err, "Only one session file can be given.\n");
            return 2;
        }
    }
    if (sessionPath.empty())
        sessionPath = DefaultSessionPath(argv0);
    else
        sessionPath = std::filesystem::absolute(sessionPath).string();

    platform::CInstanceChecker instance(platform::DefaultInstanceName());
    // When another instance is running, this one only hands over the path and exits: 0 if it was
    // delivered, 1 if not.
    if (instance.IsOtherInstanceRunning()) {
        const bool delivered = instance.ActivateOther(sessionPath);
        std::fprintf(out,
                     delivered ? "Talvane is already running; it opens %s.\n"
                               : "Talvane is already running; it did not answer.\n",
                     sessionPath.c_str());
        return delivered ? 0 : 1;
    }
    // Failing to publish is not fatal; monitoring goes on, but other instances cannot reach this
    // one.
    if (!instance.Publish())
        std::fprintf(err, "Another instance cannot hand files over to this one (%s).\n",
                     instance.SocketPath().c_str());

    CMessageLoop loop;
    CLogPrinter printer(out);
    CAppCore core;
    // Nothing shows past values here: the hosts keep none.
    core.KeepHistory(false);
    // Only host status and error text are handled; every other message id is ignored.
    loop.SetHandler([&core, err](const platform::AppMessage& message) {
        if (message.id == WM_HOSTSTATUS) {
            core.OnHostStatus(message);
        } else if (message.id == WM_SHOWERROR) {
            std::fprintf(err, "%s\n", message.text.c_str());
            std::fflush(err);
        }
    });
    // The handler is set before the loop becomes the message sink, and the log echo and signal
    // handlers come after it, before the core starts producing messages.
    platform::SetMessageSink(&loop);
    SetLogEcho(&printer);
    InstallSignalHandlers();

    core.Start(argv0 != nullptr ? std::filesystem::absolute(argv0).string() : std::string());
    const std::string rights = CAppCore::RightsNote();
    if (!rights.empty())
        std::fprintf(out, "%s\n", rights.c_str());
    if (!core.MetricsStatus().empty())
        std::fprintf(out, "%s\n", core.MetricsStatus().c_str());

    int exitCode = 0;
    // A session that fails to open skips the loop with exit code 1, but the shutdown below still
    // runs.
    const int opened = core.OpenSession(sessionPath, true);
    if (opened != 0) {
        std::fprintf(err, "%s: %s\n", sessionPath.c_str(),
                     opened < -1 ? "Failed to open file." : "not opened.");
        exitCode = 1;
    } else {
        // The warning itself went to standard error as the prompt's message;
        // the hosts that were read are watched all the same.
        if (core.Session().IsReadInPart()) {
            std::fprintf(err, "%s: read only in part; exit code 3.\n", sessionPath.c_str());
            exitCode = 3;
        }
        std::fprintf(out, "Watching %d host(s) of %s.\n", core.Session().GetHostCount(),
                     sessionPath.c_str());
        // The watches are created after the session is opened, so their first stamps are the
        // baseline for later changes.
        CFileWatch settingsWatch(SettingsFilePath());
        CFileWatch sessionWatch(sessionPath);
        const auto start = Clock::now();
        auto nextTick = start + 1s;
        // The signal flag and the time limit are checked on every pass.
        while (g_nSignal.load() == 0) {
            if (forSeconds >= 0 && Clock::now() >= start + std::chrono::seconds(forSeconds))
                break;
            const auto now = Clock::now();
            const auto wait =
                nextTick > now
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now)
                    : 0ms;
            // Run waits at most 100 ms, so instance requests and signals are noticed within about
            // that time even when no messages come. With 700 ms left to the tick, the loop still
            // returns after 100 ms.
            loop.Run(std::min<std::chrono::milliseconds>(wait, 100ms));
            instance.Poll(
                [&core, out](const std::string& path) {
                    // An empty handed-over path is ignored.
                    if (path.empty())
                        return;
                    std::fprintf(out, "Opening %s (handed over by another instance).\n",
                                 path.c_str());
                    if (core.OpenSession(path, true) < -1)
                        std::fprintf(out, "%s: Failed to open file.\n", path.c_str());
                },
                [&core](const platform::CInstanceCommand& command) {
                    return AnswerInstanceCommand(core.Session(), command);
                });
            if (Clock::now() >= nextTick) {
                // If the loop falls more than a second behind, the next tick is rescheduled rather
                // than fired in a burst. For example, a tick due at 5 s handled at 7.3 s moves the
                // next one to 8.3 s.
                nextTick += 1s;
                if (nextTick < Clock::now())
                    nextTick = Clock::now() + 1s;
                // Settings are reloaded before the tick, so the tick and the table printed after
                // it use them.
                ReloadIfAsked(core, settingsWatch, sessionWatch, out, err);
                core.Tick();
                PrintStatusTable(core.Session(), out);
            }
        }
        if (g_nSignal.load() != 0)
            std::fprintf(out, "Stopping (signal %d).\n", g_nSignal.load());
    }

    // During the shutdown this thread cannot run the loop: the writers'
    // last words are printed by their own threads, status messages dropped.
    loop.Run(0ms);
    // The queue has just been drained. From here on, worker sends during core.Shutdown() are
    // handled on their own threads instead of waiting on a loop this thread no longer runs.
    loop.SetDirect([err](const platform::AppMessage& message) {
        if (message.id == WM_SHOWERROR) {
            std::fprintf(err, "%s\n", message.text.c_str());
            std::fflush(err);
        }
    });
    core.Shutdown();
    // The log echo and message sink are cleared before the printer and loop go out of scope at
    // return.
    SetLogEcho(nullptr);
    platform::SetMessageSink(nullptr);
    // Close releases any sender still waiting, and later sends return at once.
    loop.Close();
    RestoreSignalHandlers();
    std::fflush(out);
    return exitCode;
}
