// The kill of the requester.
#include "kill.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report.h"
#include "requester.h"

// Some requests have no requester (release, libfuse's own removal of
// .fuse_hidden files arrive with pid 0), and kill(0, ...) would take down the
// filesystem's whole process group; our own pid would kill the mount.
void kill_requester(nlohmann::json &event)
{
    const int pid = requester_pid();
    if (pid <= 0 || pid == getpid()) {
        event["kill"] = {{"pid", pid}, {"sent", false}};
        return;
    }
    const bool sent = kill(pid, SIGKILL) == 0;
    if (!sent)
        perror("kill");
    engine_print("send signal %s to TID %d\n", strsignal(SIGKILL), pid);
    event["kill"] = {{"pid", pid}, {"sent", sent}};
}
