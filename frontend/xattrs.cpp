// What a caller may do with extended attributes, and the operations on them.
#include "xattrs.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../injection/requester.h"
#include "hooked.h"

namespace {

bool in_namespace(const char *name, const char *prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

}  // namespace

bool xattr_sees_all()
{
    const uint32_t uid = requester_uid();
    return uid == 0 || uid == geteuid();
}

int xattr_change_refused(const char *entry_path, const char *name)
{
    if (xattr_sees_all())
        return 0;
    if (in_namespace(name, "trusted.") || in_namespace(name, "security."))
        return -EPERM;
    if (in_namespace(name, "system.")) {
        struct stat st;
        if (lstat(entry_path, &st) != 0)
            return -errno;
        if (st.st_uid != requester_uid())
            return -EPERM;
    }
    return 0;
}

int xattr_read_refused(const char *name)
{
    return !xattr_sees_all() && in_namespace(name, "trusted.") ? -ENODATA : 0;
}

std::size_t xattr_list_filter(char *list, std::size_t length)
{
    if (xattr_sees_all())
        return length;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < length;) {
        const std::size_t size = strnlen(list + at, length - at) + 1;
        if (!in_namespace(list + at, "trusted.")) {
            memmove(list + kept, list + at, size);
            kept += size;
        }
        at += size;
    }
    return kept;
}

namespace {

// Extended attributes have no *at calls: an entry is named through the
// /proc link of the base directory's descriptor, so that one call reaches
// it (the kernel asks for security.capability before every write), and the
// l* calls act on the entry itself, never on what a link names, as the
// kernel has resolved any link already. A path too long for that is named
// through a descriptor of its parent.
template <typename Work>
int on_entry(const char *path, Work &&work)
{
    const char *below = host(path);
    char entry[PATH_MAX];
    if (proc_name(entry, base(), below))
        return work(static_cast<const char *>(entry));
    const char *slash = strrchr(below, '/');
    if (slash == nullptr)  // a name alone is never that long
        return -ENAMETOOLONG;
    const std::string parent_path(below, static_cast<std::size_t>(slash - below));
    const descriptor parent(
        openat(base(), parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd == -1)
        return -errno;
    if (!proc_name(entry, parent.fd, slash + 1))
        return -ENAMETOOLONG;
    return work(static_cast<const char *>(entry));
}

}  // namespace

int fs_setxattr(const char *path, const char *name, const char *value, size_t size,
                int flags) noexcept
{
    return hooked(path, OP_SETXATTR, [&] {
        attribute_change_of change(OP_SETXATTR, path);
        return on_entry(path, [&](const char *entry) {
            if (const int refused = xattr_change_refused(entry, name))
                return refused;
            return change.made_xattr(status(lsetxattr(entry, name, value, size, flags)), name,
                                     value, size);
        });
    });
}

int fs_getxattr(const char *path, const char *name, char *value, size_t size) noexcept
{
    return hooked(path, OP_GETXATTR, [&] {
        if (const int refused = xattr_read_refused(name))
            return refused;
        return on_entry(path, [&](const char *entry) {
            return byte_count(lgetxattr(entry, name, value, size));
        });
    });
}

// A size query is answered as the host answers it, less the names the
// requester may not see.
int fs_listxattr(const char *path, char *list, size_t size) noexcept
{
    return hooked(path, OP_LISTXATTR, [&] {
        return on_entry(path, [&](const char *entry) -> int {
            if (xattr_sees_all())
                return byte_count(llistxattr(entry, list, size));
            std::vector<char> names;
            for (;;) {
                const ssize_t needed = llistxattr(entry, nullptr, 0);
                if (needed < 0)
                    return -errno;
                names.resize(static_cast<std::size_t>(needed));
                const ssize_t got = llistxattr(entry, names.data(), names.size());
                if (got >= 0) {
                    names.resize(static_cast<std::size_t>(got));
                    break;
                }
                if (errno != ERANGE)  // it grew between the two calls: again
                    return -errno;
            }
            const std::size_t shown = xattr_list_filter(names.data(), names.size());
            if (size == 0)
                return static_cast<int>(shown);
            if (shown > size)
                return -ERANGE;
            memcpy(list, names.data(), shown);
            return static_cast<int>(shown);
        });
    });
}

int fs_removexattr(const char *path, const char *name) noexcept
{
    return hooked(path, OP_REMOVEXATTR, [&] {
        attribute_change_of change(OP_REMOVEXATTR, path);
        return on_entry(path, [&](const char *entry) {
            if (const int refused = xattr_change_refused(entry, name))
                return refused;
            return change.made_xattr(status(lremovexattr(entry, name)), name, nullptr, 0);
        });
    });
}
