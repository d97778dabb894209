// The options tavrin takes, as a command line spells them: a word ending in
// '=' takes its value after it, "-o" takes libfuse's mount options. Programs
// that start tavrin check what they hand on against it before anything
// starts; tavrin's own parser is in command_line.cpp.
#pragma once

#include <cstring>
#include <string>

inline constexpr const char *TAVRIN_OPTION_WORDS[] = {
    "-seed=",    "-basedir=",          "-quiet",       "-draws=",           "-trace=",
    "-rules=",   "-strict",            "-check-rules=", "-control=",         "-direct_io_regexp=",
    "-change-log=", "-change-log-max=", "-ack-file=",  "-ack-relay=", "-d", "-f", "-s", "-o"};

// Whether arg is one of tavrin's options ("-o" alone included; its value is
// the next word).
inline bool tavrin_option_known(const std::string &arg)
{
    for (const char *word : TAVRIN_OPTION_WORDS) {
        const std::size_t length = strlen(word);
        const bool valued = word[length - 1] == '=' || strcmp(word, "-o") == 0;
        if (valued ? arg.compare(0, length, word) == 0 : arg == word)
            return true;
    }
    return false;
}
