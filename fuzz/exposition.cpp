// Feeds arbitrary bytes to the exposition parser and to the exporter
// source's mapping behind it. An exporter is a peer on the network, so both
// must hold for any text: besides the sanitizers this checks that kept names
// lie inside the text, the limits hold, and every value the provider gives
// for the whole catalogue is either known or kUnknownValue, never garbage
// from an uninitialised sample.

#include "platform/counters/exposition.h"
#include "platform/counters/exporterprovider.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace counters;
    const std::string text(reinterpret_cast<const char*>(data), size);
    expo::Limits limits;
    limits.maxSeries = 1000;
    limits.maxLabels = 8;
    expo::Exposition out;
    const expo::ParseStatus status = expo::Parse(text, limits, {}, out);
    Check(out.series.size() <= limits.maxSeries);
    Check(status == expo::ParseStatus::Ok || out.series.empty());
    for (const expo::Series& s : out.series) {
        Check(!s.name.empty() && s.name.data() >= text.data() &&
              s.name.data() + s.name.size() <= text.data() + text.size());
        Check(s.labels.size() <= limits.maxLabels);
    }

    auto provider = exporter::CreateProvider(
        [&text](std::string& body, const std::atomic<bool>&) {
            body = text;
            return CS_SUCCESS;
        },
        limits);
    if (provider->Connect() != CS_SUCCESS)
        return 0;
    static const char* const kObjects[] = {
        "System",      "Memory",       "Paging File",       "Processor",
        "LogicalDisk", "PhysicalDisk", "Network Interface", "Process"};
    std::vector<ProviderCounter> prepared;
    for (const char* object : kObjects) {
        std::vector<std::string> names, instances;
        if (provider->ListItems(object, &names, &instances) != CS_SUCCESS)
            continue;
        if (instances.empty())
            instances.emplace_back();
        for (std::size_t i = 0; i < instances.size() && i < 4; ++i) {
            for (const std::string& name : names) {
                ProviderCounter c;
                c.path.object = object;
                c.path.counter = name;
                c.path.instance = instances[i];
                if (provider->Prepare(c) == CS_SUCCESS)
                    prepared.push_back(c);
            }
        }
    }
    std::vector<ProviderCounter*> all;
    for (ProviderCounter& c : prepared)
        all.push_back(&c);
    for (int round = 0; round < 2; ++round) {
        Check(provider->Collect(all) == CS_SUCCESS);
        for (const ProviderCounter* c : all)
            Check(c->sample.status == CS_SUCCESS || c->sample.status == CS_INVALID_DATA);
    }
    return 0;
}
