/*
 * Keeps the autostart entry and the .tvf file association as freedesktop files under the user's
 * XDG directories, and checks whether they point at a given program. Every write goes through
 * WriteFileAtomically, and every check reads a desktop entry's main group with ReadDesktopEntry
 * and compares the first Exec argument with the program path. An Exec value is built by
 * DesktopExecArgument and read back by UnescapeStringValue followed by DesktopExecProgram, so
 * these sides must keep undoing each other's escapes in reverse order. After the association files
 * change, the user's MIME and desktop databases are rebuilt by spawning their tools.
 */
#include "platform/registry/desktopintegration.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

// The current environment, handed unchanged to the spawned refresh tools.
extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// One file name serves both the autostart entry and the file handler entry, which live in
// different folders.
constexpr const char* kEntryFileName = "talvane.desktop";
constexpr const char* kTypeFileName = "talvane.xml";

std::string HomeDir()
{
    // A set, non-empty HOME wins; otherwise the passwd entry's home folder is used, and "/" when
    // even that lookup fails.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

// XDG base directory: the variable when it holds an absolute path (the base
// directory rules ignore relative ones), else the default under HOME.
fs::path XdgDir(const char* variable, const char* defaultUnderHome)
{
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return value;
    return fs::path(HomeDir()) / defaultUnderHome;
}

fs::path ConfigHome()
{
    return XdgDir("XDG_CONFIG_HOME", ".config");
}

fs::path DataHome()
{
    return XdgDir("XDG_DATA_HOME", ".local/share");
}

bool ReadWholeFile(const fs::path& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    // An empty file still succeeds with an empty text; only a read error on the file stream
    // reports failure.
    return !in.bad();
}

// Writes through a temporary file in the same folder and renames it, so a
// reader never sees half an entry.
bool WriteFileAtomically(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return false;
    // The pid suffix keeps two processes writing the same entry from sharing one temporary file;
    // the rename then replaces any existing entry in one step.
    const fs::path temp = path.string() + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        out.flush();
        // A failed write or flush leaves the old entry untouched and removes the partial temporary
        // file.
        if (!out) {
            out.close();
            fs::remove(temp, ec);
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool RemoveFile(const fs::path& path)
{
    std::error_code ec;
    // A file that is already gone is not an error, so clearing an option that was never set still
    // succeeds.
    fs::remove(path, ec);
    return !ec;
}

// Undoes the escapes of a desktop-entry string value (\s \n \t \r \\).
std::string UnescapeStringValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone trailing backslash is kept as it is, and unknown escapes such as \x keep their
        // backslash.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += next;
            break;
        }
    }
    return out;
}

struct DesktopEntry {
    std::string exec;
    std::string mimeType;
    bool disabled = false; // Hidden=true or the desktop's own "off" switch
};

// The keys of the [Desktop Entry] group that decide whether the entry is ours.
bool ReadDesktopEntry(const fs::path& path, DesktopEntry& entry)
{
    std::string text;
    if (!ReadWholeFile(path, text))
        return false;
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        // Strips the carriage return of CRLF line ends so keys and the group header still compare
        // exactly.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Only keys of the [Desktop Entry] group count; any other group header switches
            // reading off until that group appears again.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // Spaces around '=' are dropped; localized variants such as Exec[xx] keep their bracket
        // and match no key here.
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::size_t start = eq + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        const std::string value = UnescapeStringValue(std::string_view(line).substr(start));
        // A repeated key overwrites the earlier value, and once disabled is set a later
        // Hidden=false does not clear it.
        if (key == "Exec")
            entry.exec = value;
        else if (key == "MimeType")
            entry.mimeType = value;
        else if (key == "Hidden" && value == "true")
            entry.disabled = true;
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            entry.disabled = true;
    }
    return true;
}

// Matches whole non-empty items of a ';'-separated list: in "text/plain;application/x-talvane;"
// the item application/x-talvane matches, a shorter prefix of it does not, and the empty item
// after the last ';' never matches.
bool ListContains(const std::string& semicolonList, const std::string& item)
{
    std::size_t start = 0;
    while (start <= semicolonList.size()) {
        std::size_t end = semicolonList.find(';', start);
        if (end == std::string::npos)
            end = semicolonList.size();
        if (semicolonList.compare(start, end - start, item) == 0 && end > start)
            return true;
        start = end + 1;
    }
    return false;
}

bool EntryStarts(const fs::path& path, const std::string& programPath)
{
    DesktopEntry entry;
    // An empty program path, a missing or unreadable file and a disabled entry all read as not
    // set.
    if (programPath.empty() || !ReadDesktopEntry(path, entry) || entry.disabled)
        return false;
    // Only the first Exec argument is compared, so the trailing /i or %f does not affect the
    // result.
    return DesktopExecProgram(entry.exec) == programPath;
}

// Runs a desktop database tool without a shell and waits for it; a missing
// tool or a failure changes nothing (the desktop notices the files later).
void RunRefreshTool(const char* tool, const fs::path& folder)
{
    std::error_code ec;
    // Skips the tool when its database folder does not exist yet.
    if (!fs::is_directory(folder, ec))
        return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    // The tool's standard streams go to /dev/null so its output never mixes with this program's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = tool;
    std::string argument = folder.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH, so a tool that is not installed only makes rc non-zero and the
    // function returns.
    const int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return;
    int status = 0;
    // Waits for the child so the database is rebuilt before the caller goes on, retrying when a
    // signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void RefreshFileTypes()
{
    RunRefreshTool("update-mime-database", DataHome() / "mime");
    RunRefreshTool("update-desktop-database", DataHome() / "applications");
}

} // namespace

std::string ProgramPath()
{
    std::error_code ec;
    // The kernel's link to the running executable; any error, such as no /proc, yields the empty
    // path that every Set and Is function here rejects.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

std::string AutostartEntryPath()
{
    return (ConfigHome() / "autostart" / kEntryFileName).string();
}

std::string FileTypePath()
{
    return (DataHome() / "mime" / "packages" / kTypeFileName).string();
}

std::string FileHandlerPath()
{
    return (DataHome() / "applications" / kEntryFileName).string();
}

std::optional<std::string> DesktopExecArgument(const std::string& argument)
{
    // Quoting rule of the Exec key, then the escapes of string values
    // (applied last because readers undo them first).
    std::string quoted = "\"";
    // Example: /opt/a$b is quoted as "/opt/a\$b" and then escaped to "/opt/a\\$b"; a % is doubled
    // to %% so it is not read as a field code.
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        // Any control byte or DEL makes the whole argument unusable and yields nothing; bytes of
        // 0x80 and above pass through unchanged.
        if (byte < 0x20 || byte == 0x7F)
            return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    escaped.reserve(quoted.size());
    for (const char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string DesktopExecProgram(const std::string& execValue)
{
    std::size_t i = 0;
    // Expects a value already freed of the string escapes by ReadDesktopEntry; leading spaces and
    // tabs are skipped.
    while (i < execValue.size() && (execValue[i] == ' ' || execValue[i] == '\t'))
        ++i;
    std::string program;
    // A quoted first argument ends at the next unescaped quote, or at the end of the value when it
    // is never closed; only the four Exec escapes are undone, and any other backslash stays.
    if (i < execValue.size() && execValue[i] == '"') {
        for (++i; i < execValue.size() && execValue[i] != '"'; ++i) {
            const char c = execValue[i];
            if (c == '\\' && i + 1 < execValue.size()) {
                const char next = execValue[i + 1];
                if (next == '"' || next == '`' || next == '$' || next == '\\') {
                    program += next;
                    ++i;
                    continue;
                }
            }
            program += c;
        }
    } else {
        // An unquoted first argument ends at the first space or tab.
        while (i < execValue.size() && execValue[i] != ' ' && execValue[i] != '\t')
            program += execValue[i++];
    }
    std::string unpercented;
    // Collapses each %% back to %, reversing DesktopExecArgument, e.g. 50%%x gives 50%x.
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercented += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%')
            ++k;
    }
    return unpercented;
}

bool IsStartWithDesktopSet(const std::string& programPath)
{
    return EntryStarts(AutostartEntryPath(), programPath);
}

bool SetStartWithDesktop(const std::string& programPath)
{
    const std::optional<std::string> program = DesktopExecArgument(programPath);
    if (programPath.empty() || !program)
        return false;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Talvane\n"
                              "Comment=Performance monitor for the computers of a local network\n"
                              "Exec=" +
                              *program +
                              " /i\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomically(AutostartEntryPath(), entry);
}

bool ClearStartWithDesktop()
{
    return RemoveFile(AutostartEntryPath());
}

bool IsFileAssociationSet(const std::string& programPath)
{
    std::string typeText;
    if (!ReadWholeFile(FileTypePath(), typeText))
        return false;
    // A plain text search rather than an XML parse: both the type attribute and the *.tvf glob
    // must appear somewhere in the file.
    const std::string typeAttribute = std::string("type=\"") + kTvfMimeType + "\"";
    if (typeText.find(typeAttribute) == std::string::npos ||
        typeText.find("pattern=\"*.tvf\"") == std::string::npos)
        return false;
    DesktopEntry handler;
    // The handler must also list the type in its MimeType key, and a disabled handler counts as
    // unset.
    if (programPath.empty() || !ReadDesktopEntry(FileHandlerPath(), handler) || handler.disabled ||
        !ListContains(handler.mimeType, kTvfMimeType))
        return false;
    return DesktopExecProgram(handler.exec) == programPath;
}

bool SetFileAssociation(const std::string& programPath)
{
    const std::optional<std::string> program = DesktopExecArgument(programPath);
    if (programPath.empty() || !program)
        return false;
    const std::string handler = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Talvane\n"
                                "GenericName=Performance Monitor\n"
                                "Comment=Open Talvane sessions\n"
                                "Exec=" +
                                *program +
                                " %f\n"
                                "Icon=talvane\n"
                                "MimeType=" +
                                std::string(kTvfMimeType) +
                                ";\n"
                                "Terminal=false\n"
                                "Categories=System;Monitor;\n";
    const std::string type =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"" +
        std::string(kTvfMimeType) +
        "\">\n"
        "    <comment>Talvane File</comment>\n"
        "    <sub-class-of type=\"application/xml\"/>\n"
        "    <glob pattern=\"*.tvf\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n";
    // The type file is written only when the handler write succeeded, and the databases are
    // refreshed either way, even when nothing was written.
    const bool written = WriteFileAtomically(FileHandlerPath(), handler) &&
                         WriteFileAtomically(FileTypePath(), type);
    RefreshFileTypes();
    return written;
}

bool ClearFileAssociation()
{
    // Only the type mapping is removed; the handler entry stays, and IsFileAssociationSet then
    // reads unset because the mapping file is missing.
    const bool removed = RemoveFile(FileTypePath());
    RefreshFileTypes();
    return removed;
}

} // namespace platform
