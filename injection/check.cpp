// Who made the request, learnt once per check.
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "requester.h"

void requester_info::learn()
{
    if (known)
        return;
    known = true;
    pid = requester_pid();
    if (pid <= 0)
        return;
    uid = requester_uid();
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    const int saved_errno = errno;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd != -1) {
        char comm[64];
        const ssize_t length = read(fd, comm, sizeof comm);
        close(fd);
        if (length > 0)
            name.assign(comm, static_cast<std::size_t>(comm[length - 1] == '\n' ? length - 1
                                                                                    : length));
    }
    errno = saved_errno;  // perror lines after this show what they showed before
}
