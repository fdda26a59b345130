#include "platform/counters/provider.h"

namespace counters {

// Placeholder until the SNMP provider lands: no SNMP host can be connected.
std::unique_ptr<ICounterProvider> CreateSnmpProvider(const std::string&, const ConnectOptions&)
{
    return nullptr;
}

} // namespace counters
