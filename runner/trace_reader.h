// tavrin's trace as a reader of the format reads it: one JSON object per
// line, each with an "event"; a line of another shape (cut short by a
// killed daemon, or written by someone else) is passed over.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

std::vector<nlohmann::json> trace_events(const std::string &path);
