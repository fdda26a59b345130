/*
 * Turns text into mono 16-bit PCM with the eSpeak NG engine in synchronous mode. SynthesizeSpeech
 * holds one process-wide mutex for the whole call. Under it, the call initialises the engine once,
 * selects the English voice and synthesizes. The engine hands each stretch of audio to
 * CollectSamples, which appends it to the vector passed as user data. Every failure reports the
 * call that failed and its engine status.
 */
#include "platform/sound/sound.h"

#include <espeak-ng/espeak_ng.h>

#include <mutex>

namespace platform::sound {

namespace {

// The engine keeps its state in globals: one user at a time.
std::mutex g_speechLock;
// Set only after every initialisation step succeeds, so a failed initialisation is attempted again
// on the next call.
bool g_bInitialised = false; // guarded by g_speechLock
// Read from the engine once at initialisation and stamped on every result.
int g_nSampleRate = 0;       // guarded by g_speechLock

// Engine callback: user_data is the address of the caller's sample vector given to
// espeak_ng_Synthesize. Calls without samples or without user data add nothing. Returning 0 lets
// synthesis continue.
int CollectSamples(short* samples, int count, espeak_EVENT* events)
{
    if (samples != nullptr && count > 0 && events != nullptr && events->user_data != nullptr) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), samples, samples + count);
    }
    return 0; // go on
}

SoundResult Failure(int code, const char* call, espeak_ng_STATUS status)
{
    return {code, call, static_cast<std::uint32_t>(status)};
}

} // namespace

SoundResult SynthesizeSpeech(const std::string& text, Pcm& pcm)
{
    std::lock_guard guard(g_speechLock);
    if (!g_bInitialised) {
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        espeak_ng_STATUS status = espeak_ng_Initialize(&context);
        espeak_ng_ClearErrorContext(&context);
        if (status != ENS_OK)
            return Failure(SR_SPEECH_INIT, "espeak_ng_Initialize()", status);
        status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
        if (status != ENS_OK)
            return Failure(SR_SPEECH_INIT, "espeak_ng_InitializeOutput()", status);
        espeak_SetSynthCallback(CollectSamples);
        g_nSampleRate = espeak_ng_GetSampleRate();
        g_bInitialised = true;
    }
    // Chosen per call: a failed choice is retried next time.
    const espeak_ng_STATUS voice = espeak_ng_SetVoiceByName("en");
    if (voice != ENS_OK)
        return Failure(SR_SPEECH_VOICE, "espeak_ng_SetVoiceByName(en)", voice);

    std::vector<std::int16_t> samples;
    // The length counts the terminating NUL. Position 0 with POS_CHARACTER starts at the first
    // character, and &samples becomes each event's user_data for CollectSamples.
    const espeak_ng_STATUS status = espeak_ng_Synthesize(
        text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_AUTO, nullptr, &samples);
    if (status != ENS_OK)
        return Failure(SR_SPEECH, "espeak_ng_Synthesize()", status);

    pcm.nSampleRate = g_nSampleRate;
    pcm.nChannels = 1;
    pcm.aSamples = std::move(samples);
    return {};
}

} // namespace platform::sound
