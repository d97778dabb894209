// Parsing a request and carrying it out through the engine's orders.
#include "requests.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "armed.h"
#include "injection/orders.h"
#include "injection/rules.h"

namespace {

// Builds the failure reply, an object with ok false and the reason. Every refusal in this file
// comes through here, and so does an exception caught by control_answer.
nlohmann::json error(const std::string &why)
{
    return {{"ok", false}, {"error", why}};
}

// A whole number from low to high, or false.
bool number(const std::string &text, uint64_t low, uint64_t high, uint32_t &value)
{
    // Digits only and at most nine of them, so strtoul cannot overflow and the range check sees
    // the exact value. "100" passes with high 100, while "-1", "1e3" and an empty text fail the
    // first test.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9)
        return false;
    const unsigned long parsed = strtoul(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// One of a vocabulary's words, as its index, or false.
template <typename Field, std::size_t N>
bool word(const std::string &text, const char *const (&words)[N], Field &value)
{
    // Compares the text exactly against each word. The index is cast to Field, so the vocabulary's
    // order must match that type: with ordered_kill_names and a bool, "none" gives false and
    // "mount" gives true.
    for (std::size_t index = 0; index < N; ++index)
        if (text == words[index]) {
            value = static_cast<Field>(index);
            return true;
        }
    return false;
}

// An ordered cut's kill: nobody, or every user of the mount (there is no
// requester to kill).
const char *const ordered_kill_names[] = {"none", "mount"};

// A whole number of at most 19 digits, or false.
bool number_u64(const std::string &text, uint64_t &value)
{
    // Nineteen digits stay below 10^19, which fits in uint64_t, so stoull never throws
    // out_of_range here.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

using request_keys = std::map<std::string, std::string>;

// Carries out an order now, or, given at=TIME, arms it for that instant.
nlohmann::json now_or_at(const std::string &request, const request_keys &keys,
                         const std::function<nlohmann::json(std::optional<double>)> &order)
{
    // Without at, the order runs at once with no instant. With at, the time is read relative to
    // now.
    const auto at = keys.find("at");
    if (at == keys.end())
        return order(std::nullopt);
    instant when = 0;
    std::string why;
    if (!instant_parse(at->second, instant_now(), when, why))
        return error(why);
    // The other keys, joined as key=value in the map's sorted order, describe the armed order:
    // "block=4096 persist=50".
    std::string others;
    for (const auto &[key, value] : keys)
        if (key != "at")
            others += (others.empty() ? "" : " ") + key + "=" + value;
    // The order is captured by copy because the reference it arrived by ends with this call.
    return armed_arm(request, others, when, [order](instant asked) { return order(asked); });
}

nlohmann::json cut(const request_keys &keys)
{
    // These defaults stand for any key not given. The at key is accepted here but is read by
    // now_or_at.
    uint32_t persist = 0, block = 4096;
    names_model names = NAMES_SYNCED;
    bool kill_mount = false;
    for (const auto &[key, value] : keys) {
        if (key == "persist") {
            if (!number(value, 0, MAX_PERSIST, persist))
                return error("persist must be a whole number from 0 to 100");
        } else if (key == "block") {
            if (!number(value, 0, MAX_BLOCK, block) || !block_size_valid(block))
                return error("block must be a power of two from 512 to 1048576");
        } else if (key == "names") {
            if (!word(value, names_model_names, names))
                return error("names must be synced, journal or durable");
        } else if (key == "kill") {
            if (!word(value, ordered_kill_names, kill_mount))
                return error("kill must be none or mount");
        } else if (key != "at") {
            return error("cut takes no key '" + key + "'");
        }
    }
    // Captures the parsed settings by value, so an order armed for later still has them.
    return now_or_at("cut", keys, [=](std::optional<double> asked) {
        return injection_order_cut(persist, block, names, kill_mount, asked);
    });
}

nlohmann::json status()
{
    // The engine's status, with the armed orders added under their own keys.
    nlohmann::json reply = injection_status();
    reply["armed"] = armed_status();
    reply["last_armed"] = armed_last();
    return reply;
}

// %XX as the byte it stands for: how a path with blanks in it is written.
bool percent_decoded(const std::string &text, std::string &bytes)
{
    bytes.clear();
    // Each %XX becomes one byte, so "/a%20b" becomes "/a b". A % without two hex digits after it,
    // as in a trailing "%2", fails the whole text. Adding 2 to at, plus the loop's step, passes
    // all three characters.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            bytes += text[at];
            continue;
        }
        if (at + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[at + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[at + 2])))
            return false;
        bytes += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
        at += 2;
    }
    return true;
}

nlohmann::json sync(const request_keys &keys)
{
    sync_order order;
    for (const auto &[key, value] : keys) {
        // The call value is taken as given. The offset and length keys are written through the
        // ternary into whichever order field they name.
        if (key == "call") {
            order.call = value;
        } else if (key == "path") {
            if (!percent_decoded(value, order.path) || order.path.empty() || order.path[0] != '/')
                return error("path must be a path below the mount's root, from /, with %XX for a byte");
        } else if (key == "offset" || key == "length") {
            if (!number_u64(value, key == "offset" ? order.offset : order.length))
                return error(key + " must be a whole number");
        } else {
            return error("sync takes no key '" + key + "'");
        }
    }
    // This is checked after the loop, because the map yields length and offset before path.
    if (order.path.empty() && (keys.count("offset") || keys.count("length")))
        return error("offset and length go with path");
    return injection_order_sync(order);
}

nlohmann::json answer(const std::string &line)
{
    // The first word is the request. Each later word is either a bare argument or a key=value
    // split at its first '=', so "path=/a=b" gives path the value "/a=b". Words are split at
    // blanks, which is why paths use %XX.
    std::istringstream words(line);
    std::string request;
    words >> request;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> keys;
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos)
            arguments.push_back(word);
        else if (!keys.emplace(word.substr(0, equals), word.substr(equals + 1)).second)
            return error("key '" + word.substr(0, equals) + "' given twice");
    }
    const bool bare = arguments.empty() && keys.empty();
    if (request.empty())
        return error("empty request");
    // Each request's valid form is tried first, then its own error text. For power-on, keys.size()
    // == keys.count("at") admits no keys or only at.
    if (request == "cut" && arguments.empty())
        return cut(keys);
    if (request == "fire" && arguments.size() == 1 && keys.empty())
        return injection_order_fire(arguments[0]);
    if (request == "fire")
        return error("fire takes the name of one rule");
    if (request == "power-on" && arguments.empty() && keys.size() == keys.count("at"))
        return now_or_at("power-on", keys, injection_order_power_on);
    if (request == "power-on")
        return error("power-on takes no arguments but at=TIME");
    if (request == "sync" && arguments.empty())
        return sync(keys);
    // Anything left that has arguments is refused here, even an unknown name: "foo x" answers "foo
    // takes no arguments".
    if (!bare)
        return error(request + " takes no arguments");
    if (request == "status")
        return status();
    if (request == "disarm")
        return armed_disarm();
    if (request == "reload")
        return injection_order_reload();
    return error("unknown request '" + request + "'");
}

}  // namespace

std::string control_answer(const std::string &line)
{
    // Any exception from parsing or from an order becomes an error reply. A dump width of -1 keeps
    // the reply on one line.
    try {
        // Replace: a client's bytes need not be UTF-8, and the reply must be.
        return answer(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception &failure) {
        return error(failure.what()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}
