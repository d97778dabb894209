// Paths as the log names them: absolute within the mount, "/" its root.
#pragma once

#include <string>

// The directory that holds path ("/" for "/x").
inline std::string parent_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether path lies below dir (never dir itself).
inline bool below(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path[dir.size()] == '/' || dir == "/");
}
