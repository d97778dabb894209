// The standard-output lines that rules of several kinds share.
#include "report.h"

#include <cstdarg>
#include <string>


namespace {

// These are per thread, so each check's thread gathers into its own buffer and checks running side
// by side never share one.
thread_local bool gathering = false;
thread_local std::string gathered;

}  // namespace

check_lines::check_lines(bool gather)
{
    gathering = gather;
}

check_lines::~check_lines()
{
    // All gathered lines leave in a single write, then the buffer is emptied and gathering stops
    // for this thread.
    if (!gathered.empty())
        fwrite(gathered.data(), 1, gathered.size(), stdout);
    gathered.clear();
    gathering = false;
}

std::size_t engine_said()
{
    return gathered.size();
}

void engine_unsay(std::size_t said)
{
    // This only shrinks the buffer: a mark at or past the current size changes nothing.
    if (said < gathered.size())
        gathered.resize(said);
}

void engine_print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (!gathering) {
        vprintf(format, arguments);
        va_end(arguments);
        return;
    }
    // Most lines fit the stack buffer and are formatted once. A longer one is formatted again from
    // the va_copy, because the first pass used up arguments. For example, a length of 1500
    // allocates 1501 bytes for the terminator and appends 1500.
    char line[1024];
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    if (length >= static_cast<int>(sizeof line)) {
        std::string longer(static_cast<std::size_t>(length) + 1, '\0');
        vsnprintf(longer.data(), longer.size(), format, again);
        gathered.append(longer.data(), static_cast<std::size_t>(length));
    } else if (length > 0) {
        gathered.append(line, static_cast<std::size_t>(length));
    }
    va_end(again);
    va_end(arguments);
}

void report_errno(int error, nlohmann::json &event)
{
    engine_print("errno '%s'\n", strerror(error));
    const char *name = strerrorname_np(error);
    // The symbolic name is used when the C library knows one; otherwise the number is written as
    // text.
    event["errno"] = name != nullptr ? name : std::to_string(error);
}

void report_cut(uint64_t to, uint64_t from, nlohmann::json &event)
{
    engine_print("transfer cut to %llu of %llu bytes\n", static_cast<unsigned long long>(to),
           static_cast<unsigned long long>(from));
    event["cut"] = {{"to", to}, {"of", from}};
}
