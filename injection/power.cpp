// The power events: a cut, a failed write-back, power-on, a sync of everything.
#include "power.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "kill.h"
#include "report.h"
#include "trace/trace.h"

namespace {

void report_unrestored(const char *event, const std::vector<unrestored_file> &unrestored)
{
    for (const unrestored_file &file : unrestored)
        fprintf(stderr, "%s: cannot restore %s: %s\n", event, file.path.c_str(),
                file.reason.c_str());
}

}  // namespace

cut_result cut_and_report(const cut_order &order, const std::function<uint64_t()> &draw,
                          nlohmann::json &described)
{
    const cut_result cut = mount_state.durable->cut(order, draw);
    if (cut.already_off)
        return cut;
    report_unrestored("power cut", cut.unrestored);
    const auto files = cut.files;
    const auto lost = static_cast<unsigned long long>(cut.lost);
    const auto kept = static_cast<unsigned long long>(cut.kept);
    if (cut.unrestored.empty())
        engine_print("power cut: %zu files rolled back, %llu bytes lost, %llu bytes kept\n", files,
                     lost, kept);
    else
        engine_print("power cut: %zu files rolled back, %llu bytes lost, %llu bytes kept, "
                     "%zu files not restored\n",
                     files, lost, kept, cut.unrestored.size());
    if (order.names != NAMES_DURABLE)
        engine_print("power cut: %zu name changes undone\n", cut.names_undone);
    described = {{"files", cut.files},   {"lost", cut.lost},
                 {"kept", cut.kept},     {"names_undone", cut.names_undone},
                 {"killed", 0},          {"not_restored", cut.unrestored.size()}};
    return cut;
}

void take_down_users(nlohmann::json described, pid_t spare,
                     std::function<void(nlohmann::json described)> finish)
{
    mount_state.users.take_down(
        mount_state.mount_point, spare,
        [described = std::move(described), finish = std::move(finish)](
            const users_taken_down &done) mutable {
            if (done.unexamined == 0)
                printf("power cut: %zu processes killed\n", done.killed);
            else
                printf("power cut: %zu processes killed, %zu could not be examined\n",
                       done.killed, done.unexamined);
            described["killed"] = done.killed;
            if (done.unexamined != 0)
                described["unexamined"] = done.unexamined;
            finish(std::move(described));
        });
}

// The power lock stands after the hook's, and no ticket's holder asks the
// hook anything, so a cut inside any operation cannot deadlock; nor does it
// wait on the mount's users, who are found once the request is answered.
void power_cut(const injection_rule &rule, check_state &check)
{
    nlohmann::json described;
    const cut_result cut = cut_and_report({rule.block, rule.persist, rule.names},
                                          [&] { return check.draws.next(DRAW_BLOCK); }, described);
    // Checks side by side: another one's cut came first; this one only
    // fails, as every request does with the power off.
    if (cut.already_off) {
        engine_unsay(check.said);
        check.event["power_cut"] = "already off";
        return;
    }
    kill_requester(check.event);
    if (!rule.kill_mount) {
        check.event["power_cut"] = std::move(described);
        return;
    }
    check.requester.learn();
    // The fire event waits for the count of the users, who are found once
    // this request is answered: one of them may be waiting for it.
    nlohmann::json event = std::move(check.event);
    check.event = nullptr;
    take_down_users(std::move(described), check.requester.pid,
                    [event = std::move(event)](nlohmann::json done) mutable {
                        if (event.is_null())
                            return;
                        event["power_cut"] = std::move(done);
                        trace_write(std::move(event));
                    });
}

int32_t writeback_failure(const injection_rule &rule, check_state &check)
{
    const rollback_result lost = mount_state.durable->writeback_failed(
        check.request.fd, rule.block, rule.persist, [&] { return check.draws.next(DRAW_BLOCK); });
    report_unrestored("writeback failed", lost.unrestored);
    engine_print("writeback failed: %llu bytes lost, %llu bytes kept%s\n",
                 static_cast<unsigned long long>(lost.lost),
                 static_cast<unsigned long long>(lost.kept),
                 lost.unrestored.empty() ? "" : ", the file not restored");
    check.event["writeback"] = {
        {"lost", lost.lost}, {"kept", lost.kept}, {"not_restored", lost.unrestored.size()}};
    const std::vector<int> &list = rule.errnos;
    const int error = list[check.draws.next(DRAW_ERRNO) % list.size()];
    report_errno(error, check.event);
    return -error;
}

void power_on()
{
    if (!mount_state.durable->power_on())
        return;
    printf("power restored\n");
    trace_write({{"event", "power_on"}});
}

void sync_everything()
{
    mount_state.durable->sync_all();
}

// Unsynced changes are tracked while the rules hold a power cut or a failed
// write-back, in blocks of the smallest size any of them names; name
// changes, while a power cut does not take them as durable at once, by the
// model of the one that loses the most, or while every change is logged.
void track_for(const rule_set *set)
{
    uint32_t block = 0;
    names_model names = NAMES_DURABLE;
    for (std::size_t i = 0; set != nullptr && i < set->rules.size(); ++i) {
        const injection_rule &rule = set->rules[i];
        if (rule.kind != ERRINJ_POWER_CUT && rule.kind != ERRINJ_WRITEBACK)
            continue;
        block = block == 0 ? rule.block : std::min(block, rule.block);
        if (rule.kind == ERRINJ_POWER_CUT)
            names = std::min(names, rule.names);
    }
    // Under -control a cut may be ordered at any moment.
    if (mount_state.control) {
        block = block == 0 ? 4096 : std::min(block, 4096u);
        names = NAMES_SYNCED;
    }
    // A change log names what each change of names made (a create that
    // found its file made none), which the name record tells.
    if (mount_state.durable->logging() && names == NAMES_DURABLE)
        names = NAMES_SYNCED;
    if (mount_state.base_fd == -1)
        names = NAMES_DURABLE;
    const tracking_result tracked = mount_state.durable->track(block, names);
    if (tracked.names != 0)
        fprintf(stderr, "power cut: name changes cannot be recorded in %s: %s\n",
                NAMES_HIDDEN_DIR, strerror(-tracked.names));
    if (tracked.data != 0)
        fprintf(stderr, "power cut: unsynced changes stay in blocks of %u bytes: %s\n",
                mount_state.durable->block_size(), strerror(-tracked.data));
}
