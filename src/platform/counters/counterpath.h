#pragma once

#include "platform/counters/counters.h"

namespace counters {

// ParseCounterPath with the choice whether a trailing "#digits" of the
// instance is the occurrence (true, the usual reading) or part of the name
// (false: a disk or adapter whose own name ends like that).
bool ParseCounterPath(const std::string& path, CounterPath* out, bool splitOccurrence);

} // namespace counters
