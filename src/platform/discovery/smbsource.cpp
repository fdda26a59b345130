#include "platform/discovery/smbsource.h"

#include <libsmbclient.h>

#include <algorithm>
#include <strings.h>

namespace discovery {

// Filter and the callers compare the library's type numbers against the class constants, so a
// mismatch stops compilation instead of quietly filtering out every entry.
static_assert(CSmbSource::kWorkgroup == SMBC_WORKGROUP && CSmbSource::kServer == SMBC_SERVER &&
              CSmbSource::kFileShare == SMBC_FILE_SHARE);

namespace {

// libsmbclient keeps process-wide state (its configuration, name caches).
std::mutex g_libraryLock;

// Entries read from one listing at most, whatever a peer sends.
constexpr std::size_t kMaxRawEntries = 8192;

// The one client context of the process, made on first use and kept to the
// end of the process (never freed: freeing a context drops a string of the
// library's global logging state, and a context per listing would leak one
// each time). Used under g_libraryLock only.
class CContext {
public:
    static SMBCCTX* Get(int timeoutMs)
    {
        // A function-local static is initialised once, so the timeout of the first caller is used
        // for the whole process. A nullptr from a failed Make is kept as well and returned on
        // every later call.
        static SMBCCTX* const shared = Make(timeoutMs);
        return shared;
    }

private:
    static SMBCCTX* Make(int timeoutMs)
    {
        SMBCCTX* context = smbc_new_context();
        if (context == nullptr)
            return nullptr;
        smbc_setDebug(context, 0);
        smbc_setTimeout(context, timeoutMs);
        smbc_setOptionUseKerberos(context, 0);
        smbc_setOptionFallbackAfterKerberos(context, 1);
        smbc_setOptionNoAutoAnonymousLogin(context, 0);
        smbc_setOptionUseCCache(context, 0);
        // Browse lists are served over SMB1 only.
        smbc_setOptionProtocols(context, "NT1", "NT1");
        if (smbc_init_context(context) == nullptr) {
            smbc_free_context(context, 1);
            return nullptr;
        }
        return context;
    }
};

} // namespace

CSmbSource::CSmbSource() : CSmbSource(Options{}) {}

CSmbSource::CSmbSource(const Options& options) : m_options(options) {}

std::vector<CSmbSource::Entry> CSmbSource::Filter(const std::vector<Entry>& entries, unsigned type,
                                                  std::size_t limit)
{
    std::vector<Entry> kept;
    for (const Entry& entry : entries) {
        // The limit is tested before the type, so it bounds the kept entries, not the entries
        // looked at.
        if (kept.size() >= limit)
            break;
        if (entry.type != type)
            continue;
        Entry clean{type, SanitizePeerText(entry.name, kMaxNameLength),
                    SanitizePeerText(entry.comment, kMaxTextLength)};
        // Names are compared case-insensitively. For example, "LAB" followed by "lab" keeps only
        // "LAB". An entry whose sanitised name is empty is dropped as well.
        const bool known = std::any_of(kept.begin(), kept.end(), [&](const Entry& e) {
            return strcasecmp(e.name.c_str(), clean.name.c_str()) == 0;
        });
        if (!clean.name.empty() && !known)
            kept.push_back(std::move(clean));
    }
    return kept;
}

int CSmbSource::Browse(const std::string& url, std::vector<Entry>& entries, std::size_t limit) const
{
    entries.clear();
    // The lock spans the whole listing, up to and including closedir, because the directory handle
    // belongs to the shared context.
    std::lock_guard guard(g_libraryLock);
    SMBCCTX* ctx = CContext::Get(m_options.timeoutMs);
    if (ctx == nullptr)
        return DR_FAILED;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
    if (dir == nullptr)
        return DR_FAILED;
    const smbc_readdir_fn readdir = smbc_getFunctionReaddir(ctx);
    // Reading stops at `limit` entries even if the peer has more. A null comment is stored as an
    // empty string.
    while (entries.size() < limit) {
        const smbc_dirent* entry = readdir(ctx, dir);
        if (entry == nullptr)
            break;
        entries.push_back(
            {entry->smbc_type, entry->name, entry->comment != nullptr ? entry->comment : ""});
    }
    // This runs on every path after a successful opendir, including when the limit cut the listing
    // short.
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    return DR_OK;
}

int CSmbSource::ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop)
{
    domains.clear();
    if (stop.load())
        return DR_STOPPED;
    std::vector<Entry> entries;
    const int result = Browse("smb://", entries, kMaxRawEntries);
    // A browse that finished after stop was raised is discarded. This happens even if it
    // succeeded.
    if (stop.load())
        return DR_STOPPED;
    if (result != DR_OK)
        return result;
    std::set<std::string> workgroups;
    for (const Entry& entry : Filter(entries, kWorkgroup, kMaxDomains)) {
        domains.push_back(entry.name);
        workgroups.insert(entry.name);
    }
    std::lock_guard guard(m_lock);
    // The set is replaced only after a successful listing. A failed or stopped listing keeps the
    // earlier workgroups.
    m_workgroups = std::move(workgroups);
    return DR_OK;
}

int CSmbSource::ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                              const std::atomic<bool>& stop)
{
    computers.clear();
    if (stop.load())
        return DR_STOPPED;
    {
        std::lock_guard guard(m_lock);
        // A domain that the last ListDomains did not find returns DR_OK with an empty list and
        // makes no network call.
        if (m_workgroups.count(domain) == 0)
            return DR_OK;
    }
    std::vector<Entry> entries;
    const int result = Browse("smb://" + domain, entries, kMaxRawEntries);
    if (stop.load())
        return DR_STOPPED;
    if (result != DR_OK)
        return result;
    for (const Entry& entry : Filter(entries, kServer, kMaxComputers)) {
        ComputerInfo computer;
        computer.name = entry.name;
        computer.description = entry.comment;
        computer.windowsText = WindowsText(computer);
        computers.push_back(std::move(computer));
    }
    return DR_OK;
}

} // namespace discovery
