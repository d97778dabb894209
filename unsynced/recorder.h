// The change log's writer on the daemon's side. Every ticket of the owner
// of durability (durability.h) tells it of its change at two moments: as
// the change begins -- how much of the acknowledgement file was written
// then -- and once its host call has returned, when the recorder logs the
// change as the host left it: the bytes a write left in its range and the
// file's size, the entry a change of names made (its type, owner, link
// text), the attributes a change of them left, and every sync.
//
// It holds no lock of its own: the log appends under its own mutex, and the
// owner calls it with the power lock held shared or alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "changes/change_log.h"
#include "names.h"

// A change of data noted as it begins, made once the host call returned:
// what a data ticket hands the recorder.
struct data_outcome {
    int fd = -1;              // a descriptor of the changed file, for reading
    bool ranged = false;      // the bytes offset..offset+length were written
    uint64_t offset = 0, length = 0;
    bool resized = false;     // the size was set
    bool mapped = false;      // a write-back of a shared mapping's pages
    bool synced = false;      // an O_SYNC or O_DSYNC write: synced at once
};

class change_recorder {
public:
    // Appends to path (changes/change_log.h says what the others are);
    // base_fd, the base directory, is where changes of names and attributes
    // are looked at. The error is empty when the log opened.
    change_recorder(const std::string &path, const std::string &ack_path, uint64_t bound,
                    const std::string &relay_path, int base_fd, std::string &error);

    // The first moment: the acknowledgements written so far, once their
    // relay has carried them (relayed false: as they are, for a write-back
    // the relay may be waiting for).
    uint64_t began(bool relayed = true) const;

    // The second moment, kind by kind. A path is relative to the base
    // directory, with or without a leading slash.
    void data_made(const change_origin &origin, uint64_t ack, const data_outcome &made);
    void name_made(const change_origin &origin, uint64_t ack, name_change_kind kind,
                   const std::string &path, const std::string &target);
    // change is CHANGE_ATTR, or CHANGE_XATTR with its name and value.
    void attributes_made(const change_origin &origin, uint64_t ack, const std::string &path,
                         change &&entry);
    // fd: the synced file or directory; -1 for everything.
    void synced(change_kind kind, int fd, const change_origin &origin, uint64_t ack);
    void range_synced(int fd, const char *path, uint64_t offset, uint64_t length, uint64_t ack);

private:
    void stamp(change &entry, const change_origin &origin, uint64_t ack) const;
    std::unique_ptr<change_log> log_;
    int base_fd_;
};

// A path below the mount, as the log names it: with a leading slash.
std::string logged_path(const char *path);
