// The description of the settings (persist/appsettings.h) is the one copy
// of their names, types, defaults and ranges: these tests hold it together
// and keep the manual's table of settings made from it.

#include "persist/appsettings.h"

#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

const std::string kReferencePath =
    std::string(TALVANE_SOURCE_DIR) + "/docs/manual/settings-reference.md";

const char* TypeText(SettingKind kind)
{
    switch (kind) {
    case SettingKind::Flag:
        return "flag";
    case SettingKind::Number:
        return "number";
    case SettingKind::SignedNumber:
        return "signed number";
    case SettingKind::Text:
        return "text";
    case SettingKind::Secret:
        return "secret text";
    }
    return "";
}

// A text as one Markdown table cell: line ends shown as \r\n, pipes escaped.
std::string Cell(const std::string& text)
{
    std::string cell;
    for (const char c : text) {
        if (c == '\r')
            cell += "\\r";
        else if (c == '\n')
            cell += "\\n";
        else if (c == '|')
            cell += "\\|";
        else
            cell += c;
    }
    return cell;
}

std::string DefaultText(const SettingDescription& row)
{
    if (IsNumberKind(row.kind))
        return "`" + std::to_string(row.numberDefault) + "`";
    const std::string text = row.kind == SettingKind::Secret ? "" : row.textDefault;
    return text.empty() ? "empty" : "`" + Cell(text) + "`";
}

std::string RangeText(const SettingDescription& row)
{
    if (!row.range)
        return "";
    return std::to_string(row.range->low) + " to " + std::to_string(row.range->high);
}

// The manual page docs/manual/settings-reference.md.
std::string ReferencePage()
{
    std::string page = "---\ntitle: Settings reference\n---\n\n"
                       "<!-- Generated from the description of the settings; do not edit. -->\n\n"
                       "Every value of the settings store (`~/.config/Vondrake/Talvane.conf`) "
                       "below the program's key, as\n`talvane --config 'KEY\\Value'` reads and "
                       "sets it. A missing value has its default.\n`talvane --config` refuses "
                       "a number outside its range; a flag is 0 (off) or 1 (on).\n"
                       "The tags of the texts (`#HOSTNAME#`, ...) are listed in [Webhooks and "
                       "programs](webhooks.html).\n\n"
                       "| Key | Value | Type | Default | Range | Meaning |\n"
                       "|---|---|---|---|---|---|\n";
    for (const SettingDescription& row : SettingDescriptions()) {
        page += "| `" + std::string(row.key) + "` | `" + row.name + "` | " + TypeText(row.kind) +
                " | " + DefaultText(row) + " | " + RangeText(row) + " | " + Cell(row.description) +
                " |\n";
    }
    return page;
}

TEST(SettingsReference, ManualTableIsCurrent)
{
    const std::string expected = ReferencePage();
    if (std::getenv("TALVANE_UPDATE_REFERENCE") != nullptr) {
        std::ofstream(kReferencePath, std::ios::binary) << expected;
        GTEST_SKIP() << "wrote " << kReferencePath;
    }
    EXPECT_EQ(ReadFile(kReferencePath), expected)
        << kReferencePath << " differs from the description of the settings; regenerate it with "
        << "TALVANE_UPDATE_REFERENCE=1 build/asan/tests/test_persist_settingsreference";
}

// Every row is one value of its own whose kind fits its member, whose
// default lies in its range and whose manual line is one sentence.
TEST(SettingsReference, DescriptionIsConsistent)
{
    std::set<std::string> seen;
    for (const SettingDescription& row : SettingDescriptions()) {
        const std::string where = std::string(row.key) + "\\" + row.name;
        EXPECT_TRUE(seen.insert(where).second) << where << " twice";
        const bool number = std::holds_alternative<NumberSetting>(row.field);
        const bool signedNumber = std::holds_alternative<SignedSetting>(row.field);
        EXPECT_EQ(number, row.kind == SettingKind::Flag || row.kind == SettingKind::Number)
            << where;
        EXPECT_EQ(signedNumber, row.kind == SettingKind::SignedNumber) << where;
        EXPECT_EQ(row.range.has_value() && !IsNumberKind(row.kind), false) << where;
        if (row.range) {
            EXPECT_TRUE(row.range->Contains(row.numberDefault)) << where;
        }
        const std::string description = row.description;
        EXPECT_TRUE(!description.empty() && description.back() == '.' &&
                    description.find('\n') == std::string::npos)
            << where;
        const std::optional<SettingInfo> info = FindKnownSetting(row.key, row.name);
        ASSERT_TRUE(info) << where;
        EXPECT_EQ(info->range, row.range) << where;
    }
    EXPECT_EQ(FindKnownSetting("settings\\email", "smtpport")->defaultText, "25");
    EXPECT_FALSE(FindKnownSetting("Settings\\Email", "SMTPPassword")->defaultText);
}

TEST(SettingsReference, ClampToRange)
{
    struct Case {
        NumberSetting field;
        std::uint32_t value;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {&AppSettingsData::m_nQueryInterval, 0, 1},
        {&AppSettingsData::m_nQueryInterval, 7, 7},
        {&AppSettingsData::m_nQueryInterval, 86400, 3600},
        {&AppSettingsData::m_nOnlineTimeout, 5, 100},
        {&AppSettingsData::m_nOnlineTimeout, 4294967295u, 120000},
        // Without a range the value is kept.
        {&AppSettingsData::m_nLoggingLevel, 4294967295u, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClampToRange(c.field, c.value), c.expected) << c.value;
}

} // namespace
