/*
 * Decodes RIFF/WAVE data into 16-bit interleaved PCM. ReadWavFile checks the path with stat, reads
 * the whole file under a size cap and hands the bytes to ParseWav. ParseWav walks the chunks,
 * takes the format from "fmt " and converts the first "data" chunk sample by sample through Sample
 * and FromFloat. Failures come back as SoundResult values: file errors carry an errno code, format
 * errors one of the kWav codes.
 */
#include "platform/sound/sound.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace platform::sound {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Codes left in SoundResult::nError by the parser.
constexpr std::uint32_t kWavNotRiff = 1;
constexpr std::uint32_t kWavNoFormat = 2;
constexpr std::uint32_t kWavNoData = 3;
constexpr std::uint32_t kWavUnsupported = 4;

std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

SoundResult FormatError(std::uint32_t code)
{
    return {SR_FORMAT, "ParseWav()", code};
}

// Clamps to [-1, 1] and scales by 32767, so -1.0 gives -32767 and 0.5 gives 16384 (16383.5 rounded
// away from zero). NaN fails value == value and becomes silence.
std::int16_t FromFloat(double value)
{
    if (!(value == value)) // NaN
        return 0;
    const double scaled = std::clamp(value, -1.0, 1.0) * 32767.0;
    return static_cast<std::int16_t>(std::lround(scaled));
}

// One sample of `bytes` bytes at p, as 16-bit.
std::int16_t Sample(const unsigned char* p, std::uint16_t format, std::uint16_t bytes)
{
    if (format == kFormatFloat) {
        if (bytes == 4) {
            const std::uint32_t bits = Le32(p);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return FromFloat(static_cast<double>(f));
        }
        const std::uint64_t bits =
            static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return FromFloat(d);
    }
    switch (bytes) {
    case 1: // unsigned, 128 is silence
        // For example, 0 gives -32768, 128 gives 0 and 255 gives 32512.
        return static_cast<std::int16_t>((p[0] - 128) * 256);
    case 2:
        return static_cast<std::int16_t>(Le16(p));
    default: // 24 and 32 bits: the two most significant bytes
        // For 24 bits (bytes = 3) this reads p[1] and p[2]; the low byte is dropped, not rounded.
        return static_cast<std::int16_t>(Le16(p + bytes - 2));
    }
}

} // namespace

SoundResult ParseWav(std::string_view bytes, Pcm& pcm)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return FormatError(kWavNotRiff);

    bool haveFormat = false;
    std::uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    std::uint32_t rate = 0;

    std::size_t pos = 12;
    // Each pass needs an 8-byte header (four-byte id, little-endian size). A body shorter than its
    // declared size is read only as far as the buffer goes, through `available`.
    while (size - pos >= 8) {
        const unsigned char* chunk = data + pos;
        const std::size_t chunkSize = Le32(chunk + 4);
        const std::size_t body = pos + 8;
        const std::size_t available = std::min(chunkSize, size - body);

        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (available < 16)
                return FormatError(kWavNoFormat);
            const unsigned char* f = data + body;
            format = Le16(f);
            channels = Le16(f + 2);
            rate = Le32(f + 4);
            blockAlign = Le16(f + 12);
            bits = Le16(f + 14);
            if (format == kFormatExtensible) {
                // The sub-format GUID begins with the plain format tag.
                if (available < 26)
                    return FormatError(kWavNoFormat);
                format = Le16(f + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk that comes before any fmt chunk fails rather than being skipped.
            if (!haveFormat)
                return FormatError(kWavNoFormat);
            const bool intOk =
                format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool floatOk = format == kFormatFloat && (bits == 32 || bits == 64);
            const std::uint16_t sampleBytes = static_cast<std::uint16_t>(bits / 8);
            // blockAlign must equal channels times bytes per sample, e.g. 4 for 16-bit stereo,
            // which also keeps it nonzero for the division below.
            if ((!intOk && !floatOk) || channels < 1 || channels > 8 || rate < 1000 ||
                rate > 384000 || blockAlign != channels * sampleBytes)
                return FormatError(kWavUnsupported);

            // Trailing bytes that do not fill a whole frame are ignored.
            const std::size_t frames = available / blockAlign;
            pcm.nSampleRate = static_cast<int>(rate);
            pcm.nChannels = channels;
            pcm.aSamples.clear();
            pcm.aSamples.reserve(frames * channels);
            const unsigned char* p = data + body;
            for (std::size_t i = 0; i < frames * channels; ++i, p += sampleBytes)
                pcm.aSamples.push_back(Sample(p, format, sampleBytes));
            return {};
        }
        // Chunks are padded to an even size.
        const std::size_t next = body + chunkSize + (chunkSize & 1);
        // Stops on a size that would wrap pos or run past the buffer. The error then depends only
        // on whether a fmt chunk was seen.
        if (next <= pos || next > size)
            break;
        pos = next;
    }
    return FormatError(haveFormat ? kWavNoData : kWavNoFormat);
}

SoundResult ReadWavFile(const std::string& path, Pcm& pcm)
{
    const std::string call = "ReadWavFile(" + path + ")";
    struct stat st {};
    // stat comes first so that directories, other non-regular files and oversize files are refused
    // before any read.
    if (::stat(path.c_str(), &st) != 0)
        return {SR_FILE, call, static_cast<std::uint32_t>(errno)};
    if (!S_ISREG(st.st_mode))
        return {SR_FILE, call, static_cast<std::uint32_t>(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxWavFileSize)
        return {SR_FILE, call, static_cast<std::uint32_t>(EFBIG)};

    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {SR_FILE, call, static_cast<std::uint32_t>(errno)};
    std::string bytes;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
        // The cap is checked again while reading, since the file can be longer than stat reported.
        if (bytes.size() > kMaxWavFileSize) {
            std::fclose(file);
            return {SR_FILE, call, static_cast<std::uint32_t>(EFBIG)};
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return {SR_FILE, call, static_cast<std::uint32_t>(EIO)};

    SoundResult result = ParseWav(bytes, pcm);
    // Parse errors are relabelled with the path so the caller sees which file failed.
    if (!result.Ok())
        result.strCall = "ParseWav(" + path + ")";
    return result;
}

} // namespace platform::sound
