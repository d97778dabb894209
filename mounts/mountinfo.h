// What /proc/self/mountinfo says: the mounts of this process's namespace,
// each with its id, its device and its mount point, which the kernel writes
// with blanks, tabs, newlines and backslashes escaped as \ooo and which is
// read back here as the path it is. The one reader of the file for the
// daemon, tavrin-run, the explorer and the tests.
#pragma once

#include <string>
#include <vector>

struct mount_entry {
    unsigned long id = 0;
    unsigned major = 0, minor = 0;
    std::string point;
};

// Every mount, oldest first; none when the file cannot be read.
std::vector<mount_entry> read_mounts();

// The newest mount at point (an absolute, resolved path), if any.
bool find_mount(const std::string &point, mount_entry &found);

// Whether something is mounted at point.
bool is_mount_point(const std::string &point);

// Whether something is mounted at a path below directory.
bool has_mounts_below(const std::string &directory);

// A mount point as the kernel writes it, and back.
std::string mountinfo_escape(const std::string &path);
std::string mountinfo_unescape(const std::string &field);
