#pragma once

// The three notification runs of a firing (visual, audio, e-mail), each on a
// thread of its own, and how they are started once the gate let a firing
// through.

#include "alerts/notification.h"
#include "alerts/notify.h"
#include "mail/smtpconnection.h"
#include "platform/tray.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One firing as its runs see it. Every run works on a copy of its own, so a
// later firing of the same host cannot change what an earlier firing's runs
// show, speak or send.
struct CNotifyFiring {
    CNotificationEvent event;         // from RecordEvent
    std::string strRecipients;        // the host's e-mail recipients at the firing
    CNotifySettings settings;         // the settings at the firing
    std::shared_ptr<CNotifyLog> pLog; // the host's log; may be null
};

// Message texts of the runs (string-table numbers in comments).
inline constexpr std::string_view kTextSpeechStartFailed = "Failed to initialize COM.";
inline constexpr std::string_view kTextVoiceFailed =
    "Failed to create CLSID for COM object CLSID_SpVoice.";

// Frames of the flashing icon, in order.
inline constexpr int kFlashFrames[] = {155, 156, 157, 158, 159, 160, 159, 158, 157, 156};
inline constexpr int kFlashStepMs = 100;
inline constexpr int kFlashSeconds = 30;
inline constexpr int kBalloonSeconds = 10;

// Which runs a firing starts: the host's switches at the firing.
struct CNotifyKinds {
    bool bAudio = false;
    bool bVisual = false;
    bool bEmail = false;
    bool bWebhook = false; // alerts/webhook.h
    bool bProgram = false; // alerts/notifyprogram.h
};

// Queues one run for each kind switched on, in the order audio, visual,
// e-mail, webhook, program (webhooks queue for WebhookQueue(), not a pool), each at the firing's
// ThreadPriority with its own copy of the firing, and returns without waiting for them. Each kind
// has a bounded pool of its own (a few threads, joined at the end of the program, with a queue):
// runs that block delay later runs of their kind, never the caller. The
// firing has been counted by the gate already. Returns how many runs were
// queued; a run the pool refuses is reported as an Error entry and left out.
int StartNotificationRuns(const CNotifyKinds& kinds, const CNotifyFiring& firing);

// The runs on the calling thread (the threads above call them).
// Each writes its Info entry first.

// Balloon, flashing icon and the "Resource Triggered" dialog through
// platform::Tray(), as the Visual settings ask; returns when the dialog is
// closed.
void RunVisual(const CNotifyFiring& firing);

// WAV file (queued; the run does not wait for its end), PC-speaker sweeps or
// spoken text (both played before the run returns), as AudioType asks.
// Problems become Error entries, never a blocked run: 0; -1 the sound could
// not be made (file, speech engine); -2 it could not be played.
int RunAudio(const CNotifyFiring& firing);

// Expands the subject and body templates, composes the mail and delivers it
// to the configured server; each failing step shows its text (57365, 57366,
// 57367) through platform::Prompt() and writes an Error entry. 0 when
// delivered, else -1 connect, -2 send, -3 disconnect (the first failure).
int RunEmail(const CNotifyFiring& firing);

// The balloon of a firing as the visual run shows it, cut to the lengths the
// notification area allows.
struct CBalloonTexts {
    std::string strTitle; // "Triggered event at %s (%s)"
    std::string strText;  // "Host: %s (%s).\nResource: %s (%s index %d).\nRule: %s."
};
CBalloonTexts BalloonTextsOf(const CNotificationEvent& event);
// The texts of the "Resource Triggered" dialog of a firing.
platform::TriggeredDialog TriggeredDialogOf(const CNotificationEvent& event);

// Number of 125 ms sweeps the PC speaker plays for durationSeconds when it
// starts at startMs (milliseconds since 1970): sweeps follow each other while
// fewer whole seconds than the duration have passed since the start second,
// so 0 seconds play none and the last sweep may end up to 125 ms late.
std::uint64_t PCSpeakerSweepCount(std::uint32_t durationSeconds, std::int64_t startMs);

// Runs started by StartNotificationRuns that have not ended yet.
int ActiveNotificationRuns();
// Waits until no run started by StartNotificationRuns is active, at most
// timeout. True when none is.
bool WaitNotificationRuns(std::chrono::milliseconds timeout);
