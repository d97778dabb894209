// Reading /proc/self/mountinfo.
#include "mountinfo.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Each blank, tab, newline or backslash becomes a backslash and three octal digits of its byte
// value, so a space (byte 32) becomes \040; every other byte passes through unchanged.
std::string mountinfo_escape(const std::string &path)
{
    std::string text;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            text += octal;
        } else {
            text += c;
        }
    }
    return text;
}

std::string mountinfo_unescape(const std::string &field)
{
    std::string path;
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto octal = [&](std::size_t i) { return field[i] >= '0' && field[i] <= '7'; };
        // Only a backslash followed by three octal digits is decoded, as first*64 + second*8 +
        // third: \040 gives 0*64 + 4*8 + 0 = 32, a space. A short or malformed escape is copied as
        // it stands.
        if (field[at] == '\\' && at + 3 < field.size() && octal(at + 1) && octal(at + 2) &&
            octal(at + 3)) {
            path += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                      (field[at + 3] - '0'));
            // Together with the loop's ++at, this skips all four bytes of the escape.
            at += 3;
        } else {
            path += field[at];
        }
    }
    return path;
}

std::vector<mount_entry> read_mounts()
{
    std::vector<mount_entry> mounts;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // A line with fewer than five fields, or with a device field that is not major:minor, is
        // skipped rather than ending the read; a file that cannot be opened yields an empty
        // vector.
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        mount_entry entry;
        entry.id = strtoul(id.c_str(), nullptr, 10);
        if (sscanf(device.c_str(), "%u:%u", &entry.major, &entry.minor) != 2)
            continue;
        entry.point = mountinfo_unescape(point);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

// Every mount is scanned without stopping, so when several are stacked on one point the last one
// listed wins. The match is exact, so a trailing slash never matches.
bool find_mount(const std::string &point, mount_entry &found)
{
    bool any = false;
    for (mount_entry &entry : read_mounts())
        if (entry.point == point) {
            found = std::move(entry);
            any = true;
        }
    return any;
}

bool is_mount_point(const std::string &point)
{
    mount_entry found;
    return find_mount(point, found);
}

bool has_mounts_below(const std::string &directory)
{
    // The added slash keeps /mnt from matching /mntx and keeps the directory's own mount from
    // counting: for /mnt the prefix is /mnt/.
    const std::string prefix = directory + "/";
    for (const mount_entry &entry : read_mounts())
        if (entry.point.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}
