/*
 * Implements --log: prints the application log or the report log of a database data source, or
 * deletes whole days of it. RunLogCommand loads the settings for the default level, and
 * ParseOptions fills a LogOptions. Then either Delete runs, or a CLogQuery streams blocks to a
 * CLogPrinter. The printer writes TSV, CSV and JSON rows as each block arrives. Table rows are
 * held until End, because the column widths depend on every row. Host names and addresses arrive
 * as indexes into a string pool that grows with each block.
 */
#include "app/logcommand.h"
#include "app/commandtext.h"

#include "dblog/logquery.h"
#include "dblog/texts.h"
#include "persist/appsettings.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "Usage: talvane --log applog|report DSN [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                     [--ip PATTERN] [--level error|warn|info|debug]\n"
    "                     [--format table|tsv|csv|json] [--delete [--yes]]\n";

// Order must match kFormats in ParseOptions, whose found position is cast to this enum.
enum OutputFormat { OF_TABLE, OF_TSV, OF_CSV, OF_JSON };

struct LogOptions {
    LogFilter filter;
    OutputFormat format = OF_TABLE;
    // Record whether --from and --to were given, because filter.from and filter.to already default
    // to today.
    bool bFrom = false;
    bool bTo = false;
    bool bDelete = false;
    bool bYes = false;
};

// A level's number is its position here: ParseOptions stores the index of the name it finds, and
// AppTexts indexes kLevelTexts by the clamped type.
const char* const kLevelNames[] = {"error", "warn", "info", "debug"};
const char* const kLevelTexts[] = {"Error", "Warn", "Info", "Debug"};

bool ParseOptions(const std::vector<std::string>& args, LogOptions& o)
{
    // The first word must name the table and the second is the DSN. A DSN starting with '-' is
    // refused, so an option is never taken as a DSN.
    if (args.size() < 2 || (args[0] != "applog" && args[0] != "report") || args[1].empty() ||
        args[1][0] == '-')
        return false;
    o.filter.table = args[0] == "applog" ? LT_APPLOG : LT_REPORTLOG;
    o.filter.strDsn = args[1];
    o.filter.from = o.filter.to = LogToday();
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --delete and --yes stand alone. Every other option consumes the next word, so an option
        // in last place without a value fails.
        if (arg == "--delete") {
            o.bDelete = true;
            continue;
        }
        if (arg == "--yes") {
            o.bYes = true;
            continue;
        }
        if (i + 1 >= args.size())
            return false;
        const std::string& value = args[++i];
        if (arg == "--from") {
            o.bFrom = ParseLogDate(value, o.filter.from);
            if (!o.bFrom)
                return false;
        } else if (arg == "--to") {
            o.bTo = ParseLogDate(value, o.filter.to);
            if (!o.bTo)
                return false;
        } else if (arg == "--ip") {
            o.filter.strIp = value;
        } else if (arg == "--level") {
            // Level names match exactly and in lower case only; "Error" is refused.
            const auto it = std::find(std::begin(kLevelNames), std::end(kLevelNames), value);
            if (it == std::end(kLevelNames))
                return false;
            o.filter.nLevel = static_cast<int>(it - std::begin(kLevelNames));
        } else if (arg == "--format") {
            static const char* const kFormats[] = {"table", "tsv", "csv", "json"};
            const auto it = std::find(std::begin(kFormats), std::end(kFormats), value);
            if (it == std::end(kFormats))
                return false;
            o.format = static_cast<OutputFormat>(it - std::begin(kFormats));
        } else {
            return false;
        }
    }
    // Deleting needs both dates given explicitly, so a delete never defaults to today. Example:
    // "--delete --from 2024-01-01" alone fails.
    return !o.bDelete || (o.bFrom && o.bTo);
}

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles each inner quote.
// Example: a"b,c becomes "a""b,c".
std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// One value of a raw row: its text and whether it is a number or unknown.
struct RawField {
    std::string strText;
    bool bNumber = false;
    bool bNull = false;
};

// These names are the TSV and CSV header and the JSON keys. The report header has four fixed
// columns, then one column per report value, in the order the fields are built.
std::vector<std::string> RawHeader(LogTable table)
{
    if (table == LT_APPLOG)
        return {"APP_ID",          "APP_ADDTIME", "APP_HOSTNAME",
                "APP_HOSTADDRESS", "APP_TYPE",    "APP_MESSAGE"};
    std::vector<std::string> header = {"REP_ID", "REP_ADDTIME", "REP_HOSTNAME", "REP_HOSTADDRESS"};
    for (int i = 0; i < kReportValues; ++i)
        header.emplace_back(ReportValueName(i));
    return header;
}

class CLogPrinter {
public:
    CLogPrinter(LogTable table, OutputFormat format, std::FILE* out)
        : m_table(table), m_format(format), m_out(out), m_header(RawHeader(table))
    {
    }

    // Must run before the first Block: it writes the header line for TSV and CSV, or the opening
    // bracket for JSON.
    void Begin()
    {
        if (m_format == OF_TSV || m_format == OF_CSV)
            WriteRaw(Fields(m_header));
        else if (m_format == OF_JSON)
            std::fputs("[", m_out);
    }

    void Block(LogBlock&& block)
    {
        // A block's new strings are appended before its rows are read, because a row's host fields
        // index the pool by position over every block seen so far.
        m_pool.insert(m_pool.end(), block.newStrings.begin(), block.newStrings.end());
        for (const AppLogRecord& r : block.appRows)
            Row(AppFields(r), AppTexts(r));
        for (const ReportLogRecord& r : block.reportRows)
            Row(ReportFields(r), ReportTexts(r));
        // Flushed per block, so streamed formats appear while the query is still running.
        std::fflush(m_out);
    }

    // Returns the rows printed.
    std::size_t End()
    {
        // Rows end without a newline, so the closing bracket gets its own line. With no rows the
        // output is "[]".
        if (m_format == OF_JSON)
            std::fputs(m_nRows == 0 ? "]\n" : "\n]\n", m_out);
        if (m_format == OF_TABLE && !m_rows.empty())
            PrintTable();
        std::fflush(m_out);
        return m_nRows;
    }

private:
    static std::vector<RawField> Fields(const std::vector<std::string>& texts)
    {
        std::vector<RawField> fields;
        for (const std::string& str : texts)
            fields.push_back({str, false, false});
        return fields;
    }

    std::vector<RawField> AppFields(const AppLogRecord& r) const
    {
        // Number fields are marked so that JSON writes them without quotes.
        return {{std::to_string(r.nId), true, false},   {LogTimeText(r.time), false, false},
                {m_pool[r.nHostName], false, false},    {m_pool[r.nHostAddress], false, false},
                {std::to_string(r.nType), true, false}, {r.strMessage, false, false}};
    }

    std::vector<RawField> ReportFields(const ReportLogRecord& r) const
    {
        std::vector<RawField> fields = {{std::to_string(r.nId), true, false},
                                        {LogTimeText(r.time), false, false},
                                        {m_pool[r.nHostName], false, false},
                                        {m_pool[r.nHostAddress], false, false}};
        for (int i = 0; i < kReportValues; ++i)
            fields.push_back(
                {r.IsNull(i) ? std::string() : std::to_string(r.anValues[i]), true, r.IsNull(i)});
        return fields;
    }

    std::vector<std::string> AppTexts(const AppLogRecord& r) const
    {
        // Display texts are built only for the table; the other formats use the raw fields alone.
        if (m_format != OF_TABLE)
            return {};
        const auto orNa = [this](std::uint32_t n) {
            return m_pool[n].empty() ? std::string("N/A") : m_pool[n];
        };
        // The type is clamped to 0..3 before it indexes kLevelTexts. A negative type shows as
        // Error and a type above 3 shows as Debug.
        const int nLevel = std::clamp(r.nType, 0, 3);
        return {kLevelTexts[nLevel], FormatLogTime(r.time, "%c"), orNa(r.nHostName),
                orNa(r.nHostAddress), r.strMessage};
    }

    std::vector<std::string> ReportTexts(const ReportLogRecord& r) const
    {
        if (m_format != OF_TABLE)
            return {};
        std::vector<std::string> texts = {FormatLogTime(r.time, "%c"), m_pool[r.nHostName],
                                          m_pool[r.nHostAddress]};
        for (int i = 0; i < kReportValues; ++i)
            texts.push_back(FormatReportValue(r, i));
        return texts;
    }

    // Every format counts the row, so End returns the count for all of them.
    void Row(const std::vector<RawField>& fields, std::vector<std::string>&& texts)
    {
        ++m_nRows;
        switch (m_format) {
        case OF_TABLE:
            m_rows.push_back(std::move(texts));
            break;
        case OF_TSV:
        case OF_CSV:
            WriteRaw(fields);
            break;
        case OF_JSON: {
            // The first JSON row opens with "\n{" and later rows with ",\n{", so no trailing comma
            // is ever written.
            std::string line = m_nRows == 1 ? "\n{" : ",\n{";
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // Keys are taken from m_header by position, so fields must be built in header
                // order.
                line += (i == 0 ? "" : ", ") + JsonString(m_header[i]) + ": ";
                line += fields[i].bNull     ? "null"
                        : fields[i].bNumber ? fields[i].strText
                                            : JsonString(fields[i].strText);
            }
            std::fputs((line + "}").c_str(), m_out);
            break;
        }
        }
    }

    void WriteRaw(const std::vector<RawField>& fields)
    {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i != 0)
                line += m_format == OF_CSV ? ',' : '\t';
            // TSV does no quoting; its text goes through Printable instead, while CSV uses
            // CsvField.
            line += m_format == OF_CSV ? CsvField(fields[i].strText) : Printable(fields[i].strText);
        }
        std::fputs((line + "\n").c_str(), m_out);
    }

    // Characters a text takes on the terminal (UTF-8 lead bytes).
    static std::size_t Width(const std::string& str)
    {
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). Example: "é", two
        // bytes, counts as 1.
        return static_cast<std::size_t>(std::count_if(str.begin(), str.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    }

    void PrintTable()
    {
        // AppTexts starts with the level, so for the application log "Level" is put before the
        // shared column titles. row[c] is read for every title, so each row needs that many cells.
        std::vector<std::string> titles;
        if (m_table == LT_APPLOG)
            titles.emplace_back("Level");
        for (const char* psz : LogColumnTitles(m_table))
            titles.emplace_back(psz);
        std::vector<std::size_t> widths(titles.size());
        // Cells are made printable before they are measured, so the widths fit the text actually
        // printed.
        for (auto& row : m_rows)
            for (std::string& cell : row)
                cell = Printable(cell);
        for (std::size_t c = 0; c < titles.size(); ++c) {
            widths[c] = Width(titles[c]);
            for (const auto& row : m_rows)
                widths[c] = std::max(widths[c], Width(row[c]));
        }
        // Report values are right-aligned, as in the window.
        const std::size_t nFirstValue = m_table == LT_REPORTLOG ? 3 : titles.size();
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string text;
            for (std::size_t c = 0; c < cells.size(); ++c) {
                // Left-aligned cells get their padding after them, except in the last column, so
                // lines carry no trailing blanks. Right-aligned cells get it before them. Example:
                // widths {5,3} and cells {"ab","c"} print "ab" plus 3 blanks, a 2-blank gap, then
                // "c".
                const std::string pad(widths[c] - Width(cells[c]), ' ');
                if (c != 0)
                    text += "  ";
                text += c >= nFirstValue ? pad + cells[c] : cells[c];
                if (c < nFirstValue && c + 1 != cells.size())
                    text += pad;
            }
            std::fputs((text + "\n").c_str(), m_out);
        };
        line(titles);
        // The rule line is one run of dashes per column width, laid out by the same line function.
        std::vector<std::string> rules;
        for (const std::size_t width : widths)
            rules.emplace_back(width, '-');
        line(rules);
        for (const auto& row : m_rows)
            line(row);
    }

    LogTable m_table;
    OutputFormat m_format;
    std::FILE* m_out;
    std::vector<std::string> m_header;
    std::vector<std::string> m_pool;
    std::vector<std::vector<std::string>> m_rows; // table form: all rows, for the widths
    std::size_t m_nRows = 0;
};

// Without --yes, asks on err and reads the answer from in, which must be a terminal. Only "y" or
// "yes" followed by a newline counts. Upper case, other text or end of input deletes nothing and
// returns 1.
int Delete(const LogOptions& o, std::FILE* out, std::FILE* err, std::FILE* in)
{
    const LogFilter& f = o.filter;
    if (!o.bYes) {
        if (isatty(fileno(in)) == 0) {
            std::fprintf(err, "talvane: --delete needs --yes when standard input is not a "
                              "terminal\n");
            return 2;
        }
        std::fprintf(err, "%s [y/N] ", DeleteQuestionText(f.table, f.from, f.to, f.strDsn).c_str());
        std::fflush(err);
        // A line longer than the buffer is read only in part, so it cannot equal either accepted
        // answer.
        char answer[16] = {};
        if (std::fgets(answer, sizeof answer, in) == nullptr ||
            (std::string_view(answer) != "y\n" && std::string_view(answer) != "yes\n")) {
            std::fprintf(err, "Nothing deleted.\n");
            return 1;
        }
    }
    std::string strError;
    // Starts at -1; if the value is still negative after success, the message leaves out the row
    // count.
    std::int64_t nDeleted = -1;
    if (DeleteLogDays(f.table, f.strDsn, f.from, f.to, strError, &nDeleted) != LD_OK) {
        std::fprintf(err, "%s\n", strError.c_str());
        return 1;
    }
    const char* pszTable = f.table == LT_APPLOG ? "TV_APPLOG" : "TV_REPORTLOG";
    if (nDeleted >= 0)
        std::fprintf(out, "Deleted %lld rows from %s in data source '%s'.\n",
                     static_cast<long long>(nDeleted), pszTable, f.strDsn.c_str());
    else
        std::fprintf(out, "Deleted the rows of those days from %s in data source '%s'.\n", pszTable,
                     f.strDsn.c_str());
    return 0;
}

} // namespace

int RunLogCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                  std::FILE* in)
{
    // Settings are loaded first so that the configured logging level becomes the default --level,
    // capped at 3 (debug).
    AppSettings().Load();
    LogOptions o;
    o.filter.nLevel =
        static_cast<int>(std::min(AppSettings().Value(&AppSettingsData::m_nLoggingLevel), 3u));
    if (!ParseOptions(arguments, o)) {
        std::fputs(kUsage, err);
        return 2;
    }
    if (o.bDelete)
        return Delete(o, out, err, in);

    CLogPrinter printer(o.filter.table, o.format, out);
    printer.Begin();
    CLogQuery query;
    std::string strError;
    // The callback returns true for every block, so the printer never stops the query early.
    const int nResult = query.Run(
        o.filter,
        [&](LogBlock&& block) {
            printer.Block(std::move(block));
            return true;
        },
        strError);
    if (nResult != LQ_OK) {
        std::fprintf(err, "%s\n", strError.c_str());
        return 1;
    }
    // The "no entries" text is printed only for the table, and on standard error, so TSV, CSV and
    // JSON output holds nothing but data.
    if (printer.End() == 0 && o.format == OF_TABLE)
        std::fprintf(err, "%s\n", DbLogText(IDS_LOG_NO_ENTRIES));
    return 0;
}
