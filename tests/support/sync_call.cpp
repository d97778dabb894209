// Makes one of the sync calls FUSE never carries on a file, for the tests:
//   sync_call sync|syncfs|range-wait|range-write|range-second FILE
// range-wait syncs the whole file with SYNC_FILE_RANGE_WAIT_AFTER,
// range-write only starts its write-back, range-second waits for the second
// 4 KiB of it. Exit status 0, or 1 when the call failed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int fd = open(argv[2], O_RDONLY);
    if (fd == -1)
        return 1;
    const unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int result = 0;
    if (strcmp(argv[1], "sync") == 0)
        sync();
    else if (strcmp(argv[1], "syncfs") == 0)
        result = syncfs(fd);
    else if (strcmp(argv[1], "range-wait") == 0)
        result = sync_file_range(fd, 0, 0, all);
    else if (strcmp(argv[1], "range-write") == 0)
        result = sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    else if (strcmp(argv[1], "range-second") == 0)
        result = sync_file_range(fd, 4096, 4096, all);
    else
        return 2;
    return result == 0 ? 0 : 1;
}
