// The ioctls a caller of the mount may make.
#include "ioctls.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../injection/requester.h"
#include "hooked.h"

namespace {

// NEVER is refused for everyone; QUERY passes for any user; OWNER passes only for the file's owner
// and only without touching the privileged flags.
enum ioctl_access { IOCTL_NEVER, IOCTL_QUERY, IOCTL_OWNER };

struct ioctl_entry {
    unsigned int command;
    ioctl_access access;
};

// A command missing from this table passes only for root and the daemon's own user.
const ioctl_entry IOCTLS[] = {
    {static_cast<unsigned int>(FICLONE), IOCTL_NEVER},
    {static_cast<unsigned int>(FICLONERANGE), IOCTL_NEVER},
    {static_cast<unsigned int>(FIDEDUPERANGE), IOCTL_NEVER},
    {static_cast<unsigned int>(FS_IOC_FIEMAP), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC_GETFLAGS), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC32_GETFLAGS), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC_GETVERSION), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC32_GETVERSION), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC_FSGETXATTR), IOCTL_QUERY},
    {static_cast<unsigned int>(FIGETBSZ), IOCTL_QUERY},
    {static_cast<unsigned int>(FIONREAD), IOCTL_QUERY},
    {static_cast<unsigned int>(FS_IOC_SETFLAGS), IOCTL_OWNER},
    {static_cast<unsigned int>(FS_IOC32_SETFLAGS), IOCTL_OWNER},
    {static_cast<unsigned int>(FS_IOC_SETVERSION), IOCTL_OWNER},
    {static_cast<unsigned int>(FS_IOC32_SETVERSION), IOCTL_OWNER},
    {static_cast<unsigned int>(FS_IOC_FSSETXATTR), IOCTL_OWNER},
};

const ioctl_entry *entry_of(unsigned int command)
{
    for (const ioctl_entry &entry : IOCTLS)
        if (entry.command == command)
            return &entry;
    return nullptr;
}

// Whether a change of flags or attributes leaves the privileged ones alone.
bool keeps_privileged_flags(unsigned int command, int fd, const void *data)
{
    // Only the immutable and append bits and the project id must match the file's current values,
    // read from the same descriptor. For example, if the append flag is set now and the request
    // clears it, the XOR keeps that bit and the change is refused.
    if (command == static_cast<unsigned int>(FS_IOC_FSSETXATTR)) {
        fsxattr now = {};
        // When the current value cannot be read, the request counts as a change of the privileged
        // flags and is refused.
        if (ioctl(fd, FS_IOC_FSGETXATTR, &now) != 0)
            return false;
        const auto *asked = static_cast<const fsxattr *>(data);
        const unsigned privileged = FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND;
        return ((asked->fsx_xflags ^ now.fsx_xflags) & privileged) == 0 &&
               asked->fsx_projid == now.fsx_projid;
    }
    if (command == static_cast<unsigned int>(FS_IOC_SETFLAGS) ||
        command == static_cast<unsigned int>(FS_IOC32_SETFLAGS)) {
        int now = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0)
            return false;
        // Both the native and the 32-bit SETFLAGS requests carry an int, read here the same way.
        const int asked = *static_cast<const int *>(data);
        return ((asked ^ now) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0;
    }
    return true;
}

}  // namespace

int ioctl_refused(unsigned int command, int fd, const void *data)
{
    const ioctl_entry *entry = entry_of(command);
    // This check comes before the uid check, so even root and the daemon's own user get
    // EOPNOTSUPP.
    if (entry != nullptr && entry->access == IOCTL_NEVER)
        return -EOPNOTSUPP;
    // An extent count of 0 only asks how many extents there are. Any nonzero count is refused for
    // every caller.
    if (command == static_cast<unsigned int>(FS_IOC_FIEMAP) && data != nullptr &&
        static_cast<const fiemap *>(data)->fm_extent_count != 0)
        return -EOPNOTSUPP;

    const uint32_t uid = requester_uid();
    if (uid == 0 || uid == geteuid())
        return 0;
    if (entry == nullptr)
        return -EPERM;
    if (entry->access == IOCTL_QUERY)
        return 0;
    struct stat st;
    // An OWNER command with no data is refused, since there are no asked flags to compare with the
    // file's current ones.
    if (fstat(fd, &st) != 0 || st.st_uid != uid || data == nullptr ||
        !keeps_privileged_flags(command, fd, data))
        return -EPERM;
    return 0;
}

// The host call gets libfuse's prepared data area: the caller's own argument
// is an address in another process. Only the ioctls of ioctls.h pass. On a directory libfuse hands us the
// directory handle, whose fh is the stream opendir stored.
int fs_ioctl(const char *path, int command, void *, fuse_file_info *fi,
             unsigned int flags, void *data) noexcept
{
    return hooked(path, OP_IOCTL, [&] {
        int fd = -1;
        // For a directory, fh holds the stream that opendir stored, and dirfd gives its
        // descriptor; a handle with no stream answers EBADF.
        if (flags & FUSE_IOCTL_DIR) {
            DIR *stream = handle_dir(fi);
            fd = stream == nullptr ? -1 : dirfd(stream);
        } else {
            fd = handle_fd(fi);
        }
        if (fd == -1)
            return -EBADF;
        if (const int refused = ioctl_refused(static_cast<unsigned int>(command), fd, data))
            return refused;
        const int result = ioctl(fd, static_cast<unsigned long>(static_cast<long>(command)), data);
        // A successful ioctl's nonnegative result goes back to the caller unchanged.
        return result == -1 ? -errno : result;
    });
}
