// The rule loader. Each file under data/ is a rule file; beside it stand the
// lines it must print on each stream (.out, .err, "@PATH@" for its own path)
// and the rules it must yield (.rules).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "injection/rules.h"
#include "support/capture.h"

namespace {

// Every golden file is looked up under TEST_DATA_DIR, which the build must define; the name is
// joined with one slash and is not checked for existence.
std::string data_path(const std::string &name)
{
    return std::string(TEST_DATA_DIR) + "/" + name;
}

// An absent regexp prints as none and a present one in single quotes, so an empty pattern ('') is
// told apart from no pattern.
std::string pattern_text(const std::optional<std::string> &pattern)
{
    return pattern ? "'" + *pattern + "'" : "none";
}

// One line per rule, in load order, in the same form as the .rules golden files; kind_names is
// indexed by the rule's kind.
std::string describe(const rule_set &set)
{
    std::ostringstream text;
    for (const injection_rule &rule : set.rules)
        text << kind_names[rule.kind] << " op_regexp=" << pattern_text(rule.op_regexp)
             << " path_regexp=" << pattern_text(rule.path_regexp)
             << " probability=" << rule.probability << " duration=" << rule.duration
             << "\n";
    return text.str();
}

// Replaces every @PATH@ (6 characters) in the text. For example, "read configuration @PATH@\n"
// with path "/d/example.conf" becomes "read configuration /d/example.conf\n".
std::string with_path(std::string text, const std::string &path)
{
    for (std::size_t at; (at = text.find("@PATH@")) != std::string::npos;)
        text.replace(at, 6, path);
    return text;
}

// The parameter is the base name shared by a .conf file and its .out, .err and .rules golden
// files.
class GoldenRuleFile : public testing::TestWithParam<const char *> {};

TEST_P(GoldenRuleFile, PrintsAndYieldsWhatItsGoldenFilesSay)
{
    const std::string name = GetParam();
    const std::string path = data_path(name + ".conf");
    rule_set_ptr set;
    // The load runs inside capture, so whatever it prints on standard output and standard error is
    // collected for the comparisons below.
    const captured_output printed = capture([&] { set = rule_set_load(path.c_str()); });

    ASSERT_TRUE(set);
    // Only the .out text has @PATH@ filled in; .err and .rules are compared exactly as stored.
    EXPECT_EQ(printed.out, with_path(read_file(data_path(name + ".out")), path));
    EXPECT_EQ(printed.err, read_file(data_path(name + ".err")));
    EXPECT_EQ(describe(*set), read_file(data_path(name + ".rules")));
}

// Each name listed here needs all four files (.conf, .out, .err, .rules) in the data directory.
INSTANTIATE_TEST_SUITE_P(RuleFiles, GoldenRuleFile,
                         testing::Values("example", "continuation", "sections",
                                         "repeats", "comments", "named"));

// What the golden lines cannot show: which rule took which of the new keys.
TEST(RuleSetLoad, NamedRulesKeepTheirOwnKeys)
{
    rule_set_ptr set;
    const std::string path = data_path("named.conf");
    capture([&] { set = rule_set_load(path.c_str()); });
    ASSERT_TRUE(set);
    std::vector<std::string> names;
    for (const injection_rule &rule : set->rules)
        names.push_back(rule.name);
    EXPECT_EQ(names, (std::vector<std::string>{"errinj_errno.wal", "errinj_errno", "errinj_errno.db",
                                                "errinj_noop.x", "errinj_errno.lock_too",
                                                "errinj_errno.spared"}));
    // Rule order follows first appearance in the file, so index 0 is the .wal rule and index 2 the
    // .db rule of the names list above.
    const injection_rule &wal = set->rules[0];
    EXPECT_EQ(wal.errnos, (std::vector<int>{ENOSPC, EDQUOT}));  // refused values left it alone
    EXPECT_FALSE(wal.count);
    const injection_rule &db = set->rules[2];
    // A list of errnos keeps duplicates and their order, so EIO given twice stays twice.
    EXPECT_EQ(db.errnos, (std::vector<int>{EIO, EIO, ENOSPC}));
    EXPECT_EQ(db.after, 2u);
    EXPECT_EQ(db.count, 1u);
    EXPECT_EQ(db.uid, 999u);
    EXPECT_EQ(db.process_regexp, "^postgres$");
    EXPECT_EQ(db.op_matches, op_bit(OP_READ));
    EXPECT_EQ(set->rules[4].lock_errnos, std::vector<int>{EIO});
    // The spared rule ends with an empty lock list, unlike the rule before it, which kept EIO.
    EXPECT_EQ(set->rules[5].lock_errnos, std::vector<int>{});
}

// Past the limit a rule is refused once, by name, and the rest still counts.
TEST(RuleSetLoad, RulesPastTheLimitAreRefusedByName)
{
    const temp_dir dir;
    const std::string path = dir / "tavrin.conf";
    std::string text;
    // The loop runs MAX_RULES + 1 times because of <=, so exactly one section, rN with N =
    // MAX_RULES, is one too many.
    for (std::size_t i = 0; i <= MAX_RULES; ++i)
        text += "[errinj_noop.r" + std::to_string(i) + "]\nprobability = 1\nduration = 2\n";
    // A later section reusing the name r0 is not a new rule: it updates the first rule, which is
    // why its probability becomes 7 while the rule count stays at MAX_RULES.
    text += "[errinj_noop.r0]\nprobability = 7\n";
    write_file(path, text);
    rule_set_ptr set;
    const captured_output printed = capture([&] { set = rule_set_load(path.c_str()); });
    ASSERT_TRUE(set);
    ASSERT_EQ(set->rules.size(), MAX_RULES);
    EXPECT_EQ(set->rules[0].probability, 7u);
    EXPECT_EQ(printed.err, "errinj 'errinj_noop.r" + std::to_string(MAX_RULES) +
                               "' refused: a rule file holds at most " +
                               std::to_string(MAX_RULES) + " rules\n");
}

// Aliases resolve to the platform's own value, while lowercase, numeric and empty names all give
// 0.
TEST(Catalogue, ErrnoNamesAreThePlatformsOwn)
{
    EXPECT_EQ(errno_by_name("EIO"), EIO);
    EXPECT_EQ(errno_by_name("EDQUOT"), EDQUOT);
    EXPECT_EQ(errno_by_name("EWOULDBLOCK"), EAGAIN);
    EXPECT_EQ(errno_by_name("ENOTSUP"), EOPNOTSUPP);
    EXPECT_EQ(errno_by_name("eio"), 0);
    EXPECT_EQ(errno_by_name("5"), 0);
    EXPECT_EQ(errno_by_name(""), 0);
}

// A missing file is not an error: the load still returns a set, an empty one, and prints only the
// read line.
TEST(RuleSetLoad, AbsentFileGivesAnEmptySetAndOneLine)
{
    const temp_dir dir;
    const std::string path = dir / "tavrin.conf";
    rule_set_ptr set;
    const captured_output printed = capture([&] { set = rule_set_load(path.c_str()); });
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->rules.empty());
    EXPECT_EQ(printed.out, "read configuration " + path + "\n");
    EXPECT_EQ(printed.err, "");
}

// Root reads any file, so the unreadable case runs as nobody in a child.
TEST(RuleSetLoad, UnreadableFileGivesNoneAndSaysSo)
{
    // The directory is made traversable and the file mode is set to 0, so an unprivileged user
    // reaches the file but cannot read it.
    const temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string path = dir / "tavrin.conf";
    write_file(path, "[errinj_noop]\nprobability = 1\n");
    chmod(path.c_str(), 0);

    const captured_output printed = capture([&] {
        // The fork keeps setuid from changing the test process itself; the child reports through
        // its exit code, and exits with 3 if it cannot drop root.
        const pid_t child = fork();
        if (child == 0) {
            if (geteuid() == 0 && setuid(65534) != 0)
                _exit(3);
            const bool none = !rule_set_load(path.c_str());
            // _exit skips stdio flushing, so without this flush the child's printed lines would
            // never reach the capture.
            fflush(nullptr);
            _exit(none ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
    EXPECT_EQ(printed.out, "read configuration " + path + "\n");
    EXPECT_EQ(printed.err, "can't load '" + path + "'\n");
}

// The handler returns 1 when a known key is taken, 0 for an unknown key in a known section, and -1
// for an unknown section; the -1 case adds no rule, so only one rule exists afterwards.
TEST(RuleOptionHandler, AnswersByWhatItTook)
{
    rule_set set;
    capture([&] {
        EXPECT_EQ(rule_option_handler(&set, "errinj_noop", "probability", "3"), 1);
        EXPECT_EQ(rule_option_handler(&set, "errinj_noop", "colour", "red"), 0);
        EXPECT_EQ(rule_option_handler(&set, "errinj_nope", "probability", "3"), -1);
    });
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(set.rules[0].probability, 3u);
}

// Rule files no one meant to write: the loader takes what inih delivers and
// never fails on it.
TEST(RuleSetLoad, HostileFilesLoadAndRelease)
{
    const temp_dir dir;
    const std::string path = dir / "tavrin.conf";
    auto load = [&](const std::string &content) {
        write_file(path, content);
        rule_set_ptr set;
        capture([&] { set = rule_set_load(path.c_str()); });
        return set;
    };

    // A line is read in pieces of 199 characters; the rest is a line of its own.
    rule_set_ptr set = load("[errinj_noop]\npath_regexp = " + std::string(400, 'x') + "\n");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->rules.size(), 1u);
    // The 400-character value is cut at the 199-character piece, leaving 199 - 14 = 185 characters
    // after "path_regexp = ".
    EXPECT_EQ(set->rules[0].path_regexp->size(), 199u - std::string("path_regexp = ").size());

    // A NUL byte ends the line's text; a byte order mark is skipped.
    set = load(std::string("\xef\xbb\xbf[errinj_errno]\nprobability = 4\0" "7\n", 35));
    ASSERT_TRUE(set);
    ASSERT_EQ(set->rules.size(), 1u);
    EXPECT_EQ(set->rules[0].probability, 4u);

    // Thousands of sections of one kind make one rule; the last value wins.
    std::string many;
    // The 5000 unknown [nonsense] sections add no rules, and every [errinj_slowdown] section
    // updates the same rule, so the final duration is 4999.
    for (int i = 0; i < 5000; ++i)
        many += "[errinj_slowdown]\nduration = " + std::to_string(i) + "\n[nonsense" +
                std::to_string(i) + "]\nkey = value\n";
    set = load(many);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->rules.size(), 1u);
    EXPECT_EQ(set->rules[0].duration, 4999u);

    // Numbers as atoi reads them, kept to 32 bits.
    set = load("[errinj_noop]\nprobability = 99999999999999999999999\nduration = -2.9e9\n");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->rules[0].probability, 4294967295u);
    EXPECT_EQ(set->rules[0].duration, 4294967294u);

    // A key after a section line without its ']' belongs to no rule: it never
    // joins the rule before it, and is said as such.
    set = load("[errinj_errno]\nprobability = 5\n[errinj_noop\nprobability = 100\n");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->rules.size(), 1u);
    EXPECT_EQ(set->rules[0].probability, 5u);
    ASSERT_FALSE(set->complaints.empty());
    EXPECT_EQ(set->complaints.back().text,
              "'probability' (the section line at 3 is broken: this key belongs to no rule)");
    EXPECT_EQ(set->complaints.back().line, 4u);

    // Binary junk is no rule file, yet still loads.
    std::string junk;
    // 131 is odd, so i * 131 mod 256 runs through all 256 byte values once per 256 steps, and the
    // 4096 bytes hold each value 16 times.
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 131 + 7) % 256);
    EXPECT_TRUE(load(junk));
}

}  // namespace

namespace {

// Every value reader at its boundaries, through the key table: the rule as
// -check-rules shows it, or the complaint it draws.
TEST(RuleKeys, ValuesAtTheirBoundaries)
{
    // Each row is one key in a one-rule file: a refused value leaves the default in place (block
    // stays 4096 for 0, 511, 1048577 and -512), while 512 and 1048576 are the inclusive block
    // limits.
    const struct {
        const char *section, *key, *value;
        const char *shown;      // in the rule's description, when taken
        const char *complaint;  // the first complaint, or none
    } rows[] = {
        {"errinj_power_cut", "block", "0", " block=4096", "invalid block '0' in configuration file"},
        {"errinj_power_cut", "block", "1", " block=4096", "invalid block '1' in configuration file"},
        {"errinj_power_cut", "block", "256", " block=4096", "invalid block '256' in configuration file"},
        {"errinj_power_cut", "block", "511", " block=4096", "invalid block '511' in configuration file"},
        {"errinj_power_cut", "block", "512", " block=512", nullptr},
        {"errinj_power_cut", "block", "1048576", " block=1048576", nullptr},
        {"errinj_power_cut", "block", "1048577", " block=4096", "invalid block '1048577' in configuration file"},
        {"errinj_power_cut", "block", "-512", " block=4096", "invalid block '-512' in configuration file"},
        {"errinj_writeback", "persist", "0", " persist=0", nullptr},
        {"errinj_writeback", "persist", "100", " persist=100", nullptr},
        {"errinj_writeback", "persist", "101", " persist=101", "persist (101) is not from 0 to 100"},
        {"errinj_errno", "probability", "0.00001", " probability=0.00001", "probability '0.00001' has more than four decimal places"},
        {"errinj_errno", "probability", "0.0001", " probability=0.0001", nullptr},
        {"errinj_errno", "probability", "100.0", " probability=100.0", nullptr},
        {"errinj_errno", "probability", "100.0001", " probability=100.0001", "probability (100.0001) is not from 0 to 100"},
        {"errinj_errno", "probability", "50%", " probability=50", "invalid number '50%' for probability"},
        {"errinj_errno", "probability", "-1", " probability=-1", "probability (-1) is not from 0 to 100"},
        {"errinj_errno", "after", "-1", " after=4294967295", "invalid number '-1' for after"},
        {"errinj_errno", "count", "0", " count=0", nullptr},
        {"errinj_full_disk", "space", "1M", " space=1048576", nullptr},
        {"errinj_full_disk", "space", "1M1", " space=0", "invalid size '1M1' in configuration file"},
        {"errinj_full_disk", "space", "-1", " space=0", "invalid size '-1' in configuration file"},
        {"errinj_corrupt", "mode", "zero", " mode=zero bytes=1", nullptr},
        {"errinj_corrupt", "mode", "half", " mode=flip bytes=1", "unknown mode 'half' in configuration file"},
        {"errinj_power_cut", "names", "journal", " names=journal", nullptr},
        {"errinj_power_cut", "kill", "everyone", " kill=caller", "unknown kill 'everyone' in configuration file"},
        {"errinj_noop", "written", "all", " written=all", nullptr},
        {"errinj_short", "bytes", "0", " bytes=0", nullptr},
        {"errinj_errno", "errno", "EIO, ENOSPC", " errno=EIO,ENOSPC", nullptr},
        {"errinj_errno", "errno", "ENOSYS", " errno=the operation's own", "errno 'ENOSYS' refused: the kernel would stop sending the operation"},
        {"errinj_slowdown", "mode", "zero", nullptr, "unknown option 'mode' in configuration file"},
        {"errinj_errno", "op_regexp", "^lstat$", " op_regexp=^lstat$", "errinj 'errinj_errno' op_regexp (^lstat$) matches no operation"},
    };
    const temp_dir dir;
    for (const auto &row : rows) {
        const std::string path = dir / "tavrin.conf";
        // Every row's file also sets probability = 100 after its own key, so the rule fires during
        // the check.
        write_file(path, std::string("[") + row.section + "]\n" + row.key + " = " + row.value +
                             "\nprobability = 100\n");
        // For probability rows the file is rewritten with that key alone, since a later
        // probability = 100 would overwrite the tested value (the last value wins).
        if (std::string(row.key) == "probability")
            write_file(path, std::string("[") + row.section + "]\nprobability = " + row.value + "\n");
        const rule_set_ptr set = rule_set_load(path.c_str(), false, AT_FDCWD, nullptr, REPORT_CHECKED);
        ASSERT_TRUE(set && set->rules.size() == 1) << row.key << " = " << row.value;
        const std::string described = rule_describe(set->rules[0]);
        // A null shown value means no rule description is checked; otherwise the substring is
        // searched for, because the description also lists the rule's other keys.
        if (row.shown != nullptr) {
            EXPECT_NE(described.find(row.shown), std::string::npos)
                << row.key << " = " << row.value << ": " << described;
        }
        std::string first;
        // Only the first complaint that is not a warning counts; with none, first stays empty and
        // matches a null complaint in the row.
        for (const rule_complaint &complaint : set->complaints)
            if (!complaint.warning && first.empty())
                first = complaint.text;
        EXPECT_EQ(first, row.complaint ? row.complaint : "") << row.key << " = " << row.value;
    }
}

}  // namespace
