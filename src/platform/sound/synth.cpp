#include "platform/sound/sound.h"

#include <cmath>
#include <numbers>

namespace platform::sound {

std::int64_t Pcm::DurationUs() const
{
    if (nSampleRate <= 0)
        return 0;
    return static_cast<std::int64_t>(Frames()) * 1000000 / nSampleRate;
}

Pcm SynthesizeSweep()
{
    // A sine rather than the speaker's square wave: the same pitch without
    // the square wave's aliasing at this rate. The phase runs on across the
    // tones so that no step is heard between them.
    constexpr double kAmplitude = 0.3 * 32767.0;
    constexpr int kToneFrames = kSweepSampleRate * kSweepToneMs / 1000;

    Pcm pcm;
    pcm.nSampleRate = kSweepSampleRate;
    pcm.nChannels = 1;
    pcm.aSamples.reserve(std::size(kSweepFrequencies) * kToneFrames);
    double phase = 0.0;
    for (const int frequency : kSweepFrequencies) {
        const double step = 2.0 * std::numbers::pi * frequency / kSweepSampleRate;
        for (int i = 0; i < kToneFrames; ++i) {
            pcm.aSamples.push_back(
                static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(phase))));
            phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
        }
    }
    return pcm;
}

} // namespace platform::sound
