// A connection to a tavrin control socket, the client side of its
// language: a request line out, a reply line (a JSON object) back, one at a
// time. Used by tavrin-ctl, and by tavrin-run to hand tavrin the syncs it
// never sees.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

// One connection to one socket; requests go one at a time.
class control_link {
public:
    explicit control_link(std::string path) : path_(std::move(path)) {}
    ~control_link();
    control_link(const control_link &) = delete;
    control_link &operator=(const control_link &) = delete;

    const std::string &path() const { return path_; }

    // Empty, or why not.
    std::string connect_now();

    // The reply line, or nothing with why set.
    std::optional<std::string> ask(std::string request, std::string &why);

    // The reply as an object with a boolean "ok", or a made-up error one.
    nlohmann::json ask_json(const std::string &request);

private:
    std::string path_;
    int fd_ = -1;
    std::string pending_;
};
