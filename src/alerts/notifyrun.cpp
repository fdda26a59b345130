/*
 * Starts and tracks the notification runs of a firing. StartNotificationRuns gives each enabled
 * kind its own copy of the firing and posts it to that kind's pool, or to the webhook queue. Each
 * run is counted in g_nActiveRuns until its final step, and WaitNotificationRuns and
 * ActiveNotificationRuns read that count. The run bodies build the tray balloon and dialog texts,
 * play a WAV file, the PC-speaker sweep or speech, and log sound failures through the host's log
 * link.
 */
#include "alerts/notifyrun.h"

#include "alerts/notifyprogram.h"
#include "alerts/webhook.h"
#include "engine/collectorsettings.h"
#include "engine/scheduler.h"
#include "platform/prompt.h"
#include "platform/sound/sound.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace {

namespace sound = platform::sound;

// Runs started by StartNotificationRuns and not yet ended.
std::mutex g_runLock;
std::condition_variable g_runsDone;
int g_nActiveRuns = 0; // guarded by g_runLock

using platform::Printf;

void LogSoundError(const std::shared_ptr<CNotifyLog>& log, const sound::SoundResult& result)
{
    if (log)
        log->Error("%s, error: 0x%08X", result.strCall.c_str(), result.nError);
}

using RunFunction = void (*)(const CNotifyFiring&);

// These thin void wrappers give each kind a distinct address of RunFunction type. RunPool tells
// the kinds apart by comparing these pointers, and the int results of the Run* functions are
// dropped here.
void VisualThread(const CNotifyFiring& firing)
{
    RunVisual(firing);
}
void AudioThread(const CNotifyFiring& firing)
{
    RunAudio(firing);
}
void EmailThread(const CNotifyFiring& firing)
{
    RunEmail(firing);
}
void ProgramThread(const CNotifyFiring& firing)
{
    RunProgram(firing);
}

// The runs of one kind queue for a few threads of their own: a run that
// blocks (a dialog left open, speech, a silent mail server) holds one of them
// and delays later runs of its kind only, never the evaluation that fired it.
constexpr std::size_t kRunThreadsPerKind = 4;

// The pools are function-local statics, created together on the first call with thread-safe
// initialisation. Any function pointer other than the three tested ones lands in the email pool.
CWorkPool& RunPool(RunFunction run)
{
    static CWorkPool audio("audio runs", kRunThreadsPerKind);
    static CWorkPool visual("visual runs", kRunThreadsPerKind);
    static CWorkPool email("email runs", kRunThreadsPerKind);
    static CWorkPool program("program runs", kRunThreadsPerKind);
    if (run == ProgramThread)
        return program;
    if (run == AudioThread)
        return audio;
    if (run == VisualThread)
        return visual;
    return email;
}

void EndRun()
{
    // Notifying under the lock means a waiter in WaitNotificationRuns cannot test the count and
    // then miss the wake-up.
    std::lock_guard guard(g_runLock);
    if (--g_nActiveRuns == 0)
        g_runsDone.notify_all();
}

// Queues one run with its own copy of the firing.
bool StartRun(RunFunction run, const CNotifyFiring& firing, const char* name)
{
    auto copy = std::make_shared<CNotifyFiring>(firing);
    {
        std::lock_guard guard(g_runLock);
        // The run is counted before it is posted. If the count were raised afterwards, the posted
        // task could run EndRun first and let a waiter see zero while a run was still pending.
        ++g_nActiveRuns;
    }
    const bool queued = RunPool(run).Post([run, copy]() mutable {
        {
            // Moving out of the captured pointer empties the lambda's copy, so the firing is
            // released at the end of this block even if the pool keeps the lambda object alive
            // afterwards. This is why the lambda is mutable.
            const std::shared_ptr<CNotifyFiring> mine = std::move(copy);
            UseThreadPriority(mine->settings.nThreadPriority);
            run(*mine);
        }
        // Last action: everything the run owned is gone by now.
        EndRun();
    });
    // A refused post undoes the count at once. The log reports it as a thread start failing with
    // EAGAIN, using the kind's name.
    if (!queued) {
        EndRun();
        if (firing.pLog)
            firing.pLog->Error("std::thread(%s), error: 0x%08X", name,
                               static_cast<unsigned>(EAGAIN));
        return false;
    }
    return true;
}

// Queues the webhook delivery; it counts as a run until it has ended.
bool StartWebhook(const CNotifyFiring& firing)
{
    {
        std::lock_guard guard(g_runLock);
        ++g_nActiveRuns;
    }
    // The queue calls the given callback when the delivery ends, which balances the increment
    // above; a refused post undoes it here instead.
    if (!WebhookQueue().Post(firing, [] { EndRun(); })) {
        EndRun();
        return false;
    }
    return true;
}

} // namespace

// Kinds start in a fixed order: audio, visual, email, webhook, program. A refused start does not
// stop the later kinds. For example, audio and email switched on with the email pool refusing
// returns 1.
int StartNotificationRuns(const CNotifyKinds& kinds, const CNotifyFiring& firing)
{
    int started = 0;
    if (kinds.bAudio && StartRun(AudioThread, firing, "audio"))
        ++started;
    if (kinds.bVisual && StartRun(VisualThread, firing, "visual"))
        ++started;
    if (kinds.bEmail && StartRun(EmailThread, firing, "email"))
        ++started;
    if (kinds.bWebhook && StartWebhook(firing))
        ++started;
    if (kinds.bProgram && StartRun(ProgramThread, firing, "program"))
        ++started;
    return started;
}

int ActiveNotificationRuns()
{
    std::lock_guard guard(g_runLock);
    return g_nActiveRuns;
}

bool WaitNotificationRuns(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_runLock);
    // The predicate is tested before any wait, so with no active runs the call returns true at
    // once. It also guards against spurious wake-ups. The result is false only when runs are still
    // active at the timeout.
    return g_runsDone.wait_for(lock, timeout, [] { return g_nActiveRuns == 0; });
}

// Both branches cut the title and text to the tray's balloon limits after formatting, so long host
// names or rule texts are shortened rather than rejected.
CBalloonTexts BalloonTextsOf(const CNotificationEvent& event)
{
    CBalloonTexts texts;
    if (event.bRecovery) {
        texts.strTitle = Printf("Recovered at %s (%s)", event.strTriggerDate.c_str(),
                                event.strTriggerTime.c_str());
        texts.strText =
            Printf("Host: %s (%s).\nResource: %s (%s index %d).\nRule: %s.\nFiring for %s.",
                   event.strHostName.c_str(), event.strHostAddress.c_str(),
                   event.strResourceName.c_str(), event.strResourceType.c_str(),
                   event.nResourceIndex, event.rule.m_strText.c_str(), event.strDuration.c_str());
        texts.strTitle = platform::CutBalloonText(texts.strTitle, platform::kBalloonTitleMax);
        texts.strText = platform::CutBalloonText(texts.strText, platform::kBalloonTextMax);
        return texts;
    }
    texts.strTitle = Printf("Triggered event at %s (%s)", event.strTriggerDate.c_str(),
                            event.strTriggerTime.c_str());
    texts.strText =
        Printf("Host: %s (%s).\nResource: %s (%s index %d).\nRule: %s.", event.strHostName.c_str(),
               event.strHostAddress.c_str(), event.strResourceName.c_str(),
               event.strResourceType.c_str(), event.nResourceIndex, event.rule.m_strText.c_str());
    texts.strTitle = platform::CutBalloonText(texts.strTitle, platform::kBalloonTitleMax);
    texts.strText = platform::CutBalloonText(texts.strText, platform::kBalloonTextMax);
    return texts;
}

platform::TriggeredDialog TriggeredDialogOf(const CNotificationEvent& event)
{
    platform::TriggeredDialog dialog;
    dialog.title =
        Printf("%s triggered on %s", event.strResourceType.c_str(), event.strHostName.c_str());
    dialog.hostName = Printf("%s (%s)", event.strHostName.c_str(), event.strHostAddress.c_str());
    dialog.connected =
        Printf("%s (%s)", event.strConnectDate.c_str(), event.strConnectTime.c_str());
    dialog.triggered =
        Printf("%s (%s)", event.strTriggerDate.c_str(), event.strTriggerTime.c_str());
    dialog.resourceName = Printf("%s (%s index %d)", event.strResourceName.c_str(),
                                 event.strResourceType.c_str(), event.nResourceIndex);
    dialog.resourceType = event.strResourceType;
    dialog.values = Printf("Current: %s, Average: %s", event.strCurrentValue.c_str(),
                           event.strAverageValue.c_str());
    dialog.rule = event.rule.m_strText;
    dialog.ackHostName = event.strHostName;
    // The ack fields carry the raw identifiers (host, resource type code, index, rule id) rather
    // than display text.
    dialog.ackResourceType = event.rule.m_nResourceType;
    dialog.ackResourceIndex = event.nResourceIndex;
    dialog.ackRuleId = event.rule.m_strId;
    return dialog;
}

void RunVisual(const CNotifyFiring& firing)
{
    const CNotificationEvent& event = firing.event;
    if (firing.pLog)
        firing.pLog->Info("Visual notification executed for host '%s'", event.strHostName.c_str());
    platform::ITray& tray = platform::Tray();
    if (event.bRecovery) {
        // A recovery is news, not an alarm: the balloon only.
        if (firing.settings.bDisplayBalloon) {
            const CBalloonTexts texts = BalloonTextsOf(event);
            tray.ShowBalloon(texts.strText, texts.strTitle, platform::NIIF_INFO, kBalloonSeconds);
        }
        return;
    }
    if (firing.settings.bDisplayBalloon) {
        const CBalloonTexts texts = BalloonTextsOf(event);
        tray.ShowBalloon(texts.strText, texts.strTitle, platform::NIIF_WARNING, kBalloonSeconds);
    }
    if (firing.settings.bFlashTray) {
        tray.SetIconList(std::vector<int>(std::begin(kFlashFrames), std::end(kFlashFrames)));
        tray.Animate(kFlashStepMs, kFlashSeconds);
    }
    if (firing.settings.bDialogBox)
        tray.ShowTriggeredDialog(TriggeredDialogOf(event));
}

std::uint64_t PCSpeakerSweepCount(std::uint32_t durationSeconds, std::int64_t startMs)
{
    constexpr std::int64_t kSweepMs = 5 * sound::kSweepToneMs;
    // The C++ % keeps the sign of a negative start (before 1970), so -300 gives -300 and is moved
    // to 700.
    std::int64_t fraction = startMs % 1000;
    if (fraction < 0)
        fraction += 1000;
    // Sweep k starts at start + k * 125 ms and plays while that instant lies
    // before the start second plus the duration.
    const std::int64_t window = std::int64_t{durationSeconds} * 1000 - fraction;
    if (window <= 0)
        return 0;
    // This is a ceiling division. With duration 15 s, a start at 400 ms into its second and the
    // 125 ms sweep, the window is 14600 ms and the count is 117: the last sweep starts at 14500
    // ms. A duration of 0 gives 0.
    return static_cast<std::uint64_t>((window + kSweepMs - 1) / kSweepMs);
}

int RunAudio(const CNotifyFiring& firing)
{
    const CNotifySettings& settings = firing.settings;
    if (firing.pLog)
        firing.pLog->Info("Audio notification executed for host '%s'",
                          firing.event.strHostName.c_str());

    // An audio type outside the three known values plays nothing and returns 0.
    switch (settings.nAudioType) {
    case AT_WAVFILE: {
        sound::Pcm pcm;
        const sound::SoundResult read = sound::ReadWavFile(settings.strWavFile, pcm);
        if (!read.Ok()) {
            LogSoundError(firing.pLog, read);
            return -1;
        }
        // The run does not wait for the end: an output failure is logged when
        // the playback thread sees it, through the host's log link.
        sound::PlayPcmAsync(std::move(pcm), [log = firing.pLog](const sound::SoundResult& result) {
            if (!result.Ok())
                LogSoundError(log, result);
        });
        return 0;
    }
    case AT_PCSPEAKER: {
        const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const std::uint64_t sweeps = PCSpeakerSweepCount(settings.nPCSpeakerDuration, startMs);
        if (sweeps == 0)
            return 0;
        // The synthesized sweep is played the computed number of times. A playback failure returns
        // -2, as with speech, while read or synthesis failures return -1.
        const sound::SoundResult played = sound::PlayPcm(sound::SynthesizeSweep(), sweeps);
        if (!played.Ok()) {
            LogSoundError(firing.pLog, played);
            return -2;
        }
        return 0;
    }
    case AT_SPEECH: {
        std::string text =
            firing.event.bRecovery ? settings.strRecoveryTTSText : settings.strTTSText;
        ExpandTags(text, firing.event);
        sound::Pcm pcm;
        const sound::SoundResult spoken = sound::SynthesizeSpeech(text, pcm);
        if (!spoken.Ok()) {
            LogSoundError(firing.pLog, spoken);
            // Only these two speech results also prompt the user. Other synthesis failures are
            // logged only.
            if (spoken.nResult == sound::SR_SPEECH_INIT)
                platform::Prompt().Ask(std::string(kTextSpeechStartFailed), platform::MB_OK);
            else if (spoken.nResult == sound::SR_SPEECH_VOICE)
                platform::Prompt().Ask(std::string(kTextVoiceFailed), platform::MB_OK);
            return -1;
        }
        const sound::SoundResult played = sound::PlayPcm(pcm);
        if (!played.Ok()) {
            LogSoundError(firing.pLog, played);
            return -2;
        }
        return 0;
    }
    default:
        return 0;
    }
}
