// A self-pipe: signal handlers write a byte, the thread reads it and acts
// under the hook's lock, where a handler may not.
#include "events.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <vector>

#include "../control/server.h"
#include "../injection/load.h"

namespace {

// Slot 0 is read by the serving thread and slot 1 is written by the SIGHUP handler and by
// events_stop; both are -1 whenever no thread runs.
int wake_pipe[2] = {-1, -1};
pthread_t thread;
// True only between a successful events_start and the following events_stop, so a second start or
// a stop without a start does nothing.
bool running = false;
bool failed = false;
bool reread_on_hangup = false;
bool controlled = false;

constexpr char HANGUP = 'h';
constexpr char STOP = 's';

// Only write runs here, and errno is put back, so the thread that the signal interrupted sees its
// own errno unchanged.
void on_hangup(int)
{
    const int saved = errno;
    const char byte = HANGUP;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // A full pipe already holds a wake-up: nothing is lost.
    }
    errno = saved;
}

// Each turn rebuilds the poll set: slot 0 is the pipe, and control_wanted appends the control
// socket's descriptors after it. control_serve handles those before any wake-up byte is looked at.
void *serve(void *)
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, {wake_pipe[0], POLLIN, 0});
        control_wanted(fds);
        // A timeout of -1 waits with no limit; an interrupted poll just waits again.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return nullptr;
        }
        control_serve(fds);
        if (!(fds[0].revents & POLLIN))
            continue;
        char byte = 0;
        if (read(wake_pipe[0], &byte, 1) != 1)
            continue;
        // STOP ends the thread, which is what lets the pthread_join in events_stop return.
        if (byte == STOP)
            return nullptr;
        if (byte == HANGUP)
            injection_reread();
    }
}

}  // namespace

void events_reread_on_hangup(bool reread)
{
    reread_on_hangup = reread;
}

void events_serve_control(bool serve)
{
    controlled = serve;
}

bool events_start()
{
    // With neither SIGHUP rereading nor a control socket there is nothing to serve, so no pipe or
    // thread is made and the start counts as a success.
    if (running || (!reread_on_hangup && !controlled))
        return true;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe");
        failed = true;
        return false;
    }
    // The thread waits in poll, so its end of the pipe may block.
    fcntl(wake_pipe[0], F_SETFL, 0);
    sigset_t all, old;
    sigfillset(&all);
    // The new thread inherits this all-blocked mask, so a SIGHUP is never delivered to it. The
    // caller's mask is restored right after the thread is created.
    pthread_sigmask(SIG_BLOCK, &all, &old);  // signals stay the main thread's
    const int started = pthread_create(&thread, nullptr, serve, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started != 0) {
        errno = started;
        perror("pthread_create");
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        wake_pipe[0] = wake_pipe[1] = -1;
        failed = true;
        return false;
    }
    running = true;
    // The handler is installed only once the thread runs, so a failed start leaves SIGHUP as
    // libfuse set it. SA_RESTART makes host calls that the signal interrupts restart instead of
    // failing with EINTR.
    if (reread_on_hangup) {
        struct sigaction hangup = {};
        hangup.sa_handler = on_hangup;
        hangup.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &hangup, nullptr);
    }
    return true;
}

bool events_failed()
{
    return failed;
}

void events_stop()
{
    if (!running)
        return;
    // SIGHUP is ignored before the pipe closes, so no late handler writes into a closed
    // descriptor.
    signal(SIGHUP, SIG_IGN);
    const char byte = STOP;
    while (write(wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    pthread_join(thread, nullptr);
    running = false;
    // The control socket is closed only after the join, once the thread that serves it has
    // returned.
    control_close();
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
}
