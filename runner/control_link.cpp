// The client side of the control socket.
#include "control_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

control_link::~control_link()
{
    if (fd_ != -1)
        close(fd_);
}

std::string control_link::connect_now()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a path of sizeof sun_path bytes or
    // more is refused before strcpy.
    if (path_.size() >= sizeof address.sun_path)
        return path_ + ": the path is too long for a socket";
    strcpy(address.sun_path, path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After a failed connect, fd_ keeps its socket, and only the destructor closes it.
    if (fd_ == -1 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return "cannot connect to " + path_ + ": " + strerror(errno);
    return "";
}

std::optional<std::string> control_link::ask(std::string request, std::string &why)
{
    request += "\n";
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL makes a closed peer an error (EPIPE) instead of a SIGPIPE. A partial send
        // resumes at sent.
        const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            why = "cannot send to " + path_ + ": " + strerror(errno);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    // Bytes after the first newline stay in pending_ for the next ask, so one reply split over
    // reads, or two replies in one read, both come out whole. A read returning 0 or an error gives
    // up.
    while (pending_.find('\n') == std::string::npos) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            why = path_ + ": the daemon closed the connection without a reply";
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = pending_.find('\n');
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return reply;
}

nlohmann::json control_link::ask_json(const std::string &request)
{
    std::string why;
    const std::optional<std::string> reply = ask(request, why);
    if (!reply)
        return {{"ok", false}, {"error", why}};
    // With exceptions off, bad text parses to a discarded value, which is no object, so it gets
    // the made-up error reply below.
    nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean())
        return {{"ok", false}, {"error", path_ + ": the reply is not a reply"}};
    return parsed;
}
