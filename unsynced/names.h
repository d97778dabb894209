// The record of name changes: every create, unlink, rmdir, rename and link
// made through the mount since it became durable, in order, with what it
// takes to undo it -- a hard link, in a hidden directory of the base
// directory, to what an unlink or a rename over a file removed; the mode and
// owner of a removed directory. A cut undoes the changes that are not
// durable, newest first.
//
// When a change becomes durable depends on the model:
// - synced: when a directory it changed is synced after it (a rename
//   changes two; either will do). A change made durable makes every earlier
//   change of the same directories durable too: a directory's entries are
//   written in order.
// - journal: any successful sync makes every earlier change durable, as a
//   journal commit does.
// - durable: at once (nothing is recorded).
//
// The hidden directory is never visible through the mount; the operations
// ask hidden. It is emptied as changes become durable and when
// recording stops, and removed when it stops.
//
// The record knows nothing of the power: its owner (durability.h) makes
// every change, sync and undo of it under the power lock, and asks what it
// holds without. Its own mutex guards its state; it stands after the power
// lock and the data record's in the order (locks/locks.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "durability/names_model.h"

// The hidden directory's name, in the base directory.
extern const char NAMES_HIDDEN_DIR[];

enum name_change_kind : uint32_t {
    NAME_CREATE,  // a file, node, symbolic link or hard link made at path
    NAME_MKDIR,
    NAME_UNLINK,
    NAME_RMDIR,
    NAME_RENAME,  // path to target
};

// Removes what a daemon that was killed left in base_fd (what it held
// counts as durable: the power never went out). 0, or the negated errno when
// an entry of that name is there that is not tavrin's.
int names_clear_leftover(int base_fd);

// A change on its way: prepared before the host call (what it will remove is
// kept), finished after it.
struct name_change_ticket {
    bool recorded = false;
    uint64_t id = 0;
};

struct name_tables;

class name_record {
public:
    // Records the changes of names below base_fd, a directory descriptor
    // that outlives the record.
    explicit name_record(int base_fd);
    ~name_record();
    name_record(const name_record &) = delete;
    name_record &operator=(const name_record &) = delete;

    // Starts recording under model (the weakest of the rules in force); a
    // recording started already keeps its changes and takes the weaker
    // model. stop forgets every change, removes the hidden directory and
    // ends the recording. 0, or the negated errno when the hidden directory
    // cannot be made: every change of names is then refused with it until
    // stop.
    int start(names_model model);
    void stop();
    bool recording() const;

    // Whether path (relative to the base directory, as the host calls take
    // it) is the hidden directory or lies in it.
    bool hidden(const char *path) const;

    // 0, or the negated errno when the change could not be kept for an
    // undo: the change must then not be made.
    int prepare(name_change_kind kind, const char *path, const char *target,
                name_change_ticket &ticket);
    // The host call's outcome: a change that failed is forgotten.
    void finish(const name_change_ticket &ticket, bool made);

    // A successful fsync or fdatasync of anything (journal), or of the
    // directory dir_fd (synced and journal).
    void synced(int dir_fd);
    // Every change counts as durable: what a sync(2) would make of the record.
    void sync_all();

    // Undoes, newest first, the changes not durable under model; with
    // persist, pending changes are kept as a prefix, each oldest first with
    // chance persist in 100 (one draw each) until the first that is not.
    // Returns the number undone; the record is empty afterwards.
    std::size_t undo(names_model model, uint32_t persist, const std::function<uint64_t()> &draw);

    // Changes recorded and not yet durable.
    std::size_t pending() const;

private:
    std::unique_ptr<name_tables> tables_;
};
