// Who made the request being served: the one piece of the engine that asks
// libfuse, defined in requester.cpp for the program and stood in for by the
// unit tests.
#pragma once

#include <cstdint>

// The process that made the current request, or 0 when there is none, and
// its user and group ids.
int requester_pid();
uint32_t requester_uid();
uint32_t requester_gid();
// Whether gid is one of the requester's supplementary groups.
bool requester_in_group(uint32_t gid);
