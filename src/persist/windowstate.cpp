/*
 * Keeps window and dialog state in program registry keys, each reached through ProgramKeyPath with
 * a key name from the caller. It covers window placement, history lists, a start time, list column
 * widths and shown columns, and the add-host dialog's choices. Every reader opens the key and
 * reads each value with a default. Every writer creates the key, writes its values and reports
 * success only when closing the key succeeds. A history list goes through ReadHistory, then
 * AddHistoryEntry edits it in memory, then WriteHistory saves it.
 */
#include "persist/windowstate.h"

#include "persist/appsettings.h"
#include "platform/registry/registrykey.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <sstream>

namespace {

// History value names are the list name followed by the decimal index, e.g. list "Host" at index 2
// gives "Host2".
std::string HistoryValueName(const std::string& listName, std::size_t index)
{
    return listName + std::to_string(index);
}

// Compares by tolower of each character, passed as unsigned char so bytes above 127 give tolower
// no negative value.
bool LessNoCase(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

WindowRect ReadWindowPlacement(const std::string& key, const WindowRect& current)
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(key));
    // Positions left of or above the primary screen are negative.
    const auto read = [&reg](const char* name) {
        // The stored DWORD is taken back as signed, so the 0xFFFFFFF6 that WriteWindowPlacement
        // stores for a left of -10 reads as -10.
        return static_cast<std::int32_t>(reg.ReadDword(name, 0));
    };
    const std::int32_t left = read("HorizPos");
    const std::int32_t top = read("VertPos");
    const std::int32_t width = read("HorizSize");
    const std::int32_t height = read("VertSize");

    WindowRect rect = current;
    // A stored 0 counts as unset, and each pair is taken only when both parts are non-zero; a
    // window saved at left 0, top 50 gets the position in `current`.
    if (left != 0 && top != 0) {
        rect.nLeft = left;
        rect.nTop = top;
    }
    if (width != 0 && height != 0) {
        rect.nWidth = width;
        rect.nHeight = height;
    }
    return rect;
}

bool WriteWindowPlacement(const std::string& key, const WindowRect& rect)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return false;
    reg.WriteDword("HorizPos", static_cast<std::uint32_t>(rect.nLeft));
    reg.WriteDword("VertPos", static_cast<std::uint32_t>(rect.nTop));
    reg.WriteDword("HorizSize", static_cast<std::uint32_t>(rect.nWidth));
    reg.WriteDword("VertSize", static_cast<std::uint32_t>(rect.nHeight));
    return reg.Close() == platform::RS_SUCCESS;
}

std::vector<std::string> ReadHistory(const std::string& key, const std::string& listName)
{
    std::vector<std::string> entries;
    platform::CRegistryKey reg;
    if (reg.Open(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return entries;
    // Reading stops at the first empty value (the default for a missing one) or after
    // kMaxHistoryEntries values.
    for (std::size_t i = 0; i < kMaxHistoryEntries; ++i) {
        std::string entry = reg.ReadString(HistoryValueName(listName, i), "");
        if (entry.empty())
            break;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void AddHistoryEntry(std::vector<std::string>& entries, const std::string& text, bool sorted)
{
    // Empty text and exact (case-sensitive) duplicates are ignored, so a text appears at most
    // once.
    if (text.empty() || std::find(entries.begin(), entries.end(), text) != entries.end())
        return;
    if (sorted)
        entries.insert(std::upper_bound(entries.begin(), entries.end(), text, LessNoCase), text);
    else
        entries.push_back(text);
    // Trimming removes the first entry, or the second when the first is the text just added, so
    // the new entry always stays.
    while (entries.size() > kMaxHistoryEntries) {
        const auto drop = entries.front() != text ? entries.begin() : entries.begin() + 1;
        entries.erase(drop);
    }
}

bool WriteHistory(const std::string& key, const std::string& listName,
                  const std::vector<std::string>& entries)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return false;
    std::size_t index = 0;
    for (const std::string& entry : entries) {
        // Skipped empty entries use no index, so the stored names stay contiguous from 0.
        if (index == kMaxHistoryEntries)
            break;
        // An empty entry would end the list for the reader.
        if (entry.empty())
            continue;
        reg.WriteString(HistoryValueName(listName, index++), entry);
    }
    // The empty value after the last entry ends the list for ReadHistory.
    reg.WriteString(HistoryValueName(listName, index), "");
    // Entries a longer list left behind are unreachable; do not keep them.
    for (std::size_t stale = index + 1; reg.HasValue(HistoryValueName(listName, stale)); ++stale)
        reg.DeleteValue(HistoryValueName(listName, stale));
    return reg.Close() == platform::RS_SUCCESS;
}

std::int64_t ReadDateTimeFrom(const std::string& key)
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(key));
    // The default is the current time cut to 32 bits, as the DWORD store keeps only 32 bits of any
    // time written.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    return reg.ReadDword("DateTimeFrom", now);
}

bool WriteDateTimeFrom(const std::string& key, std::int64_t time)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return false;
    reg.WriteDword("DateTimeFrom", static_cast<std::uint32_t>(time));
    return reg.Close() == platform::RS_SUCCESS;
}

std::string FormatColumnWidths(const std::vector<int>& widths)
{
    std::string text;
    for (const int width : widths)
        text += std::to_string(width) + ' ';
    if (!text.empty())
        text.pop_back();
    return text;
}

void ParseColumnWidths(const std::string& text, std::vector<int>& widths)
{
    std::istringstream tokens(text);
    std::string token;
    // Columns are filled in order while tokens last. The first token that is not a whole
    // non-negative decimal number ends parsing, so "120 x 90" into three columns sets only the
    // first. Extra tokens are ignored.
    for (std::size_t column = 0; column < widths.size() && tokens >> token; ++column) {
        int width = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), width);
        if (ec != std::errc() || end != token.data() + token.size() || width < 0)
            return;
        widths[column] = width;
    }
}

void ReadColumnWidths(const std::string& key, std::vector<int>& widths)
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(key));
    // The size of `widths` gives the column count and its values stay as defaults for columns the
    // stored text does not set.
    ParseColumnWidths(reg.ReadString("ColumnWidth", ""), widths);
}

bool WriteColumnWidths(const std::string& key, const std::vector<int>& widths)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return false;
    reg.WriteString("ColumnWidth", FormatColumnWidths(widths));
    return reg.Close() == platform::RS_SUCCESS;
}

std::vector<std::string> ReadShownColumns(const std::string& key, const std::string& valueName)
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(key));
    // Names are the whitespace-separated tokens of the value; a missing value gives no names.
    std::istringstream tokens(reg.ReadString(valueName, ""));
    std::vector<std::string> names;
    for (std::string name; tokens >> name;)
        names.push_back(name);
    return names;
}

bool WriteShownColumns(const std::string& key, const std::vector<std::string>& names,
                       const std::string& valueName)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(key)) != platform::RS_SUCCESS)
        return false;
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    reg.WriteString(valueName, text);
    return reg.Close() == platform::RS_SUCCESS;
}

AddHostChoices ReadAddHostChoices()
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(kKeyAddHost));
    AddHostChoices choices;
    // Both switches are read with default 0, the user name with the empty text.
    choices.bVerifyConnection = reg.ReadDword("VerifyConnection", 0);
    choices.bLogin = reg.ReadDword("Login", 0);
    choices.strUserName = reg.ReadString("UserName", "");
    return choices;
}

bool WriteAddHostChoices(const AddHostChoices& choices)
{
    platform::CRegistryKey reg;
    if (reg.Create(ProgramKeyPath(kKeyAddHost)) != platform::RS_SUCCESS)
        return false;
    reg.WriteDword("VerifyConnection", choices.bVerifyConnection);
    reg.WriteDword("Login", choices.bLogin);
    reg.WriteString("UserName", choices.strUserName);
    return reg.Close() == platform::RS_SUCCESS;
}
