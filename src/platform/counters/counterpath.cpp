/*
 * Splits a counter path of the form \\machine\object(instance#n)\counter into a CounterPath and
 * writes one back in the same form; the machine part and the instance in parentheses are optional.
 * A trailing '#' with one to nine digits in the instance is read as the occurrence number, unless
 * the caller asks to keep it as part of the name.
 */
#include "platform/counters/counterpath.h"

#include <string_view>

namespace counters {

namespace {

// Nine digits reach at most 999999999, which is below INT_MAX, so the decimal loop in
// ParseCounterPath cannot overflow.
constexpr std::size_t kMaxOccurrenceDigits = 9; // fits an int

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Position of the '#' that starts a trailing occurrence in name, or npos.
// The part before it must not be empty.
std::size_t OccurrenceMark(std::string_view name)
{
    // The last '#' is taken, so "a#1#2" means occurrence 2 of "a#1". A '#' at position 0 is
    // refused because it would leave the name empty.
    const std::size_t hash = name.rfind('#');
    if (hash == std::string_view::npos || hash == 0)
        return std::string_view::npos;
    const std::string_view digits = name.substr(hash + 1);
    if (digits.empty() || digits.size() > kMaxOccurrenceDigits)
        return std::string_view::npos;
    for (char c : digits) {
        if (!IsDigit(c))
            return std::string_view::npos;
    }
    return hash;
}

} // namespace

bool ParseCounterPath(const std::string& path, CounterPath* out, bool splitOccurrence)
{
    if (out == nullptr)
        return false;
    std::string_view rest(path);
    if (rest.size() < 2 || rest[0] != '\\')
        return false;

    CounterPath parsed;
    // A second backslash starts a machine name, which ends at the next backslash. An empty machine
    // name fails, and so does a path with no backslash after the machine.
    if (rest[1] == '\\') {
        rest.remove_prefix(2);
        const std::size_t end = rest.find('\\');
        if (end == 0 || end == std::string_view::npos)
            return false;
        parsed.machine = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    } else {
        rest.remove_prefix(1);
    }

    // Counter names hold no backslash, instance names may: the counter is
    // what follows the last one.
    const std::size_t last = rest.rfind('\\');
    if (last == std::string_view::npos || last + 1 == rest.size())
        return false;
    parsed.counter = rest.substr(last + 1);
    std::string_view middle = rest.substr(0, last);

    // The first '(' ends the object, and the instance runs to the final ')'. For example,
    // "Process(a(b))" gives the instance "a(b)".
    const std::size_t open = middle.find('(');
    std::string_view object = middle;
    if (open != std::string_view::npos) {
        if (middle.back() != ')')
            return false;
        object = middle.substr(0, open);
        std::string_view instance = middle.substr(open + 1, middle.size() - open - 2);
        if (instance.empty())
            return false;
        const std::size_t mark =
            splitOccurrence ? OccurrenceMark(instance) : std::string_view::npos;
        // For example, "disk#12" gives occurrence 12 and instance "disk".
        if (mark != std::string_view::npos) {
            int k = 0;
            for (char c : instance.substr(mark + 1))
                k = k * 10 + (c - '0');
            parsed.occurrence = k;
            instance = instance.substr(0, mark);
        }
        parsed.instance = instance;
    }
    // Refuses a stray ')' or backslash. For example, "\A\B\C" leaves "A\B" as the object, which
    // fails here.
    if (object.empty() || object.find_first_of("\\()") != std::string_view::npos)
        return false;
    parsed.object = object;
    *out = std::move(parsed);
    return true;
}

bool ParseCounterPath(const std::string& path, CounterPath* out)
{
    return ParseCounterPath(path, out, true);
}

std::string MakeCounterPath(const CounterPath& path)
{
    std::string text;
    text.reserve(path.machine.size() + path.object.size() + path.instance.size() +
                 path.counter.size() + 16);
    text += '\\';
    if (!path.machine.empty()) {
        text += '\\';
        text += path.machine;
        text += '\\';
    }
    text += path.object;
    if (!path.instance.empty()) {
        text += '(';
        text += path.instance;
        // An instance that already ends in "#digits" always gets a mark. So "disk#1" with
        // occurrence 0 is written as "disk#1#0" and parses back unchanged.
        if (path.occurrence > 0 || OccurrenceMark(path.instance) != std::string_view::npos) {
            text += '#';
            text += std::to_string(path.occurrence);
        }
        text += ')';
    }
    text += '\\';
    text += path.counter;
    return text;
}

} // namespace counters
