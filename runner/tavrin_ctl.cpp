// tavrin-ctl: sends one request to a tavrin control socket and prints the
// reply. Exit status 0 for {"ok": true}, 1 for an error reply, 2 when it
// cannot connect or is used wrongly.
//
// With -all it speaks to many sockets: a cut or a power-on is armed on
// every one for one instant a little ahead (-lead), or for the at= given,
// and tavrin-ctl waits for each to report it before printing one JSON
// object with every socket's reply and the spread of the instants reached.
// Should any socket be unreachable or refuse, nothing stays armed anywhere
// and the exit status is 1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_link.h"

namespace {

const char USAGE[] =
    "usage: tavrin-ctl SOCKET status|cut|power-on|disarm|reload|sync|fire NAME [key=value ...]\n"
    "       tavrin-ctl [-lead=SECONDS] -all SOCKET... -- REQUEST [key=value ...]\n";

// Every failure of tavrin-ctl itself, in connecting or in its use, returns 2.
int fail(const std::string &why)
{
    fprintf(stderr, "tavrin-ctl: %s\n", why.c_str());
    return 2;
}

double now()
{
    // Wall-clock seconds as a double, the form the at= instants take here.
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

int one(const std::string &socket_path, const std::string &request)
{
    control_link link(socket_path);
    const std::string why = link.connect_now();
    if (!why.empty())
        return fail(why);
    std::string failure;
    const std::optional<std::string> reply = link.ask(request, failure);
    if (!reply)
        return fail(failure);
    // The reply is printed before it is checked, so even a malformed one is seen; a reply that
    // does not parse exits with 2, and ok false exits with 1.
    printf("%s\n", reply->c_str());
    const nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean())
        return fail("the reply is not a reply");
    return parsed["ok"].get<bool>() ? 0 : 1;
}

int print(const nlohmann::json &result)
{
    // error_handler_t::replace keeps bytes in a reply that are not UTF-8 from making dump throw.
    printf("%s\n", result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return result["ok"].get<bool>() ? 0 : 1;
}

// Arms request on every link, waits for each to carry it out, and reports.
int all_at_once(std::vector<std::unique_ptr<control_link>> &links, const std::string &request,
                double at, bool at_given)
{
    nlohmann::json armed = nlohmann::json::object();
    // Example: at 1000.0 with the default lead of 0.2, 'cut' is sent as 'cut at=1000.200000'; a
    // request that carries its own at= is sent unchanged.
    const std::string armed_request =
        at_given ? request : request + " at=" + std::to_string(at);
    std::string refused;
    std::vector<control_link *> holding;
    // Every link is asked even after a refusal, so armed holds each one's reply; only the first
    // refusal is named in the error.
    for (auto &link : links) {
        nlohmann::json reply = link->ask_json(armed_request);
        if (reply["ok"].get<bool>())
            holding.push_back(link.get());
        else if (refused.empty())
            refused = link->path() + ": " + reply.value("error", "refused");
        armed[link->path()] = std::move(reply);
    }
    if (!refused.empty()) {
        // The links that accepted are disarmed, so a refusal anywhere leaves nothing armed.
        for (control_link *link : holding)
            link->ask_json("disarm");
        return print({{"ok", false},
                      {"error", refused + "; nothing is left armed"},
                      {"armed", armed}});
    }
    // Every daemon read the same instant the same way.
    const double target = armed[links.front()->path()]["at"].get<double>();
    nlohmann::json replies = nlohmann::json::object();
    double earliest = 0, latest = 0;
    bool ok = true;
    // Each link has until ten seconds past the later of the target and now: with a target of
    // 1000.2 asked at 1000.0, polling stops at 1010.2.
    const double give_up = std::max(target, now()) + 10;
    for (auto &link : links) {
        nlohmann::json done;
        for (;;) {
            const nlohmann::json status = link->ask_json("status");
            const nlohmann::json &last = status.contains("last_armed") ? status["last_armed"]
                                                                        : nlohmann::json();
            // A link's report counts only when last_armed carries the very at that its own arming
            // reply gave, so an older report is not taken for this one.
            if (last.is_object() && last.value("at", 0.0) == armed[link->path()]["at"]) {
                done = last;
                break;
            }
            if (!status["ok"].get<bool>() || now() > give_up) {
                done = {{"reply", {{"ok", false}, {"error", "no report of the order came"}}}};
                break;
            }
            // poll with no descriptors is a 5 ms sleep between status requests.
            poll(nullptr, 0, 5);
        }
        const nlohmann::json &reply = done["reply"];
        ok = ok && reply.value("ok", false);
        if (done.contains("happened")) {
            const double happened = done["happened"].get<double>();
            // The first report found sets both ends; spread is the gap between the earliest and
            // latest happened, so 1000.2003 and 1000.2011 give 0.0008.
            earliest = replies.empty() || happened < earliest ? happened : earliest;
            latest = replies.empty() || happened > latest ? happened : latest;
        }
        replies[link->path()] = reply;
    }
    return print({{"ok", ok}, {"at", target}, {"replies", replies}, {"spread", latest - earliest}});
}

int all(int argc, char **argv)
{
    double lead = 0.2;
    int at = 1;
    // Only -lead= may come before -all; the loop leaves at on -all's index.
    for (; at < argc && strcmp(argv[at], "-all") != 0; ++at) {
        if (strncmp(argv[at], "-lead=", 6) != 0)
            return fail(std::string("unknown option ") + argv[at]);
        char *end = nullptr;
        lead = strtod(argv[at] + 6, &end);
        // strtod must use the whole text and give a value in (0, 3600], so -lead=0, -lead=x and
        // -lead=5s are all refused.
        if (end == argv[at] + 6 || *end != '\0' || !(lead > 0 && lead <= 3600))
            return fail("-lead takes seconds, more than 0 and at most 3600");
    }
    std::vector<std::unique_ptr<control_link>> links;
    for (++at; at < argc && strcmp(argv[at], "--") != 0; ++at)
        links.push_back(std::make_unique<control_link>(argv[at]));
    // at is now the index of --, or argc when there is none; at >= argc - 1 means no request
    // follows.
    if (links.empty() || at >= argc - 1) {
        fputs(USAGE, stderr);
        return 2;
    }
    const std::string verb = argv[at + 1];
    std::string request = verb;
    bool at_given = false;
    for (int i = at + 2; i < argc; ++i) {
        request += std::string(" ") + argv[i];
        // An at= from the user is passed through as it is and turns off the lead.
        at_given = at_given || strncmp(argv[i], "at=", 3) == 0;
    }
    if (request.find('\n') != std::string::npos)
        return fail("a request is one line");
    // Every socket is connected before any is asked, so one that cannot be reached stops
    // everything with nothing armed.
    for (auto &link : links) {
        const std::string why = link->connect_now();
        if (!why.empty())
            return print({{"ok", false}, {"error", why + "; nothing is armed"}});
    }
    // Only cut and power-on are timed; other requests go to each socket in turn, and ok stays true
    // only if every reply says so.
    if (verb == "cut" || verb == "power-on")
        return all_at_once(links, request, now() + lead, at_given);
    nlohmann::json replies = nlohmann::json::object();
    bool ok = true;
    for (auto &link : links) {
        nlohmann::json reply = link->ask_json(request);
        ok = ok && reply["ok"].get<bool>();
        replies[link->path()] = std::move(reply);
    }
    return print({{"ok", ok}, {"replies", replies}});
}

}  // namespace

int main(int argc, char **argv)
{
    // -all may come after other dashed words such as -lead=, so every leading option is scanned
    // for it.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i)
        if (strcmp(argv[i], "-all") == 0)
            return all(argc, argv);
    if (argc < 3) {
        fputs(USAGE, stderr);
        return 2;
    }
    // argv[1] is the socket; the request is the remaining words joined by single spaces.
    std::string request = argv[2];
    for (int i = 3; i < argc; ++i)
        request += std::string(" ") + argv[i];
    if (request.find('\n') != std::string::npos)
        return fail("a request is one line");
    return one(argv[1], request);
}
