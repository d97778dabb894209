// The acknowledgement file as a recorded workload sees it: a FIFO whose
// lines are relayed, in order, to the file the change log reads. Before a
// line is relayed, every page the workload dirtied through a shared
// writable mapping of a file on the mount is written back to tavrin and
// waited for -- written back, not synced -- so that the log holds a
// program's mapped stores before the acknowledgement it made after them:
// syncfs(2) of the mount starts the write-back of every dirty page, and a
// close of each mapped file (opened through /proc/PID/map_files) waits
// for its pages to reach tavrin, which FUSE's write-back does not (it ends
// a page's write-back once the page is copied out); FUSE carries a flush
// for the close, never a sync. A close waits on its file's lock, which a
// write waiting for this very relay may hold: a round of closes is waited
// for 200 ms at most, and a write-back that comes later makes its line
// count later, never earlier.
//
// Bytes leave the FIFO only once they are in the file (tee(2) copies them
// out first), and the daemon started with -ack-relay waits for the FIFO to
// hold none before it reads the file's size as a change begins: a line
// written before a change began counts from that change on, as with a
// plain file.
#pragma once

#include <string>
#include <thread>

class ack_relay {
public:
    // Makes the FIFO at fifo and relays what reaches it to file; the mount
    // is the folder in mounts named prefix*. The error is empty when it
    // started.
    ack_relay(const std::string &fifo, const std::string &file, const std::string &mounts,
              const std::string &prefix, std::string &error);
    // Relays what is left and stops.
    ~ack_relay();
    ack_relay(const ack_relay &) = delete;
    ack_relay &operator=(const ack_relay &) = delete;

private:
    void relay();
    void relay_available();
    int fifo_ = -1;
    int file_ = -1;
    int stop_[2] = {-1, -1};
    int copy_[2] = {-1, -1};  // what tee copies out of the FIFO
    std::string mounts_, prefix_;
    std::thread thread_;
};

// Writes back the dirty pages of every folder in mounts named prefix*, and
// waits (200 ms at most) until those of the files mapped shared and
// writable from there have reached their file system.
void write_back_mounts(const std::string &mounts, const std::string &prefix);
