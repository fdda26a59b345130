// Reads arbitrary bytes as a session file (as Open does: text-mode read,
// then the record reader). Besides the sanitizers it checks that whatever
// the reader takes from a file, the writer stores so that reading it again
// gives the same records and that hidden passwords decode back to what was
// hidden.

#include "persist/sessionfile.h"
#include "engine/maintenance.h"
#include "engine/pdh.h"
#include "persist/xmldocument.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// What a record turns into after one write: the writer always stores a
// NOTIFICATION element (with the defaults when the file had none) and the
// version it writes.
SessionFileData AsWritten(SessionFileData data)
{
    data.m_nVersion = kSessionVersion;
    data.m_bIncomplete = false;
    data.m_strError.clear();
    for (SessionFileHost& host : data.m_aHosts)
        host.m_bHasNotification = true;
    return data;
}

// A text the document writer can store and its reader return unchanged:
// CR is whitespace to the parser and NUL ends the text.
bool Storable(const std::string& text)
{
    return text.find('\0') == std::string::npos && text.find('\r') == std::string::npos;
}

bool AllStorable(const SessionFileData& data)
{
    for (const SessionFileRule& rule : data.m_aRules) {
        if (!Storable(rule.m_strId))
            return false;
    }
    for (const SessionFileHost& host : data.m_aHosts) {
        if (!Storable(host.m_strHostName) || !Storable(host.m_strUserName) ||
            !Storable(host.m_strPassword) || !Storable(host.m_strEmailAddr))
            return false;
        for (const SessionFileTrigger& trigger : host.m_aTriggers) {
            if (!Storable(trigger.m_strRuleId))
                return false;
        }
        for (const SessionFileMaintenance& window : host.m_aMaintenance) {
            if (!Storable(window.m_strWindow))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string text = CXmlDocument::FromTextModeFile(
        std::string_view(reinterpret_cast<const char*>(bytes), size));
    SessionFileData data;
    if (ReadSessionText(text, data) != kSessionReadOk) {
        Check(data.m_aRules.empty() && data.m_aHosts.empty());
        return 0;
    }
    Check(data.m_aRules.size() <= kMaxSessionRules && data.m_aHosts.size() <= kMaxSessionHosts);

    for (const SessionFileHost& host : data.m_aHosts) {
        const std::string password =
            UnscramblePassword(host.m_strPassword, host.m_strHostName, host.m_strUserName);
        Check(password.find('\0') == std::string::npos);
        const std::string hidden =
            ScramblePassword(password, host.m_strHostName, host.m_strUserName);
        Check(UnscramblePassword(hidden, host.m_strHostName, host.m_strUserName) == password);
        // A maintenance window that reads is written as a text that reads as
        // the same window, and its schedule can be asked.
        Check(host.m_aMaintenance.size() <= kMaxSessionMaintenance);
        std::vector<CMaintenanceWindow> windows;
        for (const SessionFileMaintenance& record : host.m_aMaintenance) {
            CMaintenanceWindow window;
            if (!ParseMaintenanceWindow(record.m_strWindow, window))
                continue;
            CMaintenanceWindow again;
            Check(ParseMaintenanceWindow(MaintenanceWindowText(window), again) && again == window);
            windows.push_back(window);
        }
        const CMaintenanceStatus status = MaintenanceStatusAt(windows, 1798761600);
        Check(!status.bActive || status.tEnd > 1798761600);
    }

    if (AllStorable(data)) {
        const SessionFileData expected = AsWritten(data);
        const std::string document = FormatSessionDocument(expected);
        Check(!document.empty());
        // Rules without a clear condition are written as they always were:
        // no clear element at all.
        bool anyClear = false;
        for (const SessionFileRule& rule : expected.m_aRules)
            anyClear = anyClear || rule.m_bHasClear;
        Check(anyClear || document.find("<CLEAR") == std::string::npos);
        bool anyMaintenance = false;
        for (const SessionFileHost& host : expected.m_aHosts)
            anyMaintenance = anyMaintenance || !host.m_aMaintenance.empty();
        Check(anyMaintenance || document.find("<MAINTENANCE") == std::string::npos);
        // The bytes on disk read back as the document.
        Check(CXmlDocument::FromTextModeFile(FormatSessionFileBytes(expected)) ==
              std::string(kSessionDeclaration) + document);
        SessionFileData again;
        Check(ReadSessionText(document, again) == kSessionReadOk);
        Check(!again.m_bIncomplete);
        Check(again.m_nVersion == kSessionVersion);
        Check(again.m_aRules == expected.m_aRules);
        Check(again.m_aHosts == expected.m_aHosts);
    }
    return 0;
}
