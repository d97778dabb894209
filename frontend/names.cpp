// Making, removing, renaming and linking entries; creating and opening files.
#include "names.h"

#include <sys/stat.h>

#include <memory>

#include "../injection/pattern.h"
#include "hooked.h"
#include "owners.h"

int fs_mknod(const char *path, mode_t mode, dev_t device) noexcept
{
    return hooked(path, OP_MKNOD, [&] {
        name_change_of change(OP_MKNOD, NAME_CREATE, path);
        return change.make([&] {
            const new_owner owner = owner_for(path);
            return created(mknodat(base(), host(path), mode, device), path, mode, 0, owner);
        });
    });
}

int fs_mkdir(const char *path, mode_t mode) noexcept
{
    return hooked(path, OP_MKDIR, [&] {
        name_change_of change(OP_MKDIR, NAME_MKDIR, path);
        return change.make([&] {
            const new_owner owner = owner_for(path);
            return created(mkdirat(base(), host(path), mode), path, S_IFDIR, AT_REMOVEDIR, owner);
        });
    });
}

int fs_unlink(const char *path) noexcept
{
    // A full disk gets back the room of the last link of a file.
    data_request request;
    request.current_size = [&]() -> int64_t {
        struct stat st;
        if (fstatat(base(), host(path), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink != 1)
            return 0;
        return st.st_size;
    };
    return hooked(path, OP_UNLINK, request, [&] {
        name_change_of change(OP_UNLINK, NAME_UNLINK, path);
        return change.make([&] { return status(unlinkat(base(), host(path), 0)); });
    });
}

int fs_rmdir(const char *path) noexcept
{
    return hooked(path, OP_RMDIR, [&] {
        name_change_of change(OP_RMDIR, NAME_RMDIR, path);
        return change.make([&] { return status(unlinkat(base(), host(path), AT_REMOVEDIR)); });
    });
}

// The hook sees the link text, not where the new link goes.
int fs_symlink(const char *target, const char *link_path) noexcept
{
    if (hidden(link_path))
        return -ENOENT;
    data_request none;
    return hooked_text(
        target, OP_SYMLINK, none,
        [&] {
            name_change_of change(OP_SYMLINK, NAME_CREATE, link_path);
            return change.make([&] {
                const new_owner owner = owner_for(link_path);
                return created(symlinkat(target, base(), host(link_path)), link_path, S_IFLNK,
                               0, owner);
            });
        },
        [] {});
}

int fs_rename(const char *from, const char *to) noexcept
{
    if (hidden(to))
        return -ENOENT;
    return hooked(from, OP_RENAME, [&] {
        name_change_of change(OP_RENAME, NAME_RENAME, from, to);
        return change.make([&] { return status(renameat(base(), host(from), base(), host(to))); });
    });
}

int fs_link(const char *from, const char *to) noexcept
{
    if (hidden(to))
        return -ENOENT;
    return hooked(from, OP_LINK, [&] {
        name_change_of change(OP_LINK, NAME_CREATE, to);
        return change.make([&] { return status(linkat(base(), host(from), base(), host(to), 0)); });
    });
}

namespace {

// Direct I/O for the files -direct_io_regexp names (libfuse sets it for all
// under -o direct_io).
void choose_direct_io(const char *path, fuse_file_info *fi)
{
    const char *failed_call = nullptr;
    const compiled_pattern *files = mount_state.direct_io_files.get();
    if (files != nullptr && files->mismatch(path, &failed_call) == 0)
        fi->direct_io = 1;
}

int store_descriptor(int fd, fuse_file_info *fi)
{
    if (fd == -1)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

// A new file is made with O_EXCL, so that only a file this call created is
// handed over; one that another caller made meanwhile is merely opened.
// Whether the file was made is also what a power cut must know: only a file
// made here is a name change.
int create_file(const char *path, mode_t mode, fuse_file_info *fi, bool &made)
{
    made = false;
    const new_owner owner = owner_for(path);
    if (!owner.hand_over && !durable().recording_names())
        return store_descriptor(openat(base(), host(path), fi->flags | O_CLOEXEC, mode), fi);
    const int fd = openat(base(), host(path), fi->flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd == -1 && errno == EEXIST && !(fi->flags & O_EXCL))
        return store_descriptor(openat(base(), host(path), (fi->flags & ~O_CREAT) | O_CLOEXEC),
                                fi);
    if (fd == -1)
        return -errno;
    made = true;
    if (!owner.hand_over) {
        fi->fh = static_cast<uint64_t>(fd);
        return 0;
    }
    const int handed = hand_over(path, fd, owner, S_IFREG | mode, 0);
    if (handed != 0) {
        close(fd);
        return handed;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

}  // namespace

int fs_create(const char *path, mode_t mode, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_CREAT, [&] {
        choose_direct_io(path, fi);
        // An O_CREAT open of a file that was there already changes no name.
        name_change_of change(OP_CREAT, NAME_CREATE, path);
        if (const int refused = change.refused())
            return refused;
        bool made = false;
        const int opened = create_file(path, mode, fi, made);
        change.finish(made);
        return opened;
    });
}

int fs_open(const char *path, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_OPEN, [&] {
        choose_direct_io(path, fi);
        return store_descriptor(openat(base(), host(path), fi->flags | O_CLOEXEC), fi);
    });
}

bool fs_direct_io_for(const char *pattern, std::string &why)
{
    auto files = std::make_unique<compiled_pattern>(pattern);
    if (!files->compiled()) {
        why = files->error_text();
        return false;
    }
    mount_state.direct_io_files = std::move(files);
    return true;
}
