// Sound synthesis, WAV reading and playback without an output device (the
// sound server is pointed at nothing, so the result does not depend on the
// machine).

#include "platform/sound/sound.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace sound = platform::sound;

class NoSoundServer : public ::testing::Environment {
public:
    // The final argument 1 overwrites any PULSE_SERVER already set in the shell, so every run sees
    // the same unreachable server.
    void SetUp() override { setenv("PULSE_SERVER", "unix:/nonexistent/talvane-test/native", 1); }
};
// gtest takes ownership of the environment and calls its SetUp before the first test; keeping the
// returned pointer makes the registration happen during static initialisation.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

// Sign changes between neighbouring samples.
int ZeroCrossings(const std::int16_t* samples, std::size_t count)
{
    int crossings = 0;
    // Zero counts as non-negative, so a run of exact zeros adds no crossing; fewer than two
    // samples give 0.
    for (std::size_t i = 1; i < count; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings;
}

TEST(SoundSweep, FiveTonesOf25MsWithoutSteps)
{
    const sound::Pcm pcm = sound::SynthesizeSweep();
    ASSERT_EQ(pcm.nSampleRate, 48000);
    ASSERT_EQ(pcm.nChannels, 1);
    // 48000 * 25 / 1000 = 1200 frames per tone, so five tones make 6000 samples and 125000 µs.
    const std::size_t toneFrames = 48000 * 25 / 1000;
    ASSERT_EQ(pcm.aSamples.size(), 5 * toneFrames);
    EXPECT_EQ(pcm.DurationUs(), 125000);

    // A tone of f Hz over 25 ms crosses zero about 2 * f / 40 times.
    const int frequencies[] = {500, 600, 700, 800, 900};
    for (std::size_t t = 0; t < 5; ++t) {
        const int crossings = ZeroCrossings(pcm.aSamples.data() + t * toneFrames, toneFrames);
        // For 500 Hz the expectation is 500 / 20 = 25 crossings; the tolerance of one allows for
        // where the first and last half-cycles fall in the window.
        EXPECT_NEAR(crossings, frequencies[t] / 20, 1) << frequencies[t] << " Hz";
    }

    // No click anywhere, the joins between tones included: the largest step
    // between samples is what the highest tone's slope allows.
    const double maxStep = 0.3 * 32767 * 2 * std::numbers::pi * 900 / 48000 + 2;
    int peak = 0;
    for (std::size_t i = 1; i < pcm.aSamples.size(); ++i) {
        EXPECT_LE(std::abs(pcm.aSamples[i] - pcm.aSamples[i - 1]), maxStep) << "at " << i;
        peak = std::max(peak, std::abs(static_cast<int>(pcm.aSamples[i])));
    }
    // 9000 sits just below the 0.3 * 32767 ≈ 9830 amplitude the step bound above assumes.
    EXPECT_GT(peak, 9000); // audible
}

TEST(SoundSpeech, TextBecomesPcmOfMatchingLength)
{
    sound::Pcm shortPcm;
    // A failed result carries the failing call and its error code, printed here to explain the
    // failure.
    const sound::SoundResult a = sound::SynthesizeSpeech("Attention!", shortPcm);
    ASSERT_TRUE(a.Ok()) << a.strCall << " " << a.nError;
    EXPECT_GT(shortPcm.nSampleRate, 8000);
    EXPECT_EQ(shortPcm.nChannels, 1);
    // One word: between a fifth of a second and a few seconds of sound.
    EXPECT_GT(shortPcm.DurationUs(), 200000);
    EXPECT_LT(shortPcm.DurationUs(), 4000000);

    sound::Pcm longPcm;
    const std::string text = "Attention!\r\n\r\nCPU triggered on db-server, IP 10.0.0.5.\r\n"
                             "Current value is 91%.\r\nAverage value is 87%.";
    ASSERT_TRUE(sound::SynthesizeSpeech(text, longPcm).Ok());
    // The long text has many more words, so three times the one-word length is a loose lower
    // bound.
    EXPECT_GT(longPcm.aSamples.size(), 3 * shortPcm.aSamples.size());
    EXPECT_EQ(longPcm.nSampleRate, shortPcm.nSampleRate);

    // Non-ASCII text and an empty text do not fail.
    sound::Pcm other;
    // The literal mixes a multi-byte sequence with lone bytes above 0x7F; synthesis must still
    // succeed and produce sound.
    EXPECT_TRUE(sound::SynthesizeSpeech("Caf\xC3\xA9 \xE9t\xE9", other).Ok());
    EXPECT_FALSE(other.aSamples.empty());
    // Only Ok() is checked for the empty text; the samples left in `other` are not examined.
    EXPECT_TRUE(sound::SynthesizeSpeech("", other).Ok());
}

// A WAV image built field by field.
struct WavLayout {
    // Format tags as the cases use them: 1 integer PCM, 3 IEEE float, 2 ADPCM.
    std::uint16_t format = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 8000;
    std::uint16_t bits = 16;
    std::int32_t blockAlign = -1; // -1: channels * bits / 8
    std::string samples{};        // raw data chunk
    std::int64_t dataSize = -1;   // -1: samples.size()
    bool extensible = false;
    bool extraChunk = false; // an odd-sized chunk before "fmt "
};

// Appends the low `bytes` bytes of v, least significant first, as RIFF stores integers: v = 0x1234
// with bytes 2 appends 0x34 then 0x12.
void Le(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Builds everything after the 8-byte RIFF header into `body`, then prefixes "RIFF" and
// body.size(), which covers "WAVE" and every chunk but not the first 8 bytes.
std::string BuildWav(const WavLayout& s)
{
    std::string body = "WAVE";
    if (s.extraChunk) {
        // A chunk of declared size 3 followed by a pad byte: a reader must round odd sizes up to
        // find "fmt ".
        body += "LIST";
        Le(body, 3, 4);
        body += "abc";
        body += '\0'; // pad byte
    }
    body += "fmt ";
    // 16 bytes for the plain fmt body; 40 adds the 2-byte extension size and its 22 bytes.
    Le(body, s.extensible ? 40 : 16, 4);
    Le(body, s.extensible ? 0xFFFE : s.format, 2);
    Le(body, s.channels, 2);
    Le(body, s.rate, 4);
    // Two channels of 24 bits give 2 * 24 / 8 = 6 bytes per frame; a non-negative blockAlign
    // replaces this, also in the byte rate.
    const std::uint32_t align =
        s.blockAlign >= 0 ? static_cast<std::uint32_t>(s.blockAlign) : s.channels * s.bits / 8u;
    Le(body, s.rate * align, 4);
    Le(body, align, 2);
    Le(body, s.bits, 2);
    // Extension: valid bits, a channel mask of 0, then a 16-byte sub-format whose first two bytes
    // hold the real format tag and whose other 14 are filler.
    if (s.extensible) {
        Le(body, 22, 2);
        Le(body, s.bits, 2);
        Le(body, 0, 4);
        Le(body, s.format, 2); // sub-format GUID, first two bytes
        body.append(14, '\x11');
    }
    body += "data";
    // A non-negative dataSize lets the declared size differ from the bytes actually appended.
    Le(body, s.dataSize >= 0 ? static_cast<std::uint64_t>(s.dataSize) : s.samples.size(), 4);
    body += s.samples;
    std::string wav = "RIFF";
    Le(wav, body.size(), 4);
    return wav + body;
}

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// memcpy copies each float's four bytes as the machine stores them.
std::string FloatBytes(std::initializer_list<float> values)
{
    std::string out;
    for (const float f : values) {
        char b[4];
        std::memcpy(b, &f, 4);
        out.append(b, 4);
    }
    return out;
}

// GCC 12 at -O2 reports the std::string inside each designated-initialised
// WavLayout of this table as "maybe uninitialized" on its unwinding path (a
// false report of the compiler's, not a fault of the table).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(SoundWav, ParsesThePlayableFormats)
{
    struct Case {
        const char* name;
        WavLayout layout;
        int channels;
        std::vector<std::int16_t> samples;
    };
    // Expected samples are 16-bit: unsigned 8-bit 0x80 maps to 0 and 0xFF to 127 * 256; 24-bit
    // keeps the top two bytes, so 01 34 12 gives 0x1234 and FF FF FF gives -1; floats scale by
    // 32767, so 0.5 rounds to 16384 and 2.0 clips to 32767; five truncated bytes hold two whole
    // 2-byte frames.
    const Case cases[] = {
        {"16-bit mono", {.samples = Bytes({0x34, 0x12, 0x00, 0x80})}, 1, {0x1234, -32768}},
        {"8-bit unsigned",
         {.bits = 8, .samples = Bytes({0x80, 0xFF, 0x00})},
         1,
         {0, 127 * 256, -32768}},
        {"24-bit stereo",
         {.channels = 2, .bits = 24, .samples = Bytes({0x01, 0x34, 0x12, 0xFF, 0xFF, 0xFF})},
         2,
         {0x1234, -1}},
        {"32-bit", {.bits = 32, .samples = Bytes({0x00, 0x00, 0x00, 0x40})}, 1, {0x4000}},
        {"float",
         {.format = 3, .bits = 32, .samples = FloatBytes({0.5f, -1.0f, 2.0f})},
         1,
         {16384, -32767, 32767}},
        {"extensible 16-bit",
         {.channels = 2, .samples = Bytes({1, 0, 2, 0}), .extensible = true},
         2,
         {1, 2}},
        {"odd chunk before fmt", {.samples = Bytes({5, 0}), .extraChunk = true}, 1, {5}},
        // A data chunk longer than the file: what is there, whole frames only.
        {"truncated data", {.samples = Bytes({1, 0, 2, 0, 3}), .dataSize = 1000}, 1, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Pcm pcm;
        const sound::SoundResult result = sound::ParseWav(BuildWav(c.layout), pcm);
        // An ASSERT inside the loop ends the whole test at the first failing case; SCOPED_TRACE
        // names it.
        ASSERT_TRUE(result.Ok()) << result.nError;
        EXPECT_EQ(pcm.nSampleRate, static_cast<int>(c.layout.rate));
        EXPECT_EQ(pcm.nChannels, c.channels);
        EXPECT_EQ(pcm.aSamples, c.samples);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(SoundWav, RefusesWhatItCannotPlay)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // "no data chunk" keeps 12 + 8 + 16 = 36 bytes, stopping right after the fmt body; "fmt cut
    // short" stops 10 bytes into it; the lying block align is 64 against 1 * 16 / 8 = 2.
    const Case cases[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + BuildWav({}).substr(4)},
        {"no data chunk", BuildWav({}).substr(0, 12 + 8 + 16)},
        {"ADPCM", BuildWav({.format = 2, .bits = 4})},
        {"12-bit", BuildWav({.bits = 12})},
        {"no channels", BuildWav({.channels = 0})},
        {"nine channels", BuildWav({.channels = 9})},
        {"zero rate", BuildWav({.rate = 0})},
        {"block align lies", BuildWav({.blockAlign = 64, .samples = Bytes({1, 0})})},
        {"fmt cut short", BuildWav({}).substr(0, 12 + 8 + 10)},
    };
    for (const Case& c : cases) {
        sound::Pcm pcm;
        // Every refusal must be SR_FORMAT, not another code.
        EXPECT_EQ(sound::ParseWav(c.bytes, pcm).nResult, sound::SR_FORMAT) << c.name;
    }
}

TEST(SoundWav, FileErrorsNameTheFileAndErrno)
{
    const std::string missing = "/nonexistent/talvane/alert.wav";
    sound::Pcm pcm;
    sound::SoundResult result = sound::ReadWavFile(missing, pcm);
    EXPECT_EQ(result.nResult, sound::SR_FILE);
    EXPECT_EQ(result.nError, static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(result.strCall, "ReadWavFile(/nonexistent/talvane/alert.wav)");

    // A path that exists but is a directory must report EISDIR, distinct from the missing file's
    // ENOENT.
    result = sound::ReadWavFile("/tmp", pcm);
    EXPECT_EQ(result.nResult, sound::SR_FILE);
    EXPECT_EQ(result.nError, static_cast<std::uint32_t>(EISDIR));
}

TEST(SoundPlayback, WithoutAnOutputEveryPlayEndsWithNoDevice)
{
    const sound::Pcm sweep = sound::SynthesizeSweep();
    const sound::SoundResult blocking = sound::PlayPcm(sweep, 8);
    EXPECT_EQ(blocking.nResult, sound::SR_NO_DEVICE);
    // strCall names the call and, in parentheses, why it failed.
    EXPECT_EQ(blocking.strCall, "QAudioSink::start(no audio output device)");

    std::mutex lock;
    std::condition_variable done;
    std::vector<int> results;
    for (int i = 0; i < 3; ++i)
        sound::PlayPcmAsync(sweep, [&](const sound::SoundResult& result) {
            std::lock_guard guard(lock);
            results.push_back(result.nResult);
            done.notify_all();
        });
    // WaitIdle returning true is what makes reading `results` below valid.
    ASSERT_TRUE(sound::WaitIdle(60s));
    // The lock stays held for the comparison, so a late callback could not change the vector
    // meanwhile.
    std::lock_guard guard(lock);
    EXPECT_EQ(results,
              (std::vector<int>{sound::SR_NO_DEVICE, sound::SR_NO_DEVICE, sound::SR_NO_DEVICE}));

    // Nothing to play is no failure, with or without an output.
    EXPECT_TRUE(sound::PlayPcm(sweep, 0).Ok());
    // A Pcm with no samples and the default second argument.
    EXPECT_TRUE(sound::PlayPcm(sound::Pcm{.nSampleRate = 48000}).Ok());
}

} // namespace
