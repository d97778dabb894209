// Handing new entries to their owner.
#include "owners.h"

#include <sys/stat.h>
#include <unistd.h>

#include "../injection/requester.h"
#include "host.h"

// Decides who a new entry belongs to and hands it over. owner_for chooses the requester's uid and
// gid only when the daemon runs as root and the requester is not root. created passes a failed
// host call through, or calls hand_over by path when a handover is due. hand_over chowns the
// entry, removes it if that fails, and puts back the set-ID bits chown cleared.
new_owner owner_for(const char *path)
{
    new_owner owner;
    if (geteuid() != 0 || requester_pid() <= 0)
        return owner;
    owner.uid = requester_uid();
    owner.gid = requester_gid();
    if (owner.uid == 0 && owner.gid == 0)
        return owner;
    std::string parent = host(path);
    const std::size_t slash = parent.rfind('/');
    // A path without a slash has the base directory as its parent: "a/b" gives "a", "b" gives ".".
    parent = slash == std::string::npos ? "." : parent.substr(0, slash);
    struct stat st;
    if (fstatat(base(), parent.c_str(), &st, 0) == 0 && (st.st_mode & S_ISGID))
        owner.gid = static_cast<gid_t>(-1);
    owner.hand_over = true;
    return owner;
}

namespace {

// chown clears set-ID bits, even root's; those the caller asked for are put
// back, less a set-group-ID bit for a group the caller is not in (as the
// kernel strips it for an unprivileged creator).
mode_t set_id_bits_kept(mode_t mode, const struct stat &st, const new_owner &owner)
{
    mode_t kept = mode & (S_ISUID | S_ISGID);
    if ((kept & S_ISGID) && owner.uid != 0 && st.st_gid != requester_gid() &&
        !requester_in_group(st.st_gid))
        kept &= static_cast<mode_t>(~S_ISGID);
    return kept;
}

}  // namespace

int hand_over(const char *path, int fd, const new_owner &owner, mode_t mode, int remove_flags)
{
    const int owned = fd != -1 ? fchown(fd, owner.uid, owner.gid)
                               : fchownat(base(), host(path), owner.uid, owner.gid,
                                          AT_SYMLINK_NOFOLLOW);
    if (owned == -1) {
        const int error = errno;
        // The entry is removed with remove_flags (AT_REMOVEDIR for a directory), and chown's error
        // is reported, not unlink's.
        unlinkat(base(), host(path), remove_flags);
        return -error;
    }
    struct stat st;
    // Only a regular file that asked for set-ID bits needs a second step; if stat fails, the chown
    // result stands.
    if (!S_ISREG(mode) || !(mode & (S_ISUID | S_ISGID)) ||
        (fd != -1 ? fstat(fd, &st) : fstatat(base(), host(path), &st, AT_SYMLINK_NOFOLLOW)) != 0)
        return 0;
    const mode_t kept = set_id_bits_kept(mode, st, owner);
    if (kept == 0)
        return 0;
    // 01777 keeps the permission and sticky bits: st_mode 0755 with S_ISUID kept gives 04755.
    const mode_t restored = (st.st_mode & 01777) | kept;
    return status(fd != -1 ? fchmod(fd, restored) : fchmodat(base(), host(path), restored, 0));
}

int created(int host_result, const char *path, mode_t mode, int remove_flags,
            const new_owner &owner)
{
    if (host_result == -1)
        return -errno;
    return owner.hand_over ? hand_over(path, -1, owner, mode, remove_flags) : 0;
}
