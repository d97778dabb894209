// Paths, handles and sizes as the host sees them.
#include "host.h"

#include <sys/stat.h>

#include <string>

// The text lives in a thread_local buffer, so the pointer holds until this thread's next call:
// prefix "/srv/" and path "/a/b" give "/srv/a/b".
const char *rule_text(const char *path)
{
    thread_local std::string text;
    text.assign(mount_state.path_prefix);
    text.append(path[0] == '/' ? path + 1 : path);
    return text.c_str();
}

int64_t file_size(const fuse_file_info *fi, const char *path)
{
    struct stat st;
    const int fd = fi != nullptr ? handle_fd(fi) : -1;
    // Uses the handle's descriptor when it has one, else the path relative to the base, following
    // symlinks; -1 on either failure.
    if ((fd != -1 ? fstat(fd, &st) : fstatat(base(), host(path), &st, 0)) != 0)
        return -1;
    return st.st_size;
}

// True when config_path is the prefix followed by host(path): "/srv/tavrin.conf" matches the path
// "/tavrin.conf".
bool is_rule_file(const char *path)
{
    const std::string &rules = mount_state.config_path, &prefix = mount_state.path_prefix;
    return rules.size() > prefix.size() && rules.compare(0, prefix.size(), prefix) == 0 &&
           rules.compare(prefix.size(), std::string::npos, host(path)) == 0;
}
