// Watching a command's sync calls with seccomp user notification.
#include "sync_calls.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_link.h"

namespace {

// A path below the mount's root as the control language takes it: bytes
// other than letters, digits and "/._-" as %XX.
std::string encoded(const std::string &path)
{
    // Each byte is tested as unsigned, so bytes above 127 are escaped too: a space becomes %20,
    // and escape holds the three characters plus the NUL.
    std::string text;
    for (const char c : path) {
        if (isalnum(static_cast<unsigned char>(c)) || strchr("/._-", c) != nullptr) {
            text += c;
        } else {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            text += escape;
        }
    }
    return text;
}

// One message: an errno (0 for none) and, with 0, the listener.
void send_listener(int socket, int error, int listener)
{
    msghdr message = {};
    // The errno always travels as the one-int payload, so the parent gets a message even when
    // there is no descriptor to pass.
    iovec part = {&error, sizeof error};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (listener != -1) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &listener, sizeof listener);
    }
    // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE; only EINTR is retried.
    while (sendmsg(socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The listener, or -1 with error set (0 when the child sent nothing).
int receive_listener(int socket, int &error)
{
    error = 0;
    msghdr message = {};
    iovec part = {&error, sizeof error};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    // MSG_CMSG_CLOEXEC marks the received listener close-on-exec at once, so programs this process
    // starts do not inherit it.
    while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // A got of 0 is the child closing its end without sending, which leaves error at 0; a message
    // that carries an errno but no descriptor falls through to -1 with that errno.
    if (got <= 0)
        return -1;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int listener = -1;
            memcpy(&listener, CMSG_DATA(header), sizeof listener);
            return listener;
        }
    return -1;
}

}  // namespace

void sync_calls_watch(int to_parent)
{
    int error = 0;
    int listener = -1;
    // Every call is allowed by default; only the three sync calls are turned into notifications
    // for the listener.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        error = ENOMEM;
    } else {
        // root may load a filter without giving up set-user-ID programs.
        if (geteuid() == 0)
            seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0);
        int added = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(sync), 0);
        if (added == 0)
            added = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(syncfs), 0);
        if (added == 0)
            added = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(sync_file_range), 0);
        if (added == 0)
            added = seccomp_load(filter);
        if (added == 0)
            listener = seccomp_notify_fd(filter);
        // libseccomp returns negative errnos, so -added or -listener gives the positive errno that
        // is sent on; a load refused with -EACCES, for instance, sends EACCES.
        error = added != 0 ? -added : listener < 0 ? -listener : 0;
        seccomp_release(filter);
    }
    send_listener(to_parent, error, error == 0 ? listener : -1);
    // The parent now holds its own copy of the listener; the filter stays on this process and is
    // inherited by the program it execs.
    if (listener >= 0)
        close(listener);
    close(to_parent);
}

sync_calls::sync_calls(int from_child, std::string mount_point, std::string control_socket)
    : mount_point_(std::move(mount_point)), control_socket_(std::move(control_socket))
{
    int error = 0;
    listener_ = receive_listener(from_child, error);
    close(from_child);
    // -1 with error 0 means the child sent nothing, so nothing is said.
    if (listener_ == -1) {
        if (error != 0)
            fprintf(stderr,
                    "tavrin-run: the kernel refuses to watch the command's syncs (%s): "
                    "sync(2), syncfs(2) and sync_file_range(2) count as no sync\n",
                    strerror(error));
        return;
    }
    // The signals stay the main thread's: a wait there is what they end.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread takes its creator's signal mask, so the serving thread starts with every signal
    // blocked, and the old mask is restored for the main thread straight after.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error &) {
        fprintf(stderr, "tavrin-run: no thread to watch the command's syncs: they count as no sync\n");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

sync_calls::~sync_calls()
{
    // serve checks stopping_ at least once every 100 ms, when its poll times out, so the join
    // returns soon after.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ != -1)
        close(listener_);
}

void sync_calls::serve()
{
    seccomp_notif *request = nullptr;
    seccomp_notif_resp *response = nullptr;
    if (seccomp_notify_alloc(&request, &response) != 0)
        return;
    struct stat mount = {};
    // The mount's device number, taken once, tells whether a synced descriptor lies on the mount.
    const bool mounted = stat(mount_point_.c_str(), &mount) == 0;
    control_link tavrin(control_socket_);
    // Without a link, the calls are still made and let go on, but tavrin is not told of them.
    const bool linked = tavrin.connect_now().empty();
    const int sync_nr = seccomp_syscall_resolve_name("sync"),
              syncfs_nr = seccomp_syscall_resolve_name("syncfs"),
              range_nr = seccomp_syscall_resolve_name("sync_file_range");
    while (!stopping_) {
        pollfd ready = {listener_, POLLIN, 0};
        // The 100 ms timeout is what lets stopping_ be noticed while no call comes.
        if (poll(&ready, 1, 100) <= 0 || !(ready.revents & POLLIN)) {
            if (ready.revents & (POLLHUP | POLLERR))
                break;  // no process of the command is left
            continue;
        }
        // The kernel takes only a zeroed request to fill in.
        memset(request, 0, sizeof *request);
        if (seccomp_notify_receive(listener_, request) != 0)
            continue;
        // The call's file, as the process has it, opened for ourselves.
        const std::string link =
            "/proc/" + std::to_string(request->pid) + "/fd/" + std::to_string(request->data.args[0]);
        // args[0] is the descriptor for syncfs and sync_file_range, reopened through /proc;
        // O_NONBLOCK keeps the open of a FIFO from hanging. A file off the mount gives false, so
        // its call leaves order empty and goes on unreported.
        const auto on_mount = [&](int &fd) {
            struct stat st;
            fd = open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            return fd != -1 && mounted && fstat(fd, &st) == 0 && st.st_dev == mount.st_dev;
        };
        int fd = -1;
        std::string order;
        if (request->data.nr == sync_nr) {
            ::sync();
            order = "sync call=sync";
        } else if (request->data.nr == syncfs_nr && on_mount(fd)) {
            ::syncfs(fd);
            order = "sync call=syncfs";
        } else if (request->data.nr == range_nr && (request->data.args[3] & SYNC_FILE_RANGE_WAIT_AFTER) &&
                   on_mount(fd)) {
            const auto offset = static_cast<off64_t>(request->data.args[1]);
            const auto length = static_cast<off64_t>(request->data.args[2]);
            ::sync_file_range(fd, offset, length, static_cast<unsigned int>(request->data.args[3]));
            char target[PATH_MAX];
            const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
            const std::string path = size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "";
            // The comparison includes the trailing slash, so a sibling such as /m2 does not match
            // mount /m; the part after the mount keeps its leading slash, so /m/db/wal gives
            // path=/db/wal.
            if (path.compare(0, mount_point_.size() + 1, mount_point_ + "/") == 0)
                order = "sync call=sync_file_range path=" +
                        encoded(path.substr(mount_point_.size())) +
                        " offset=" + std::to_string(request->data.args[1]) +
                        " length=" + std::to_string(request->data.args[2]);
        }
        if (fd != -1)
            close(fd);
        if (!order.empty() && linked) {
            const nlohmann::json reply = tavrin.ask_json(order);
            // A reply without ok set to true is only reported; the process's call goes on either
            // way.
            if (!reply.value("ok", false))
                fprintf(stderr, "tavrin-run: tavrin did not take a %s: %s\n", order.c_str(),
                        reply.value("error", std::string("?")).c_str());
        }
        memset(response, 0, sizeof *response);
        response->id = request->id;
        // CONTINUE lets the kernel carry out the original call as the process made it; the
        // response's id must match the request's.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        seccomp_notify_respond(listener_, response);
    }
    seccomp_notify_free(request, response);
}
