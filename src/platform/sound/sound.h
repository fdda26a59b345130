#pragma once

// Sounds of the audio notification: WAV files, the PC-speaker tone sweep and
// spoken text, all turned into 16-bit PCM here and played through the
// system's default audio output.
//
// Playback runs on one private thread of this module, so callers need no
// event loop of their own. Every wait is bounded: a missing output device,
// a device that stops taking data or a sound system that hangs gives a
// failure result instead of a blocked caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sound {

// Interleaved signed 16-bit samples.
struct Pcm {
    int nSampleRate = 0;
    int nChannels = 1;
    std::vector<std::int16_t> aSamples{};

    std::size_t Frames() const
    {
        return nChannels > 0 ? aSamples.size() / static_cast<std::size_t>(nChannels) : 0;
    }
    // Playing time of the samples, in microseconds (0 without a rate).
    std::int64_t DurationUs() const;
};

// Result codes.
enum SoundStatus : int {
    SR_OK = 0,
    SR_NO_DEVICE = -1,    // no audio output device
    SR_OPEN = -2,         // the output refused the stream
    SR_FILE = -3,         // the file cannot be read
    SR_FORMAT = -4,       // not a WAV file this module can play
    SR_TIMEOUT = -5,      // the output stopped taking data, or the wait ran out
    SR_SPEECH_INIT = -6,  // the speech engine cannot be initialised
    SR_SPEECH_VOICE = -7, // the speech voice cannot be selected
    SR_SPEECH = -8,       // synthesis failed
};

// Outcome of an operation. On failure, strCall names the failing call with
// its arguments and nError carries that call's code, so a caller can log
// "<call>, error: 0x%08X".
struct SoundResult {
    int nResult = SR_OK;
    std::string strCall;
    std::uint32_t nError = 0;

    bool Ok() const { return nResult == SR_OK; }
};

// --- tone sweep ---------------------------------------------------------------

inline constexpr int kSweepSampleRate = 48000;
inline constexpr int kSweepToneMs = 25;
inline constexpr int kSweepFrequencies[] = {500, 600, 700, 800, 900};

// One sweep: each frequency of kSweepFrequencies for kSweepToneMs, mono at
// kSweepSampleRate, without clicks between the tones.
Pcm SynthesizeSweep();

// --- WAV files ----------------------------------------------------------------

// Largest WAV file read.
inline constexpr std::uintmax_t kMaxWavFileSize = 256u * 1024 * 1024;

// A RIFF/WAVE image as 16-bit PCM: integer PCM of 8, 16, 24 or 32 bits and
// IEEE float of 32 or 64 bits, plain or in the extensible form, 1 to 8
// channels. A data chunk that runs past the end of the image is taken as far
// as it goes. SR_FORMAT for anything else.
SoundResult ParseWav(std::string_view bytes, Pcm& pcm);
// ParseWav over a file: SR_FILE (errno as the code) when it cannot be read
// or is larger than kMaxWavFileSize.
SoundResult ReadWavFile(const std::string& path, Pcm& pcm);

// --- speech ---------------------------------------------------------------------

// Speaks text (UTF-8, or 8-bit text where it is not valid UTF-8) with the
// English voice into PCM, mono at the engine's rate. Calls are serialised:
// the engine is one per process. SR_SPEECH_INIT, SR_SPEECH_VOICE or
// SR_SPEECH on failure.
SoundResult SynthesizeSpeech(const std::string& text, Pcm& pcm);

// --- playback -------------------------------------------------------------------

// Extra time a blocking play allows beyond the sound's length before it
// gives up.
inline constexpr std::chrono::seconds kPlayMargin{10};

// Plays the samples `repeat` times in a row and returns when they have been
// played, or with a failure; never later than their length plus kPlayMargin.
SoundResult PlayPcm(const Pcm& pcm, std::uint64_t repeat = 1);

// Queues the samples and returns at once. done (may be empty) is called
// with the outcome on the playback thread when the sound has ended or
// failed; it must return quickly.
void PlayPcmAsync(Pcm pcm, std::function<void(const SoundResult&)> done);

// Waits until nothing is queued or playing, at most timeout. True when idle.
bool WaitIdle(std::chrono::milliseconds timeout);

} // namespace platform::sound
