// A recorded workload as crash states see it: the snapshot's entries and the
// log's changes, each resolved to the file it touches and the directories it
// changes, with the point from which it is durable under a names model.
//
// Files are told apart as the disk tells them apart, by inode: a write
// through a descriptor whose file was renamed since reaches the same file,
// and a rename moves a file with whatever data it holds. Each file gets a
// number of its own (a reused inode number is a new file).
//
// A point is a moment between two changes: point p has every change before
// the p-th made, point size() the whole workload. A change made before p
// is durable at p when the sync that made it durable came before p too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "change_log.h"
#include "durability/names_model.h"

constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();

// An entry of the snapshot: what the recording copy held at a path before
// the workload ran.
struct snapshot_entry {
    uint64_t ino = 0;     // in the recording copy
    uint32_t mode = 0;    // type and permissions
    uint64_t size = 0;    // of a regular file
    std::string target;   // of a symbolic link
    uint32_t uid = 0, gid = 0;
};

// Every entry below dir (the recording copy, before the workload runs), by
// path; false, with a reason, when one cannot be read.
bool read_snapshot(const std::string &dir, std::map<std::string, snapshot_entry> &entries,
                   std::string &error);

// A file the workload or the snapshot holds, by number.
struct file_info {
    uint32_t mode = 0;
    std::string target;     // a symbolic link's text
    std::string snapshot;   // where its first content is, below the snapshot; "" when it is new
    uint32_t uid = 0, gid = 0;  // its owner when made, or in the snapshot
};

struct resolved_change {
    change logged;
    uint64_t file = 0;               // the file it changed, synced, made, linked or moved
    std::vector<uint64_t> dirs;      // the directories a change of names changed
    std::vector<std::string> dir_paths;
    uint64_t size_before = 0;        // a change of data: its file's size before it
    unsigned ordinal = 0;            // among the changes of its operation on its path
    std::size_t durable_after = NEVER;  // the sync after which it is durable
};

bool is_data(const change &entry);
bool is_name(const change &entry);
bool is_sync(const change &entry);
// A change of a file's attributes or extended attributes: durable, as its
// data, with an fsync of its file, and under the journal model with any
// sync, in order with the changes of names.
bool is_attribute(const change &entry);
// Whether a crash state may lose it: data, names and attributes.
bool is_lost_by_a_cut(const change &entry);

class history {
public:
    // entries: the snapshot by path ("/" is its root). model decides when a
    // change of names is durable.
    history(const std::map<std::string, snapshot_entry> &entries, std::vector<change> changes,
            names_model model);

    std::size_t size() const { return changes_.size(); }
    const resolved_change &at(std::size_t index) const { return changes_[index]; }
    const std::map<std::string, uint64_t> &start_names() const { return start_names_; }
    const file_info &file(uint64_t number) const { return files_.at(number); }
    names_model model() const { return model_; }

    // Whether change index is durable at point.
    bool durable_at(std::size_t index, std::size_t point) const
    {
        return changes_[index].durable_after < point;
    }
    // Bytes of the acknowledgement file written before the last-begun of
    // the changes before point began: a line counts at a state once any
    // change the state holds began after it. Changes are logged in the order
    // they finished, and one may begin before another that finished first,
    // so this is the most any of them noted, never less at a later point.
    uint64_t acknowledged_before(std::size_t point) const
    {
        return acknowledged_[std::min(point, changes_.size())];
    }
    // "write #2 of /x", as reports name a change.
    std::string describe(std::size_t index) const;

private:
    uint64_t number_for(uint64_t ino, bool fresh);
    void settle_durability();

    std::vector<resolved_change> changes_;
    std::vector<uint64_t> acknowledged_;  // by point: the most noted before it
    std::map<std::string, uint64_t> start_names_;
    std::map<uint64_t, file_info> files_;
    std::map<uint64_t, uint64_t> by_inode_;
    uint64_t next_number_ = 1;
    names_model model_;
};
