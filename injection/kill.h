// The kill a rule orders: SIGKILL to the process that made the request.
#pragma once

#include <nlohmann/json.hpp>

// SIGKILL to the requester, when there is one and it is not the daemon, with
// its line ("send signal Killed to TID N"); the event gets what was sent.
void kill_requester(nlohmann::json &event);
