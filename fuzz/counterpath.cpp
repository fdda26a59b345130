// Parses arbitrary bytes as a counter path. Besides the sanitizers it checks
// that a parsed path survives MakeCounterPath and a second parse unchanged,
// and that the literal reading (no occurrence split) agrees on everything but
// the instance's tail.

#include "platform/counters/counterpath.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Same(const counters::CounterPath& a, const counters::CounterPath& b)
{
    return a.machine == b.machine && a.object == b.object && a.instance == b.instance &&
           a.occurrence == b.occurrence && a.counter == b.counter;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    counters::CounterPath parsed;
    const bool ok = counters::ParseCounterPath(text, &parsed);
    counters::CounterPath literal;
    Check(counters::ParseCounterPath(text, &literal, false) == ok);
    if (!ok)
        return 0;
    Check(!parsed.object.empty() && !parsed.counter.empty() && parsed.occurrence >= 0);
    Check(literal.machine == parsed.machine && literal.object == parsed.object &&
          literal.counter == parsed.counter && literal.occurrence == 0);
    Check(literal.instance.compare(0, parsed.instance.size(), parsed.instance) == 0);

    const std::string made = counters::MakeCounterPath(parsed);
    counters::CounterPath again;
    Check(counters::ParseCounterPath(made, &again));
    Check(Same(parsed, again));
    Check(counters::MakeCounterPath(again) == made);
    return 0;
}
