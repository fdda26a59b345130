#pragma once

// A parser of the text exposition format that metric exporters serve (one
// sample a line: name{label="value",...} value [timestamp]; '#' lines are
// help, type or comments). Exporters are peers on the network, so the text
// is untrusted: the parser is bounded (a body over the byte limit or with
// more series than allowed is refused whole), never reads past the text,
// and skips a malformed line with a count instead of failing the rest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace counters::expo {

struct Limits {
    std::size_t maxBytes = std::size_t{16} << 20; // 16 MB
    std::size_t maxSeries = 200000;
    std::size_t maxLabels = 64; // per series; more makes the line malformed
};

enum class ParseStatus {
    Ok,
    TooLarge,      // the text is longer than maxBytes: nothing parsed
    TooManySeries, // more samples than maxSeries: nothing kept
};

struct Label {
    std::string_view name; // inside the parsed text
    std::string value;     // unescaped
};

struct Series {
    std::string_view name; // inside the parsed text
    std::vector<Label> labels;
    double value = 0; // may be NaN or infinite, as sent

    // The value of the label, nullptr when the series has none of that name.
    const std::string* Find(std::string_view label) const;
};

struct Exposition {
    std::vector<Series> series; // the kept ones, in the text's order
    std::size_t seriesSeen = 0; // every well-formed sample, kept or not
    std::size_t skippedLines = 0;
};

// Which metric names to keep (all when empty); the others are only counted.
using NameFilter = std::function<bool(std::string_view name)>;

// Parses text into out (cleared first). The kept series point into text,
// which must outlive them.
ParseStatus Parse(std::string_view text, const Limits& limits, const NameFilter& keep,
                  Exposition& out);

// One sample line alone: true when well formed (name, labels, value and an
// optional integer timestamp). Used by Parse; exposed for its tests.
bool ParseSampleLine(std::string_view line, std::size_t maxLabels, Series& out);

} // namespace counters::expo
