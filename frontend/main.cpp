// Start-up, in steps: the command line is read, checked and turned into
// mount_state; the base directory is opened, the rules loaded and the mount
// point looked at; then libfuse serves until the mount is gone, and what
// the mount held goes with it. Exit status 1 for help, version and every
// start-up failure, otherwise libfuse's own result.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../control/server.h"
#include "../injection/load.h"
#include "../injection/mount_state.h"
#include "../mounts/mountinfo.h"
#include "../trace/trace.h"
#include "../unsynced/durability.h"
#include "command_line.h"
#include "events.h"
#include "names.h"

namespace {

const char RULE_FILE_NAME[] = "tavrin.conf";

// libfuse's argument list, released once, whichever way start-up ends.
class fuse_arguments {
public:
    fuse_arguments(int argc, char *argv[]) : args_(FUSE_ARGS_INIT(argc, argv)) {}
    ~fuse_arguments() { fuse_opt_free_args(&args_); }
    fuse_arguments(const fuse_arguments &) = delete;
    fuse_arguments &operator=(const fuse_arguments &) = delete;
    fuse_args &get() { return args_; }

private:
    fuse_args args_;
};

int is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Without -f libfuse points 0..2 at /dev/null itself; in the foreground they
// may have been closed by whoever started us. Keeping them open means a host
// open never returns 0, so fh == 0 always means "no descriptor of ours".
void keep_standard_descriptors_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened != fd && opened != -1)
                close(opened);
        }
    }
}

// The resolved base directory ending in one '/': what the hook sees in front
// of every path ("/" for base "/", so no path starts with "//").
std::string path_prefix(const std::string &basedir)
{
    std::string path = basedir;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// allow_other lets every local user in; without the kernel's permission
// checks the daemon, as root, would open whatever any of them asked for.
bool add_mount_options(const startup_options &given, fuse_args &args)
{
    // The base directory's inode numbers, so two links of a file show one.
    if (fuse_opt_add_arg(&args, "-ouse_ino") != 0)
        return false;
    if (given.allow_other && !given.default_permissions) {
        fprintf(stderr, "allow_other without default_permissions: adding default_permissions\n");
        return fuse_opt_add_arg(&args, "-odefault_permissions") == 0;
    }
    return true;
}

// The trace's first event: what this run is, so that it can be repeated.
void trace_start(int argc, char *argv[])
{
    nlohmann::json options = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) {
        nlohmann::json word;
        trace_text(word, "arg", argv[i]);
        options.push_back(word.contains("arg") ? word["arg"] : word);
    }
    nlohmann::json event = {{"event", "start"},
                            {"seed", mount_state.seed},
                            {"version", static_cast<const char *>(TAVRIN_VERSION)},
                            {"draws", mount_state.keyed_draws ? "keyed" : "sequence"},
                            {"options", options}};
    trace_text(event, "basedir", mount_state.basedir);
    trace_write(std::move(event));
}

void trace_end(int result)
{
    {
        const exclusive_lock held(mount_state.lock);
        injection_trace_summary();
    }
    trace_write({{"event", "end"}, {"seed", mount_state.seed}, {"status", result}});
    trace_close();
}

// -check-rules=FILE: the file read as a mount would read it, its complaints
// on standard error, the rules as understood on standard output; 0 when
// nothing was wrong.
int check_rules(const std::string &path)
{
    const rule_set_ptr set = rule_set_load(path.c_str(), false, AT_FDCWD, nullptr, REPORT_CHECKED);
    if (!set) {
        fprintf(stderr, "%s: cannot be read: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    injection_mount_warnings(*set);
    rule_set_print_complaints(*set, path.c_str());
    for (const injection_rule &rule : set->rules)
        printf("%s\n", rule_describe(rule).c_str());
    return rule_set_has_complaints(*set) ? 1 : 0;
}

// Whether something is mounted at path already (its resolved form).
bool already_mounted(const char *path)
{
    char *resolved = path != nullptr ? realpath(path, nullptr) : nullptr;
    if (resolved == nullptr)
        return false;
    const bool mounted = is_mount_point(resolved);
    free(resolved);
    return mounted;
}

// Every file written before a power cut keeps a descriptor in the record of
// unsynced changes until it is synced; the soft limit must not be what
// stops a change from being recorded.
void raise_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The settings of the command line, the generator seeded and reported, and
// the base directory resolved; false when the directory is none.
bool take_settings(startup_options &given, int argc, char *argv[])
{
    mount_state.seed = given.seed;
    mount_state.quiet = given.quiet != 0;
    mount_state.direct_io = given.direct_io;
    mount_state.strict = given.strict != 0;
    srand(mount_state.seed);
    printf("random seed = %d\n", static_cast<int>(mount_state.seed));

    const std::string basedir = take_text(given.basedir);
    if (!is_directory(basedir.c_str())) {
        fprintf(stderr, "basedir ('%s') is not a directory\n", basedir.c_str());
        return false;
    }
    char *resolved = realpath(basedir.c_str(), nullptr);
    if (resolved == nullptr) {
        perror("realpath");
        return false;
    }
    mount_state.basedir = resolved;
    free(resolved);

    // Both texts are read here once and let go.
    const std::string draws = take_text(given.draws), trace = take_text(given.trace);
    if (!draws.empty()) {
        if (draws != "keyed" && draws != "sequence") {
            fprintf(stderr, "draws ('%s') is neither sequence nor keyed\n", draws.c_str());
            return false;
        }
        mount_state.keyed_draws = draws == "keyed";
    }
    if (!trace.empty()) {
        if (!trace_open(trace.c_str())) {
            fprintf(stderr, "trace ('%s') cannot be written: %s\n", trace.c_str(),
                    strerror(errno));
            return false;
        }
        trace_start(argc, argv);
    }
    return true;
}

// The base directory opened, the owner of what a power cut loses built on
// it, and the rule file named.
bool open_base(startup_options &given, fuse_args &args)
{
    // Every host call is made relative to this descriptor, which keeps
    // serving the same directory if it is renamed or moved while mounted.
    mount_state.base_fd = open(mount_state.basedir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount_state.base_fd == -1) {
        perror("open");
        return false;
    }
    // What a daemon that was killed kept for a power cut's undo goes: the
    // power never went out, so it all counts as durable.
    if (names_clear_leftover(mount_state.base_fd) != 0)
        fprintf(stderr, "power cut: %s/%s is not tavrin's: name changes cannot be recorded\n",
                mount_state.basedir.c_str(), NAMES_HIDDEN_DIR);
    durability_config config;
    config.base_fd = mount_state.base_fd;
    if (given.change_log != nullptr) {
        config.change_log = take_text(given.change_log);
        config.ack_file = given.ack_file != nullptr ? take_text(given.ack_file) : "";
        config.ack_relay = given.ack_relay != nullptr ? take_text(given.ack_relay) : "";
        if (given.change_log_max != 0)
            config.change_log_bound = given.change_log_max;
    }
    mount_state.durable = std::make_unique<durability>(config);
    if (!mount_state.durable->log_error().empty()) {
        fprintf(stderr, "change log: %s\n", mount_state.durable->log_error().c_str());
        return false;
    }
    if (!add_mount_options(given, args)) {
        perror("fuse_opt_add_arg");
        return false;
    }

    mount_state.path_prefix = path_prefix(mount_state.basedir);
    mount_state.config_path = mount_state.path_prefix + RULE_FILE_NAME;
    // Rules from elsewhere: the base directory's tavrin.conf is then a file
    // like any other, and SIGHUP re-reads them.
    if (given.rules != nullptr) {
        const std::string rules = take_text(given.rules);
        char *rules_path = realpath(rules.c_str(), nullptr);
        if (rules_path == nullptr) {
            fprintf(stderr, "rules ('%s') cannot be read: %s\n", rules.c_str(), strerror(errno));
            return false;
        }
        mount_state.config_path = rules_path;
        free(rules_path);
        events_reread_on_hangup(true);
    }
    return true;
}

// The rules read and put in force; false when -strict refuses them.
bool load_rules(const startup_options &given)
{
    // With a control socket a cut may be ordered at any moment: everything is
    // recorded from the start.
    mount_state.control = given.control != nullptr;
    rule_set_ptr rules = injection_load_rules();
    if (injection_rules_refused(rules.get())) {
        fprintf(stderr, "rules ('%s') refused: nothing mounted\n", mount_state.config_path.c_str());
        return false;
    }
    const exclusive_lock held(mount_state.lock);
    injection_install_rules(std::move(rules));
    if (!mount_state.rules)
        printf("error injections are not configured!\n");
    return true;
}

// The mount point looked at, direct I/O chosen and the control socket
// opened: what must hold before libfuse mounts.
bool ready_to_mount(startup_options &given)
{
    if (given.mount_point != nullptr) {
        if (char *point = realpath(given.mount_point, nullptr)) {
            mount_state.mount_point = point;
            free(point);
        }
    }
    // libfuse would stack a second mount, or hint at "nonempty".
    if (already_mounted(given.mount_point)) {
        fprintf(stderr, "mount point ('%s') is already mounted\n", given.mount_point);
        return false;
    }
    if (given.direct_io_regexp != nullptr) {
        const std::string pattern = take_text(given.direct_io_regexp);
        std::string why;
        if (!fs_direct_io_for(pattern.c_str(), why)) {
            fprintf(stderr, "direct_io_regexp ('%s') does not compile: %s\n", pattern.c_str(),
                    why.c_str());
            return false;
        }
    }
    if (given.control != nullptr) {
        const std::string control = take_text(given.control);
        if (const int error = control_open(control.c_str())) {
            fprintf(stderr, "control ('%s') cannot listen: %s\n", control.c_str(),
                    error == -EEXIST ? "something is there already" : strerror(-error));
            return false;
        }
        events_serve_control(true);
    }
    return true;
}

// libfuse serves until the mount is gone; then the record's hidden
// directory, the control socket, the trace and the rules go with it.
int serve(fuse_args &args)
{
    printf("starting FUSE filesystem tavrin\n");
    const int served = run_fuse(args);
    const int result = served == 0 && events_failed() ? 1 : served;
    mount_state.users.wait();
    mount_state.durable.reset();
    control_close();
    if (result == 0)
        trace_end(result);
    trace_close();
    {
        const exclusive_lock held(mount_state.lock);
        rule_set_free(std::move(mount_state.rules));
    }
    mount_state.config_path.clear();
    mount_state.config_path.shrink_to_fit();
    if (result == 0)
        printf("random seed = %d\n", static_cast<int>(mount_state.seed));
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    keep_standard_descriptors_open();
    // Trigger lines must reach a log or pipe as they happen and in step with
    // standard error, and survive libfuse's fork into the background.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The kernel has applied the caller's umask already; ours must not mask
    // the requested modes a second time.
    umask(0);
    raise_descriptor_limit();

    fuse_arguments args(argc, argv);
    owned_startup_options given;
    if (!command_line_parse(args.get(), given)) {
        fprintf(stderr, "the command line cannot be read: nothing mounted\n");
        return 1;
    }
    if (given.check_rules != nullptr)
        return check_rules(take_text(given.check_rules));
    if (!take_settings(given, argc, argv) || !open_base(given, args.get()) ||
        !load_rules(given) || !ready_to_mount(given))
        return 1;
    return serve(args.get());
}
