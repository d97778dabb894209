// Reading -explore's options.
#include "explore_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "unsynced/names.h"

bool explore_option(const std::string &arg, explore_settings &settings, std::string &error)
{
    const auto value = [&](const char *prefix, std::string &field) {
        if (arg.compare(0, strlen(prefix), prefix) != 0)
            return false;
        field = arg.substr(strlen(prefix));
        return true;
    };
    std::string text;
    if (arg == "-explore")
        settings.enabled = true;
    else if (arg == "-keep")
        settings.keep = true;
    else if (value("-check=", settings.check) || value("-explore-ops=", settings.ops) ||
             value("-explore-paths=", settings.paths) || value("-report=", settings.report))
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
    } else if (value("-explore-persist=", text)) {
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
