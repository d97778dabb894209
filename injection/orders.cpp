// The control socket's orders, carried out as the hook would.
#include "orders.h"

#include <fcntl.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>

#include "load.h"
#include "mount_state.h"
#include "power.h"
#include "trace/trace.h"

namespace {

// Every refused order answers in this one shape: "ok" is false and the reason goes under "error",
// so a client tells success from refusal by "ok" alone.
nlohmann::json refusal(const std::string &why)
{
    return {{"ok", false}, {"error", why}};
}

nlohmann::json complaints_of(const rule_set &set)
{
    // Starts as an explicit array, so a rule file with no complaints is reported as [] rather than
    // null.
    nlohmann::json list = nlohmann::json::array();
    for (const rule_complaint &complaint : set.complaints)
        list.push_back({{"line", complaint.line},
                        {"text", complaint.text},
                        {"warning", complaint.warning}});
    return list;
}

// The system clock's now, in seconds since the epoch.
double realtime_now()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds are joined into one fractional number. For example, tv_sec 100 with
    // tv_nsec 500000000 gives 100.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An armed order's instants: the one asked for and the one reached.
void add_instants(nlohmann::json &fields, std::optional<double> asked, double happened)
{
    // Both instants are written only for an armed order. Without asked, neither field appears,
    // even though happened was measured.
    if (asked) {
        fields["at"] = *asked;
        fields["happened"] = happened;
    }
}

}  // namespace

nlohmann::json injection_status()
{
    // Every field is read under the hook's lock, so the rule counts and the unsynced totals
    // describe the same moment.
    const exclusive_lock held(mount_state.lock);
    nlohmann::json rules = nlohmann::json::array();
    // With no rule set loaded, "rules" stays an empty array.
    if (mount_state.rules)
        for (const injection_rule &rule : mount_state.rules->rules)
            rules.push_back(rule_counts(rule, "name"));
    const durability &durable = *mount_state.durable;
    nlohmann::json reply = {{"ok", true},
                            {"seed", mount_state.seed},
                            {"draws", mount_state.keyed_draws ? "keyed" : "sequence"},
                            {"power", durable.powered_off() ? "off" : "on"},
                            {"rules", rules},
                            {"unsynced",
                             {{"files", durable.unsynced_files()},
                              {"bytes", durable.unsynced_bytes()},
                              {"names", durable.unsynced_names()}}}};
    trace_text(reply, "rule_file", mount_state.config_path);
    return reply;
}

nlohmann::json injection_order_cut(uint32_t persist, uint32_t block, names_model names,
                                   bool kill_mount, std::optional<double> asked)
{
    nlohmann::json described;
    double happened = 0;
    {
        // This scope ends before the kill-mount step because take_down_users must run with the
        // hook's lock released.
        const exclusive_lock held(mount_state.lock);
        // The instant is taken once the lock is held, so it marks when the cut took hold of the
        // mount. A refusal reports it too.
        happened = realtime_now();
        if (mount_state.durable->powered_off()) {
            nlohmann::json refused = refusal("the power is off already");
            add_instants(refused, asked, happened);
            return refused;
        }
        // Ordered cuts draw from the run's sequence, or keyed by their own
        // number, so that a run with the same seed and the same orders repeats.
        const uint64_t cut_number = mount_state.ordered_cuts++;
        uint64_t index = 0;
        // In sequence mode, each draw is the next rand() value. In keyed mode, it hashes the seed,
        // a constant tag, this cut's number and a per-draw index. For example, cut 3's second draw
        // hashes (seed, tag, 3, 1), whatever other draws the run has made.
        const auto draw = [&]() -> uint64_t {
            if (!mount_state.keyed_draws)
                return static_cast<uint64_t>(rand());
            const uint64_t words[4] = {mount_state.seed, 0x636f6e74726f6cu /* "control" */,
                                       cut_number, index++};
            return XXH3_64bits(words, sizeof words);
        };
        printf("power cut ordered through the control socket\n");
        // The block is raised to the record's block size and never lowered: asking 512 when the
        // record keeps 4096-byte blocks cuts in 4096.
        const cut_order order{std::max(block, mount_state.durable->block_size()), persist, names};
        cut_and_report(order, draw, described);
    }
    // The users of the mount are found with the hook let go: requests they
    // wait for are answered meanwhile, with EIO.
    if (kill_mount) {
        // The promise turns take_down_users' callback, which runs on a thread of its own, into a
        // wait here. counted stays alive for the callback because get() does not return until
        // set_value has run.
        std::promise<nlohmann::json> counted;
        std::future<nlohmann::json> complete = counted.get_future();
        take_down_users(std::move(described), 0, [&counted](nlohmann::json done) {
            counted.set_value(std::move(done));
        });
        described = complete.get();
    }
    // This is a copy, because described is still needed for the trace event below.
    nlohmann::json reply = described;
    reply["ok"] = true;
    add_instants(reply, asked, happened);
    if (trace_enabled()) {
        nlohmann::json event = {{"event", "ordered_cut"}, {"persist", persist}, {"block", block},
                                {"names", names_model_names[names]}};
        event["power_cut"] = std::move(described);
        add_instants(event, asked, happened);
        trace_write(std::move(event));
    }
    return reply;
}

nlohmann::json injection_order_power_on(std::optional<double> asked)
{
    const exclusive_lock held(mount_state.lock);
    const double happened = realtime_now();
    power_on();
    injection_reload();
    nlohmann::json reply = {{"ok", true}, {"power", "on"}};
    add_instants(reply, asked, happened);
    return reply;
}

nlohmann::json injection_order_reload()
{
    const exclusive_lock held(mount_state.lock);
    // A read of the rule file, as one through the mount: the power comes back.
    power_on();
    rule_set_ptr refused;
    injection_reload(&refused);
    // For a refused file, the refused set is reported, so its complaints are shown while the rules
    // in force stay. Otherwise the set now loaded is reported, which is null when the file could
    // not be read.
    const rule_set *set = refused ? refused.get() : mount_state.rules.get();
    nlohmann::json names = nlohmann::json::array();
    // Rule names are listed only when the file was taken.
    if (!refused && set != nullptr)
        for (const injection_rule &rule : set->rules)
            names.push_back(rule.name);
    // "ok" holds only when a set is loaded and this read was not refused.
    nlohmann::json reply = {{"ok", set != nullptr && !refused},
                            {"rules", names},
                            {"complaints", set ? complaints_of(*set) : nlohmann::json::array()}};
    if (refused)
        reply["error"] = "the rule file was refused: the rules in force stay";
    else if (set == nullptr)
        reply["error"] = "the rule file cannot be read";
    return reply;
}

nlohmann::json injection_order_sync(const sync_order &order)
{
    const exclusive_lock held(mount_state.lock);
    nlohmann::json event = {{"event", "sync"}};
    if (!order.call.empty())
        event["call"] = order.call;
    if (order.path.empty()) {
        sync_everything();
    } else {
        // Leading slashes are stripped so that openat resolves the path below base_fd: "/a/b"
        // becomes "a/b", and a path of only slashes, such as "//", becomes ".", the root itself.
        const std::string below = order.path.find_first_not_of('/') == std::string::npos
                                      ? "."
                                      : order.path.substr(order.path.find_first_not_of('/'));
        // With O_NOFOLLOW, a path whose last component is a symbolic link fails instead of
        // reaching the link's target.
        const int fd = openat(mount_state.base_fd, below.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd == -1)
            return refusal(order.path + ": " + strerror(errno));
        mount_state.durable->sync_range(fd, below.c_str(), order.offset, order.length);
        close(fd);
        trace_text(event, "path", mount_state.path_prefix + below);
        event["offset"] = order.offset;
        event["length"] = order.length;
    }
    if (trace_enabled())
        trace_write(std::move(event));
    return {{"ok", true}};
}

nlohmann::json injection_order_fire(const std::string &name)
{
    const exclusive_lock held(mount_state.lock);
    if (mount_state.rules)
        for (injection_rule &rule : mount_state.rules->rules)
            if (rule.name == name) {
                // Only the first rule with this name is armed; later rules with the same name are
                // left as they are.
                rule.armed.raise();
                return {{"ok", true}, {"rule", name}, {"armed", true}};
            }
    return refusal("no rule named '" + name + "' is in force");
}
