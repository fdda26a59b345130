#pragma once

// SMB browsing: the workgroups of the network and the servers of each with
// their comments, from the browse lists of the master browsers, through
// Samba's client library (libsmbclient). Browse lists are an SMB1 service, so
// the client speaks NT1 only; it logs on anonymously. The library resolves
// the master browsers by NetBIOS broadcast on this machine's interfaces.
//
// The library cannot be interrupted: every call is bounded by its timeout
// (a few seconds) instead, and the stop flag is checked between calls. All
// calls of the process go through one lock and one client context (the
// library keeps global state; the first source's timeout is the one used).
// ListComputers lists only workgroups that ListDomains found, so the domains
// of other sources cost no NetBIOS look-ups. The browse list gives names and
// comments only (no type flags or versions): the Windows text is "Unknown".

#include "platform/discovery/discovery.h"

#include <mutex>
#include <set>

namespace discovery {

class CSmbSource final : public CDiscoverySource {
public:
    struct Options {
        int timeoutMs = 3000;
    };

    CSmbSource();
    explicit CSmbSource(const Options& options);

    std::string_view Name() const override { return "smb"; }
    int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) override;
    int ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                      const std::atomic<bool>& stop) override;

    // Entry types of a listing (the library's numbers).
    static constexpr unsigned kWorkgroup = 1;
    static constexpr unsigned kServer = 2;
    static constexpr unsigned kFileShare = 3;

    // One entry of a browse listing as the library gives it.
    struct Entry {
        unsigned type = 0; // kWorkgroup, kServer, ...
        std::string name;
        std::string comment;
    };
    // What a listing makes of the entries: `type` entries only, names
    // sanitised, duplicates and empty names dropped, at most `limit`.
    static std::vector<Entry> Filter(const std::vector<Entry>& entries, unsigned type,
                                     std::size_t limit);

private:
    int Browse(const std::string& url, std::vector<Entry>& entries, std::size_t limit) const;

    const Options m_options;
    std::mutex m_lock; // guards m_workgroups
    std::set<std::string> m_workgroups;
};

} // namespace discovery
