// The operations table, the table of contents of the filesystem, and what
// starts and ends with the mount.
#include "operations.h"

#include <cstdio>

#include "../injection/mount_state.h"
#include "attributes.h"
#include "data.h"
#include "directories.h"
#include "events.h"
#include "ioctls.h"
#include "names.h"
#include "xattrs.h"

namespace {

// libfuse has set up its signal handling by now; what tavrin does besides
// serving requests starts here and ends with the mount.
void *fs_init(fuse_conn_info *conn) noexcept
{
    fs_splice_replies((conn->want & FUSE_CAP_SPLICE_WRITE) != 0);
    // Without its thread SIGHUP and the control socket would be dead: the
    // mount ends before it serves anything.
    if (!events_start()) {
        fprintf(stderr, "the events thread cannot start: SIGHUP and the control socket "
                        "would go unanswered: nothing mounted\n");
        fuse_exit(fuse_get_context()->fuse);
    }
    return nullptr;
}

void fs_destroy(void *) noexcept
{
    // A cut's take-down of the mount's users ends before the mount does.
    mount_state.users.wait();
    events_stop();
}

fuse_operations make_operations()
{
    fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.read_buf = fs_read_buf;
    ops.write_buf = fs_write_buf;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.fsyncdir = fs_fsyncdir;
    ops.init = fs_init;
    ops.destroy = fs_destroy;
    ops.access = fs_access;
    ops.create = fs_create;
    ops.ftruncate = fs_ftruncate;
    ops.fgetattr = fs_fgetattr;
    ops.lock = fs_lock;
    ops.utimens = fs_utimens;
    ops.ioctl = fs_ioctl;
    ops.fallocate = fs_fallocate;
    ops.setxattr = fs_setxattr;
    ops.getxattr = fs_getxattr;
    ops.listxattr = fs_listxattr;
    ops.removexattr = fs_removexattr;
    ops.flock = fs_flock;
    // utimensat's UTIME_OMIT and UTIME_NOW reach fs_utimens as they are.
    ops.flag_utime_omit_ok = 1;
    return ops;
}

}  // namespace

const fuse_operations fs_operations = make_operations();
