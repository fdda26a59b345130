/*
 * Reads this computer's processor figures from proc/stat under the root folder. Read refreshes the
 * whole-machine and per-CPU busy and total times, which ListInstances, FindInstance and Value then
 * use. MachineClock keeps a running count of elapsed nanoseconds times the CPUs online, which
 * process CPU time is measured against.
 */
#include "platform/counters/cpureader.h"

#include <algorithm>
#include <string_view>

namespace counters::local {

namespace {

bool IsDecimal(std::string_view text)
{
    // At most nine digits, so DecimalValue cannot overflow 32 bits: 999999999 is below 4294967295.
    if (text.empty() || text.size() > 9)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t DecimalValue(std::string_view text)
{
    std::uint32_t v = 0;
    for (char ch : text)
        v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    return v;
}

} // namespace

CCpuReader::CCpuReader(const CRootFolder& root) : m_file(root.PathOf("proc/stat"), true) {}

bool CCpuReader::Read()
{
    if (!m_file.Read(m_text))
        return false;
    procfs::ParseCpuTimes(m_text.Text(), m_all, m_cpus);
    return true;
}

bool CCpuReader::ListInstances(std::vector<std::string>& instances)
{
    if (!Read())
        return false;
    for (std::size_t n = 0; n < m_cpus.size(); ++n) {
        if (m_cpus[n].present)
            instances.push_back(std::to_string(n));
    }
    return true;
}

bool CCpuReader::FindInstance(const std::string& instance, int occurrence, std::uint32_t& slot)
{
    if (!IsDecimal(instance) || occurrence != 0)
        return false;
    slot = DecimalValue(instance);
    // A CPU may have come online since the last reading, so one fresh read is tried before
    // failing.
    if (slot >= m_cpus.size() || !m_cpus[slot].present) {
        Read();
        if (slot >= m_cpus.size() || !m_cpus[slot].present)
            return false;
    }
    return true;
}

std::uint64_t CCpuReader::OnlineCpus() const
{
    const auto n = std::count_if(m_cpus.begin(), m_cpus.end(),
                                 [](const procfs::CpuTimes& c) { return c.present; });
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::uint64_t CCpuReader::MachineClock(std::uint64_t nowNs)
{
    Read();
    // The first call only records the start time, so the clock reads 0 until later; a time that
    // does not move forward leaves it unchanged.
    if (!m_machineStarted) {
        m_machineStarted = true;
        m_machineAtNs = nowNs;
    } else if (nowNs > m_machineAtNs) {
        // Example: 2e9 ns elapsed with 4 CPUs online adds 8e9.
        m_machineNs += (nowNs - m_machineAtNs) * OnlineCpus();
        m_machineAtNs = nowNs;
    }
    return m_machineNs;
}

void CCpuReader::Value(ProviderCounter& c, std::uint32_t slot, bool readOk) const
{
    const procfs::CpuTimes* t =
        slot == kTotal ? &m_all : (slot < m_cpus.size() ? &m_cpus[slot] : nullptr);
    if (!readOk || t == nullptr || !t->present)
        SetMissing(c);
    else
        SetShare(c, t->busy, t->total);
}

} // namespace counters::local
