// Reading a trace.
#include "trace_reader.h"

#include <fstream>

std::vector<nlohmann::json> trace_events(const std::string &path)
{
    std::vector<nlohmann::json> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not valid JSON, such as one cut off partway,
        // parses to a discarded value that is_object() rejects, so it is skipped instead of ending
        // the read.
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("event") && event["event"].is_string())
            events.push_back(std::move(event));
    }
    return events;
}
