// The command line, as libfuse's option parser reads it.
#include "command_line.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "operations.h"

// Printed by -v, -V and --version before libfuse's own version.
const char TAVRIN_VERSION[] = "0.1";

namespace {

// Printed to stderr by -h and --help, which then end the process.
const char USAGE[] =
    "usage: tavrin mountpoint [options]\n"
    "\n"
    "general options:\n"
    "    -h   --help            print help\n"
    "    -v   --version         print version\n"
    "    -d                     enable debug output (implies -f)\n"
    "    -f                     foreground operation\n"
    "\n"
    "tavrin options:\n"
    "    -seed=NUM              random seed\n"
    "    -basedir=STRING        directory to mount\n"
    "    -quiet                 print no skip lines\n"
    "    -draws=keyed           draws keyed by rule, operation and path\n"
    "    -trace=FILE            write a JSON Lines trace of the run\n"
    "    -rules=FILE            read the rules from FILE, not BASEDIR/tavrin.conf\n"
    "    -strict                refuse a rule file with a mistake in it\n"
    "    -check-rules=FILE      check a rule file and mount nothing\n"
    "    -control=PATH          answer requests on a Unix socket at PATH\n"
    "    -direct_io_regexp=RE   direct I/O for the files whose path matches RE\n"
    "    -change-log=FILE       log every change made through the mount to FILE\n"
    "    -change-log-max=BYTES  stop logging when the log would grow past BYTES\n"
    "    -ack-file=FILE         note with each logged change how much of FILE is written\n"
    "    -ack-relay=FIFO        first wait until what FIFO holds is relayed to the -ack-file\n"
    "\n";

// Key numbers that option_proc receives for the arguments it handles itself.
enum {
    KEY_HELP,
    KEY_VERSION,
    KEY_DEBUG,
    KEY_ALLOW_OTHER,
    KEY_DEFAULT_PERMISSIONS,
    KEY_DIRECT_IO
};

// offsetof is only well defined on standard-layout types, and fuse_opt writes each field through
// its offset.
static_assert(std::is_standard_layout_v<startup_options> &&
                  std::is_trivially_copyable_v<startup_options>,
              "option_table names fields of startup_options by offset");

// libfuse's FUSE_OPT_KEY, with its offset's conversion spelled out.
#define OPTION_KEY(templ, key) {templ, static_cast<unsigned long>(-1U), key}

// The templates with % store their value into the field at the offset. The entries with value 1
// set quiet or strict to 1 when present. OPTION_KEY entries go to option_proc, and the DISCARD
// ones (subdir, modules=) are dropped before libfuse sees them.
const fuse_opt option_table[] = {
    {"-seed=%u", offsetof(startup_options, seed), 0},
    {"-basedir=%s", offsetof(startup_options, basedir), 0},
    {"-quiet", offsetof(startup_options, quiet), 1},
    {"-draws=%s", offsetof(startup_options, draws), 0},
    {"-trace=%s", offsetof(startup_options, trace), 0},
    {"-rules=%s", offsetof(startup_options, rules), 0},
    {"-strict", offsetof(startup_options, strict), 1},
    {"-check-rules=%s", offsetof(startup_options, check_rules), 0},
    {"-control=%s", offsetof(startup_options, control), 0},
    {"-direct_io_regexp=%s", offsetof(startup_options, direct_io_regexp), 0},
    {"-change-log=%s", offsetof(startup_options, change_log), 0},
    {"-change-log-max=%lu", offsetof(startup_options, change_log_max), 0},
    {"-ack-file=%s", offsetof(startup_options, ack_file), 0},
    {"-ack-relay=%s", offsetof(startup_options, ack_relay), 0},
    OPTION_KEY("-d", KEY_DEBUG),
    OPTION_KEY("-V", KEY_VERSION),
    OPTION_KEY("-v", KEY_VERSION),
    OPTION_KEY("--version", KEY_VERSION),
    OPTION_KEY("-h", KEY_HELP),
    OPTION_KEY("--help", KEY_HELP),
    OPTION_KEY("allow_other", KEY_ALLOW_OTHER),
    OPTION_KEY("default_permissions", KEY_DEFAULT_PERMISSIONS),
    OPTION_KEY("direct_io", KEY_DIRECT_IO),
    OPTION_KEY("subdir", FUSE_OPT_KEY_DISCARD),
    OPTION_KEY("modules=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_END,
};

// Returning 1 keeps the argument in outargs. So allow_other, default_permissions and direct_io are
// noted here and still reach libfuse. Only the first non-option becomes the mount point.
int option_proc(void *data, const char *arg, int key, fuse_args *outargs)
{
    startup_options &given = *static_cast<startup_options *>(data);
    switch (key) {
    case FUSE_OPT_KEY_NONOPT:
        if (given.mount_point == nullptr)
            given.mount_point = strdup(arg);
        return 1;
    case KEY_HELP:
        fputs(USAGE, stderr);
        exit(1);
    // --version is added to outargs and libfuse's main is run on it, so that its version follows
    // tavrin's. Then the process exits with status 1.
    case KEY_VERSION:
        fprintf(stderr, "tavrin version %s\n", TAVRIN_VERSION);
        fuse_opt_add_arg(outargs, "--version");
        run_fuse(*outargs);  // libfuse reports its own version
        exit(1);
    case KEY_ALLOW_OTHER:
        given.allow_other = true;
        return 1;
    case KEY_DEFAULT_PERMISSIONS:
        given.default_permissions = true;
        return 1;
    case KEY_DIRECT_IO:
        given.direct_io = true;
        return 1;
    default:
        return 1;
    }
}

}  // namespace

int run_fuse(fuse_args &args)
{
    return fuse_main_real(args.argc, args.argv, &fs_operations,
                          sizeof(fs_operations), nullptr);
}

// Frees every text field. Unset fields are null, which free ignores, and take_text nulls what it
// takes, so nothing is freed twice.
owned_startup_options::~owned_startup_options()
{
    for (char *text : {basedir, draws, trace, rules, check_rules, control, direct_io_regexp,
                       change_log, ack_file, ack_relay, mount_point})
        free(text);
}

bool command_line_parse(fuse_args &args, startup_options &given)
{
    // The current time is the seed unless -seed replaces it.
    given.seed = static_cast<uint32_t>(time(nullptr));
    // Allocated, so that an option parser which frees the field's earlier
    // value on "-basedir=" is safe. libfuse 2.9's parser does not free it,
    // and leaves the default unreferenced.
    given.basedir = strdup("/");
    // If the parser stored a new basedir, the default copy is no longer referenced and is freed.
    // Otherwise it stays as the value.
    char *const default_basedir = given.basedir;
    if (fuse_opt_parse(&args, &given, option_table, option_proc) != 0)
        return false;
    if (given.basedir != default_basedir)
        free(default_basedir);
    return true;
}

std::string take_text(char *&field)
{
    // A null field gives an empty string. The field is nulled after freeing so the owning
    // destructor skips it.
    std::string text = field != nullptr ? field : "";
    free(field);
    field = nullptr;
    return text;
}

