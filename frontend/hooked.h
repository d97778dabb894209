// What every operation does before its host call: it asks the hook, and a
// change of data or names, or a sync, takes its ticket from the owner of
// what a power cut loses. Each operation then reads: ask the hook, take the
// ticket, make the one host call, return its result or -errno.
#pragma once

#include <new>
#include <type_traits>

#include "../injection/hook.h"
#include "../injection/requester.h"
#include "../unsynced/durability.h"
#include "host.h"

// The shape every operation shares: the hook's verdict first, INJECT_SKIP
// before nonzero, and the host work only when the hook let it through. The
// hook is shown text, which is the rule text of the path but for symlink.
template <typename HostWork, typename SkipWork>
int hooked_text(const char *text, fs_op op, data_request &request, HostWork &&work,
                SkipWork &&on_skip)
{
    const int32_t verdict = injection_check(text, op, request);
    if (verdict == INJECT_SKIP) {
        if constexpr (std::is_void_v<decltype(on_skip())>) {
            on_skip();
            return 0;
        } else {
            return on_skip();
        }
    }
    if (verdict != 0)
        return verdict;
    // Memory running out (a corrupted copy of written data, a path) fails
    // this request, not the whole mount.
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// The directory where a power cut keeps what removals took is no part of
// the mirror: no path reaches it, no rule sees it.
inline bool hidden(const char *path)
{
    return path != nullptr && mount_state.durable->hidden(host(path));
}

template <typename HostWork, typename SkipWork>
int hooked(const char *path, fs_op op, HostWork &&work, SkipWork &&on_skip)
{
    if (hidden(path))
        return -ENOENT;
    data_request none;
    return hooked_text(rule_text(path), op, none, work, on_skip);
}

template <typename HostWork>
int hooked(const char *path, fs_op op, HostWork &&work)
{
    return hooked(path, op, work, [] {});
}

// For the operations that move bytes or take room: the request tells the
// rules what the operation is about to do, and the work what they decided.
template <typename HostWork>
int hooked(const char *path, fs_op op, data_request &request, HostWork &&work)
{
    if (hidden(path))
        return -ENOENT;
    return hooked_text(rule_text(path), op, request, work, [] {});
}

// After release the kernel never names a handle again, so what it holds is
// let go whatever the hook says; otherwise an injected fault or skip would
// leak a descriptor for the life of the daemon. The verdict is still what
// the operation answers.
template <typename LetGo>
int hooked_release(const char *path, fs_op op, LetGo &&let_go)
{
    const int32_t verdict = injection_check(rule_text(path), op);
    const int released = let_go();
    if (verdict == INJECT_SKIP)
        return 0;
    return verdict != 0 ? verdict : released;
}

// What a power cut loses is kept by its owner, whom every change of data or
// names and every sync reaches through a ticket: taken after the hook has
// answered, held until the host call has returned.
inline durability &durable()
{
    return *mount_state.durable;
}

// Where a change comes from: the operation, the path and the process that
// asked, as a change log names them.
inline change_origin origin_of(fs_op op, const char *path)
{
    return {op_names[op], path != nullptr ? path : "", requester_pid()};
}

// A change of a file's data: the rule file is never rolled back by a cut,
// which must never bring it back half written.
class data_change_of : public durability::data_change {
public:
    data_change_of(fs_op op, const char *path, bool mapped = false)
        : durability::data_change(durable(), rule_text(path), !is_rule_file(path),
                                  origin_of(op, path), mapped)
    {
    }
};

// A change of names, at path (and target, for a rename).
class name_change_of : public durability::name_change {
public:
    name_change_of(fs_op op, name_change_kind kind, const char *path,
                   const char *target = nullptr)
        : durability::name_change(durable(), kind, host(path),
                                  target != nullptr ? host(target) : nullptr, rule_text(path),
                                  origin_of(op, path))
    {
    }
};

// A change of attributes or extended attributes at path.
class attribute_change_of : public durability::attribute_change {
public:
    attribute_change_of(fs_op op, const char *path)
        : durability::attribute_change(durable(), host(path), origin_of(op, path))
    {
    }
};

// A sync of a file or a directory.
class sync_of : public durability::sync {
public:
    sync_of(fs_op op, const char *path) : durability::sync(durable(), origin_of(op, path)) {}
};
