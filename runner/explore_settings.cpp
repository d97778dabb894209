// Reading -explore's options.
#include "explore_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "changes/states.h"
#include "durability/names_model.h"

// A decimal count with an optional unit K, M, G or T in powers of 1024: "4K" gives 4096 and "1G"
// gives 1<<30. Lower-case units and trailing text match no entry and return false.
bool parse_size(const std::string &text, uint64_t &bytes)
{
    char *end = nullptr;
    const unsigned long long number = strtoull(text.c_str(), &end, 10);
    // strtoull accepts leading spaces and a sign. Requiring a digit first refuses " 4K" and "-1".
    if (text.empty() || end == text.c_str() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    const std::string unit = end;
    const char *const units[] = {"", "K", "M", "G", "T"};
    for (int i = 0; i < 5; ++i)
        if (unit == units[i]) {
            bytes = number << (10 * i);
            // Shifting back detects overflow. If bits were lost in the shift, the round trip no
            // longer equals number.
            return (bytes >> (10 * i)) == number;
        }
    return false;
}

// Returns true for every option it recognises, even when the value is bad. Callers must look at
// error, which is only ever set here and never cleared.
bool explore_option(const std::string &arg, explore_settings &settings, std::string &error)
{
    // Matches on the prefix only and copies whatever follows, which may be empty.
    const auto value = [&](const char *prefix, std::string &field) {
        if (arg.compare(0, strlen(prefix), prefix) != 0)
            return false;
        field = arg.substr(strlen(prefix));
        return true;
    };
    std::string text;
    // -explore-rerun switches exploring on as well.
    if (arg == "-explore")
        settings.enabled = true;
    else if (arg == "-explore-rerun")
        settings.enabled = settings.rerun = true;
    else if (arg == "-keep")
        settings.keep = true;
    else if (value("-check=", settings.check) || value("-explore-ops=", settings.ops) ||
             value("-explore-paths=", settings.paths) || value("-report=", settings.report) ||
             value("-explore-user=", settings.user))
        ;
    else if (value("-explore-names=", settings.names)) {
        if (std::find(std::begin(names_model_names), std::end(names_model_names), settings.names) ==
            std::end(names_model_names))
            error = "-explore-names takes synced, journal or durable";
    } else if (value("-explore-max=", text) || value("-jobs=", text)) {
        char *end = nullptr;
        const unsigned long number = strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || number < 1 || number > 100000)
            error = arg + ": a whole number from 1 is meant";
        (arg[1] == 'j' ? settings.jobs : settings.max) = static_cast<unsigned>(number);
    } else if (value("-explore-states=", text)) {
        // The list replaces the defaults, so "-explore-states=torn" leaves only torn on. An empty
        // item, as in "lose,,torn", matches no name and sets the error.
        std::fill(std::begin(settings.kinds), std::end(settings.kinds), false);
        std::istringstream list(text);
        bool any = false;
        for (std::string item; std::getline(list, item, ',');) {
            const auto found = std::find(std::begin(state_kind_names), std::end(state_kind_names), item);
            if (found == std::end(state_kind_names))
                error = "-explore-states takes lose, keep, reorder and torn, separated by commas";
            else
                settings.kinds[found - std::begin(state_kind_names)] = any = true;
        }
        if (!any)
            error = "-explore-states takes lose, keep, reorder and torn, separated by commas";
    } else if (value("-explore-tear=", text)) {
        // A multiple of 512 from 512 upward: "4K" passes, while "1000" and "256" are refused.
        if (!parse_size(text, settings.tear) || settings.tear < 512 || settings.tear % 512 != 0)
            error = "-explore-tear takes a size of 512 bytes or a multiple of it (4096, 4K)";
    } else if (value("-explore-log-max=", text)) {
        if (!parse_size(text, settings.log_max) || settings.log_max == 0)
            error = "-explore-log-max takes a size: 1G, 512M, 4096";
    } else if (value("-explore-shard=", text)) {
        unsigned index = 0, count = 0;
        char rest = 0;
        // %c catches trailing text: "2/4x" converts three items and is refused, while "2/4"
        // converts exactly two.
        if (sscanf(text.c_str(), "%u/%u%c", &index, &count, &rest) != 2 || index < 1 ||
            index > count)
            error = "-explore-shard takes I/N, with I from 1 to N";
        settings.shard_index = index;
        settings.shard_count = count;
    } else if (value("-explore-persist=", text)) {
        // Replaces the default {0}. Every item must be a whole number from 0 to 100.
        settings.persist.clear();
        std::istringstream list(text);
        for (std::string item; std::getline(list, item, ',');) {
            char *end = nullptr;
            const unsigned long number = strtoul(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || number > 100)
                error = "-explore-persist takes percentages from 0 to 100, separated by commas";
            settings.persist.push_back(static_cast<unsigned>(number));
        }
        if (settings.persist.empty())
            error = "-explore-persist takes percentages from 0 to 100, separated by commas";
    } else {
        return false;
    }
    return true;
}
