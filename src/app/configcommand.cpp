#include "app/configcommand.h"

#include "persist/appsettings.h"
#include "platform/registry/registrykey.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace {

// A DWORD as written by people: unsigned, or negative for the signed ones
// (taken modulo 2^32 like the store's own reader).
std::optional<std::uint32_t> ParseNumber(const std::string& text)
{
    std::int64_t number = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, number, 10);
    if (text.empty() || ec != std::errc() || end != last || number < INT32_MIN ||
        number > static_cast<std::int64_t>(UINT32_MAX))
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// A stored DWORD as the program reads it.
std::int64_t NumberAsRead(std::uint32_t number, SettingKind kind)
{
    if (kind == SettingKind::SignedNumber)
        return static_cast<std::int32_t>(number);
    return number;
}

bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A secret is at most this long; the rest of a longer line is dropped.
constexpr std::size_t kMaxSecretLength = 4096;

void Wipe(std::string& secret)
{
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = '\0';
    secret.clear();
}

// The terminal's settings while echo is off, for the signal handler that
// puts them back when the user interrupts the prompt.
termios g_savedTerminal{};

extern "C" void RestoreTerminalAndDie(int signalNumber)
{
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// One line from fd without its line end; false when nothing came (end of
// input straight away, or a read error).
bool ReadLine(int fd, std::string& line)
{
    line.clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return any;
        any = true;
        if (c == '\n')
            break;
        if (line.size() < kMaxSecretLength)
            line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The secret from standard input: typed at a terminal without echo after a
// prompt on err, or the first line of a pipe or file.
bool ReadSecret(const std::string& shown, std::FILE* err, std::string& secret)
{
    termios terminal{};
    if (!::isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &terminal) != 0)
        return ReadLine(STDIN_FILENO, secret);

    g_savedTerminal = terminal;
    using Handler = void (*)(int);
    const Handler oldInt = std::signal(SIGINT, RestoreTerminalAndDie);
    const Handler oldTerm = std::signal(SIGTERM, RestoreTerminalAndDie);
    const Handler oldQuit = std::signal(SIGQUIT, RestoreTerminalAndDie);
    termios quiet = terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Asked only now: what is typed from here on is not echoed.
    std::fprintf(err, "%s (not shown): ", shown.c_str());
    std::fflush(err);
    const bool read = ReadLine(STDIN_FILENO, secret);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal);
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    std::signal(SIGQUIT, oldQuit);
    return read;
}

int SetValue(const std::string& key, const std::string& name, const std::string& value,
             const std::optional<SettingInfo>& known, const std::string& shown, std::FILE* err)
{
    platform::CRegistryKey reg;
    const long opened = reg.Create(ProgramKeyPath(key));
    if (opened == platform::RS_INVALID_PARAMETER) {
        std::fprintf(err, "Invalid setting path '%s'.\n", shown.c_str());
        return 2;
    }
    if (opened != platform::RS_SUCCESS) {
        std::fprintf(err, "Cannot write the settings store.\n");
        return 1;
    }

    const bool knownNumber = known && IsNumberKind(known->kind);
    const bool knownText = known && !knownNumber;
    const std::optional<std::uint32_t> number = ParseNumber(value);
    if (knownNumber && !number) {
        std::fprintf(err, "%s takes a number.\n", shown.c_str());
        return 2;
    }
    if (knownNumber && known->range &&
        !known->range->Contains(NumberAsRead(*number, known->kind))) {
        std::fprintf(err, "%s takes a number from %lld to %lld.\n", shown.c_str(),
                     static_cast<long long>(known->range->low),
                     static_cast<long long>(known->range->high));
        return 2;
    }
    if (number && (knownNumber || (!knownText && AllDigits(value))))
        reg.WriteDword(name, *number);
    else
        reg.WriteString(name, value);

    if (reg.Close() != platform::RS_SUCCESS) {
        std::fprintf(err, "Cannot write the settings store.\n");
        return 1;
    }
    return 0;
}

int PrintValue(const std::string& key, const std::string& name,
               const std::optional<SettingInfo>& known, const std::string& shown, std::FILE* out,
               std::FILE* err)
{
    platform::CRegistryKey reg;
    if (reg.Open(ProgramKeyPath(key)) == platform::RS_INVALID_PARAMETER) {
        std::fprintf(err, "Invalid setting path '%s'.\n", shown.c_str());
        return 2;
    }
    if (!reg.HasValue(name)) {
        if (reg.Result() == platform::RS_INVALID_PARAMETER) {
            std::fprintf(err, "Invalid setting path '%s'.\n", shown.c_str());
            return 2;
        }
        if (known && known->defaultText)
            std::fprintf(err, "%s is not set (default: %s).\n", shown.c_str(),
                         known->defaultText->c_str());
        else
            std::fprintf(err, "%s is not set.\n", shown.c_str());
        return 1;
    }

    if (known && IsNumberKind(known->kind)) {
        const std::uint32_t number = reg.ReadDword(name, 0);
        if (reg.Result() == platform::RS_SUCCESS) {
            const std::string text = std::to_string(NumberAsRead(number, known->kind));
            std::fprintf(out, "%s\n", text.c_str());
            return 0;
        }
        // Not a number: show what is stored, as the program would ignore it.
    }
    const std::string text = reg.ReadString(name, "");
    std::fprintf(out, "%s\n", text.c_str());
    return 0;
}

} // namespace

int RunConfigCommand(const std::string& argument, std::FILE* out, std::FILE* err)
{
    const std::size_t equals = argument.find('=');
    std::string path = argument.substr(0, equals);
    while (!path.empty() && path.front() == '\\')
        path.erase(0, 1);
    const std::size_t slash = path.rfind('\\');
    std::string key = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        std::fprintf(err, "Invalid setting path '%s'.\n", path.c_str());
        return 2;
    }

    const std::optional<SettingInfo> known = FindKnownSetting(key, name);
    if (known) {
        key = known->key;
        name = known->name;
    }
    const std::string shown = key.empty() ? name : key + "\\" + name;

    const bool secret = known && known->kind == SettingKind::Secret;
    if (equals != std::string::npos) {
        if (secret)
            std::fprintf(err,
                         "Note: other users can see command lines. Give '%s' without a value "
                         "to type it instead.\n",
                         shown.c_str());
        return SetValue(key, name, argument.substr(equals + 1), known, shown, err);
    }
    if (!secret)
        return PrintValue(key, name, known, shown, out, err);

    // A secret is never printed: asking for it sets it from standard input,
    // so that it does not appear on the command line.
    std::string value;
    if (!ReadSecret(shown, err, value)) {
        std::fprintf(err, "%s: nothing read from standard input, nothing changed.\n",
                     shown.c_str());
        return 1;
    }
    const int result = SetValue(key, name, value, known, shown, err);
    Wipe(value);
    return result;
}
