// Directory handles: open, list, release, sync.
#include "directories.h"

#include "hooked.h"

namespace {

DIR *open_dir(const char *path)
{
    const int fd = openat(base(), host(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

// The stream opendir stored, so that a directory renamed or replaced while
// open is still the one listed; a handle whose opendir was skipped has none,
// and the directory at the path is opened for this one call.
template <typename Work>
int with_dir_stream(const char *path, fuse_file_info *fi, Work &&work)
{
    if (DIR *stream = fi != nullptr ? handle_dir(fi) : nullptr)
        return work(stream);
    const dir_stream own(open_dir(path));
    return own ? work(own.get()) : -errno;
}

}  // namespace

int fs_opendir(const char *path, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_OPENDIR, [&] {
        DIR *stream = open_dir(path);
        if (stream == nullptr)
            return -errno;
        fi->fh = reinterpret_cast<uintptr_t>(stream);
        return 0;
    });
}

// Every call lists the whole directory from its start, with only the inode
// and the file-type bits filled in; libfuse does the paging.
int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
               fuse_file_info *fi) noexcept
{
    return hooked(path, OP_READDIR, [&] {
        return with_dir_stream(path, fi, [&](DIR *stream) {
            rewinddir(stream);
            const bool root = host(path)[0] == '.' && host(path)[1] == '\0';
            while (const dirent *entry = readdir(stream)) {
                if (root && durable().hidden(entry->d_name))
                    continue;
                struct stat st = {};
                st.st_ino = entry->d_ino;
                st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
                if (filler(buf, entry->d_name, &st, 0) != 0)
                    break;
            }
            return 0;
        });
    });
}

int fs_releasedir(const char *path, fuse_file_info *fi) noexcept
{
    return hooked_release(path, OP_RELEASEDIR, [&] {
        DIR *stream = handle_dir(fi);
        return stream == nullptr ? 0 : status(closedir(stream));
    });
}

int fs_fsyncdir(const char *path, int data_only, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_FSYNCDIR, [&] {
        return with_dir_stream(path, fi, [&](DIR *stream) {
            sync_of sync(OP_FSYNCDIR, path);
            if (const int refused = sync.refused())
                return refused;
            const int synced = sync_descriptor(dirfd(stream), data_only);
            if (synced == 0)
                sync.directory_synced(dirfd(stream));
            return synced;
        });
    });
}
