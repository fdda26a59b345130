/*
 * Plays 16-bit PCM on the default audio output from one Qt thread owned by a function-local static
 * player. Callers wrap samples in a shared Job and submit it to a mutex-guarded queue. The thread
 * turns new jobs into Playing records, opens a QAudioSink for each, and on every tick fills the
 * sink's free space and checks for the end, a stall or abandonment. Finish stops the sink, runs
 * the job's callback on the playback thread and lowers the busy count that WaitIdle watches.
 * PlayPcm blocks on a Completion with a bounded wait and marks the job abandoned when the wait
 * runs out; PlayPcmAsync returns at once.
 */
#include "platform/sound/sound.h"

#include <QAbstractEventDispatcher>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

namespace platform::sound {

namespace {

using Clock = std::chrono::steady_clock;

// How long the output may take no data at all before a sound is given up.
constexpr auto kStallLimit = std::chrono::seconds(3);
// Grace after the last byte was handed over, beyond the time still to play.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Longest wait the module computes, so that clock arithmetic cannot
// overflow (ten years).
constexpr std::int64_t kLongestWaitUs = std::int64_t{10} * 366 * 86400 * 1000000;
// Playback thread tick while something plays (the output buffers far more).
constexpr auto kFeedInterval = std::chrono::milliseconds(10);

// Shared by the submitting caller and the playback thread: pcm, nRepeat and done are set before
// Submit and only read afterwards, and bAbandoned is the only field written after submission.
struct Job {
    Pcm pcm;
    // Zero plays nothing and ends with success; PlayPcmAsync leaves it at 1.
    std::uint64_t nRepeat = 1;
    std::function<void(const SoundResult&)> done;
    // The blocking caller stopped waiting: drop the sound.
    std::atomic<bool> bAbandoned{false};
};

// A job on the output. Lives on the playback thread only.
struct Playing {
    std::shared_ptr<Job> job;
    std::unique_ptr<QAudioSink> sink;
    QIODevice* io = nullptr;
    // Frames times channels times two bytes; 48000 mono samples give 96000.
    std::uint64_t nBytesPerPass = 0;
    // nBytesPerPass times nRepeat, with the repeat count capped so the product fits in 64 bits.
    std::uint64_t nBytesTotal = 0;
    std::uint64_t nBytesWritten = 0;
    // Playing time of all passes, held at INT64 max by SaturatingMul instead of overflowing.
    std::int64_t nTotalUs = 0;
    // Last processedUSecs() reading. It starts at -1, so a first reading of 0 counts as progress.
    qint64 nLastProcessed = -1;
    // Last time data was written or the sink reported more played time; the stall limit is
    // measured from it.
    Clock::time_point tLastProgress;
    bool bAllWritten = false;
    // Set once, when the last byte is written: the time still to play plus kDrainGrace.
    Clock::time_point tDrainDeadline;
};

// Clips the product to [0, INT64 max]. A non-positive a or a zero b gives 0; a = 2^62 with b = 2
// gives INT64 max, because max/a is 1 and 2 is larger.
std::int64_t SaturatingMul(std::int64_t a, std::uint64_t b)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (a <= 0 || b == 0)
        return 0;
    if (b > static_cast<std::uint64_t>(kMax / a))
        return kMax;
    return a * static_cast<std::int64_t>(b);
}

// Owns the playback thread. Jobs arrive in a queue under m_lock; everything
// Qt is touched on the playback thread only.
class CPlayer {
public:
    CPlayer()
    {
        // Run executes on the new thread, which this object starts, waits for and deletes.
        m_pThread = QThread::create([this] { Run(); });
        m_pThread->start();
        // The thread touches the sound system's process-wide objects before
        // it reports ready, so they are built before this object and thus
        // outlive it at exit.
        std::unique_lock lock(m_lock);
        // The predicate form also covers a thread that reports ready before this wait begins.
        m_wake.wait(lock, [this] { return m_bReady; });
    }

    ~CPlayer()
    {
        {
            std::lock_guard guard(m_lock);
            // Set under the lock so Run's wait predicate cannot miss it. Before wait() returns,
            // Run cuts off what plays and fails the queued jobs.
            m_bStop = true;
        }
        m_wake.notify_all();
        m_pThread->wait();
        // Deleted only after wait(), when Run has returned.
        delete m_pThread;
    }

    CPlayer(const CPlayer&) = delete;
    CPlayer& operator=(const CPlayer&) = delete;

    void Submit(std::shared_ptr<Job> job)
    {
        {
            std::lock_guard guard(m_lock);
            m_queue.push_back(std::move(job));
            // Counted at submission, so WaitIdle treats a queued job as busy before the thread
            // picks it up; each Finish removes one count.
            ++m_nBusy;
        }
        m_wake.notify_all();
    }

    bool WaitIdle(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_lock);
        // True when the busy count reached zero within the timeout, false while jobs are still
        // queued or playing.
        return m_idle.wait_for(lock, timeout, [this] { return m_nBusy == 0; });
    }

private:
    void Run()
    {
        // The returned list is discarded; the call is made for its side effect of building the
        // sound system's objects on this thread.
        QMediaDevices::audioOutputs();
        {
            std::lock_guard guard(m_lock);
            m_bReady = true;
        }
        m_wake.notify_all();

        std::vector<Playing> playing;
        for (;;) {
            std::deque<std::shared_ptr<Job>> incoming;
            {
                std::unique_lock lock(m_lock);
                const auto ready = [this] { return m_bStop || !m_queue.empty(); };
                // With nothing playing, the thread sleeps until a job or the stop flag arrives;
                // otherwise it wakes at least every kFeedInterval to feed the sinks.
                if (playing.empty())
                    m_wake.wait(lock, ready);
                else
                    m_wake.wait_for(lock, kFeedInterval, ready);
                // Stop wins over pending jobs: they stay in m_queue and are failed after the loop.
                if (m_bStop)
                    break;
                // Jobs are taken under the lock and started without it, so Submit never waits on
                // Qt calls.
                incoming.swap(m_queue);
            }

            for (auto& job : incoming) {
                Playing p;
                p.job = std::move(job);
                SoundResult result;
                // A job that cannot start, including one with nothing to play, is finished at once
                // with Start's result.
                if (Start(p, result))
                    playing.push_back(std::move(p));
                else
                    Finish(p, result);
            }

            // Objects of this thread get their timer and queued events when
            // the process has an application object to deliver them.
            if (QCoreApplication::instance() != nullptr)
                if (QAbstractEventDispatcher* dispatcher =
                        QThread::currentThread()->eventDispatcher())
                    dispatcher->processEvents(QEventLoop::AllEvents);

            // One timestamp for the whole pass, so every job is judged against the same now.
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < playing.size();) {
                SoundResult result;
                if (Feed(playing[i], now, result)) {
                    Finish(playing[i], result);
                    // Erasing at i without advancing i keeps the next element from being skipped.
                    playing.erase(playing.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }

        // Shutting down: whatever still plays is cut off.
        for (Playing& p : playing)
            Finish(p, {SR_TIMEOUT, "PlayPcm(shutdown)", static_cast<std::uint32_t>(ECANCELED)});
        // Jobs queued but not yet started are failed too, so their callbacks still run and the
        // busy count returns to zero.
        std::deque<std::shared_ptr<Job>> left;
        {
            std::lock_guard guard(m_lock);
            left.swap(m_queue);
        }
        for (auto& job : left) {
            Playing p;
            p.job = std::move(job);
            Finish(p, {SR_TIMEOUT, "PlayPcm(shutdown)", static_cast<std::uint32_t>(ECANCELED)});
        }
    }

    static bool Start(Playing& p, SoundResult& result)
    {
        const Pcm& pcm = p.job->pcm;
        // Both must be positive before any byte count or sink format is derived from them.
        if (pcm.nSampleRate <= 0 || pcm.nChannels <= 0) {
            result = {SR_OPEN, "PlayPcm(no sample rate)", static_cast<std::uint32_t>(EINVAL)};
            return false;
        }
        // With 2 channels and 1000 frames this gives 4000 bytes.
        p.nBytesPerPass = pcm.Frames() * static_cast<std::uint64_t>(pcm.nChannels) * 2;
        // Empty samples or zero repeats end at once with a default, successful result, and no sink
        // is opened.
        if (p.nBytesPerPass == 0 || p.job->nRepeat == 0) {
            result = {}; // nothing to play
            return false;
        }

        // The default output is read for each job, so a change of device applies from the next
        // sound.
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            result = {SR_NO_DEVICE, "QAudioSink::start(no audio output device)",
                      static_cast<std::uint32_t>(QAudio::OpenError)};
            return false;
        }
        QAudioFormat format;
        format.setSampleRate(pcm.nSampleRate);
        format.setChannelCount(pcm.nChannels);
        format.setSampleFormat(QAudioFormat::Int16);
        p.sink = std::make_unique<QAudioSink>(device, format);
        // In push mode start() returns the device to write into, or null when the stream was
        // refused; the sink's error() then supplies the code.
        p.io = p.sink->start();
        if (p.io == nullptr) {
            result = {SR_OPEN,
                      "QAudioSink::start(" + device.description().toStdString() + ", " +
                          std::to_string(pcm.nSampleRate) + " Hz, " +
                          std::to_string(pcm.nChannels) + " ch)",
                      static_cast<std::uint32_t>(p.sink->error())};
            return false;
        }

        // Caps the repeat count at what fits in 64 bits; 96000 bytes per pass leaves room for
        // about 1.9e14 passes.
        const std::uint64_t maxRepeat = std::numeric_limits<std::uint64_t>::max() / p.nBytesPerPass;
        p.nBytesTotal = p.nBytesPerPass * std::min(p.job->nRepeat, maxRepeat);
        // The time uses the uncapped repeat count but saturates instead of overflowing.
        p.nTotalUs = SaturatingMul(pcm.DurationUs(), p.job->nRepeat);
        p.tLastProgress = Clock::now();
        return true;
    }

    // Hands the output what it takes. True when the job is over (result set).
    static bool Feed(Playing& p, Clock::time_point now, SoundResult& result)
    {
        // Checked first, so after the caller stops waiting the sink is released on the next tick
        // without any further writes.
        if (p.job->bAbandoned.load()) {
            result = {SR_TIMEOUT, "PlayPcm()", static_cast<std::uint32_t>(ETIMEDOUT)};
            return true;
        }
        const QAudio::Error error = p.sink->error();
        // Only these errors end the job; an underrun is not among them, so a briefly starved sink
        // keeps playing.
        if (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError) {
            result = {SR_OPEN, "QAudioSink::write()", static_cast<std::uint32_t>(error)};
            return true;
        }

        const auto* bytes = reinterpret_cast<const char*>(p.job->pcm.aSamples.data());
        const std::uint64_t frameBytes = static_cast<std::uint64_t>(p.job->pcm.nChannels) * 2;
        // Writes are bounded by bytesFree, so a write never has to block this thread.
        qint64 free = p.sink->bytesFree();
        while (free > 0 && p.nBytesWritten < p.nBytesTotal) {
            // Offset within the current pass: writing wraps to the start of the samples for each
            // repeat. With 4000 bytes per pass, 10000 bytes written is offset 2000 of the third
            // pass.
            const std::uint64_t offset = p.nBytesWritten % p.nBytesPerPass;
            std::uint64_t n = std::min({static_cast<std::uint64_t>(free), p.nBytesPerPass - offset,
                                        p.nBytesTotal - p.nBytesWritten});
            // Rounds down to whole frames so a frame is never split across writes; a chunk shorter
            // than one frame is written as it is.
            if (n >= frameBytes)
                n -= n % frameBytes;
            const qint64 written = p.io->write(bytes + offset, static_cast<qint64>(n));
            // A refused write ends this tick's feeding; the stall check below decides whether the
            // job ends.
            if (written <= 0)
                break;
            p.nBytesWritten += static_cast<std::uint64_t>(written);
            free -= written;
            p.tLastProgress = now;
        }

        // Played time also counts as progress, so a full buffer with nothing to write is not taken
        // as a stall.
        const qint64 processed = p.sink->processedUSecs();
        if (processed > p.nLastProcessed) {
            p.nLastProcessed = processed;
            p.tLastProgress = now;
        }
        if (p.nBytesWritten >= p.nBytesTotal) {
            if (!p.bAllWritten) {
                p.bAllWritten = true;
                // Computed once, when everything is written: with 2 s in total and 0.5 s played,
                // the deadline is 1.5 s plus kDrainGrace ahead.
                const std::int64_t left =
                    std::clamp<std::int64_t>(p.nTotalUs - processed, 0, kLongestWaitUs);
                p.tDrainDeadline = now + std::chrono::microseconds(left) + kDrainGrace;
            }
            // Ends successfully when the sink reports all time played or the deadline passes,
            // whichever comes first, so a sink that under-reports its played time still finishes.
            if (processed >= p.nTotalUs || now >= p.tDrainDeadline) {
                result = {};
                return true;
            }
        } else if (now - p.tLastProgress > kStallLimit) {
            result = {SR_TIMEOUT, "QAudioSink::write()", static_cast<std::uint32_t>(ETIMEDOUT)};
            return true;
        }
        return false;
    }

    void Finish(Playing& p, const SoundResult& result)
    {
        // The sink is null for jobs that never started or were still queued at shutdown.
        if (p.sink) {
            p.sink->stop();
            p.sink.reset();
        }
        // The callback runs before the busy count drops, so when WaitIdle returns true every
        // finished job's callback has run.
        if (p.job->done)
            p.job->done(result);
        {
            std::lock_guard guard(m_lock);
            --m_nBusy;
        }
        // Notified outside the lock; WaitIdle rechecks m_nBusy under it.
        m_idle.notify_all();
    }

    // Guards m_queue, m_nBusy, m_bStop and m_bReady. m_wake serves the thread's waits and the
    // constructor's, and m_idle serves WaitIdle.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::size_t m_nBusy = 0; // queued or playing
    bool m_bStop = false;
    bool m_bReady = false;
    QThread* m_pThread = nullptr;
};

CPlayer& Player()
{
    // Built on the first play or WaitIdle, so the thread starts lazily; as a function-local static
    // its construction is thread-safe.
    static CPlayer player;
    return player;
}

// What a blocking caller waits on.
struct Completion {
    std::mutex lock;
    std::condition_variable signal;
    // Set together with the result, under the lock, by the job's callback; PlayPcm's predicate
    // wait tests it.
    bool bDone = false;
    SoundResult result;
};

} // namespace

SoundResult PlayPcm(const Pcm& pcm, std::uint64_t repeat)
{
    // The caller and the callback share ownership, so a callback that fires after PlayPcm has
    // timed out still writes into live memory.
    auto completion = std::make_shared<Completion>();
    auto job = std::make_shared<Job>();
    // The samples are copied into the job, so the caller's Pcm may change once PlayPcm returns.
    job->pcm = pcm;
    job->nRepeat = repeat;
    job->done = [completion](const SoundResult& result) {
        std::lock_guard guard(completion->lock);
        completion->result = result;
        completion->bDone = true;
        completion->signal.notify_all();
    };
    // Sound length times repeats, capped at kLongestWaitUs so that adding kPlayMargin cannot
    // overflow; 0.5 s played 4 times waits at most 12 s.
    const std::int64_t lengthUs = std::min(SaturatingMul(pcm.DurationUs(), repeat), kLongestWaitUs);
    const auto limit = std::chrono::microseconds(lengthUs) + kPlayMargin;

    Player().Submit(job);
    std::unique_lock lock(completion->lock);
    if (!completion->signal.wait_for(lock, limit, [&] { return completion->bDone; })) {
        // The playback thread drops the job on its next tick; its callback still runs later and
        // finds no one waiting.
        job->bAbandoned = true;
        return {SR_TIMEOUT, "PlayPcm()", static_cast<std::uint32_t>(ETIMEDOUT)};
    }
    return completion->result;
}

void PlayPcmAsync(Pcm pcm, std::function<void(const SoundResult&)> done)
{
    auto job = std::make_shared<Job>();
    job->pcm = std::move(pcm);
    // nRepeat stays 1, and no caller deadline or abandonment applies: only the thread's stall and
    // drain checks end this sound.
    job->done = std::move(done);
    Player().Submit(std::move(job));
}

bool WaitIdle(std::chrono::milliseconds timeout)
{
    return Player().WaitIdle(timeout);
}

} // namespace platform::sound
