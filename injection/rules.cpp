// Reading tavrin.conf into a rule_set. The INI syntax is inih's; this file
// turns each (section, name, value) it delivers into rule fields, prints the
// configuration report lines as it goes, and collects every complaint with
// the line it stands on, so that no mistake in a rule file goes unsaid.
#include "rules.h"

#include "rule_keys.h"

#include <ini.h>
#include <xxhash.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <initializer_list>
#include <string>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const char *const kind_names[INJECTION_KIND_COUNT] = {
    "errinj_errno",
    "errinj_kill_caller",
    "errinj_noop",
    "errinj_slowdown",
    "errinj_short",
    "errinj_corrupt",
    "errinj_full_disk",
    "errinj_power_cut",
    "errinj_writeback",
};

void rule_set_complain(rule_set &set, const std::string &text, bool line_end)
{
    if (set.report == REPORT_AS_EVER)
        fprintf(stderr, "%s%s", text.c_str(), line_end ? "\n" : "");
    set.complaints.push_back({set.line, text, false});
}

void rule_set_find(rule_set &set, const std::string &text, bool warning, unsigned line)
{
    set.complaints.push_back({line == UINT_MAX ? set.line : line, text, warning});
}

namespace {

// "KIND" or "KIND.NAME", NAME of letters, digits, '_' and '-'; the kind's
// index, or INJECTION_KIND_COUNT for a section that names none.
std::size_t section_kind(const char *section)
{
    const char *dot = strchr(section, '.');
    const std::size_t kind_length = dot ? static_cast<std::size_t>(dot - section) : strlen(section);
    if (dot != nullptr &&
        (dot[1] == '\0' || strspn(dot + 1,
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_-") != strlen(dot + 1)))
        return INJECTION_KIND_COUNT;
    std::size_t kind = 0;
    while (kind < INJECTION_KIND_COUNT &&
           !(strlen(kind_names[kind]) == kind_length &&
             strncmp(section, kind_names[kind], kind_length) == 0))
        ++kind;
    return kind;
}

// The rule of that full name, added at the tail when the section is new.
// None when the set is full (said once per name) or memory runs out.
injection_rule *find_or_add_rule(rule_set &set, injection_kind kind, const char *section)
{
    for (injection_rule &rule : set.rules)
        if (rule.name == section)
            return &rule;
    try {
        if (set.rules.size() >= MAX_RULES) {
            if (std::find(set.refused.begin(), set.refused.end(), section) == set.refused.end()) {
                set.refused.emplace_back(section);
                rule_set_complain(set, std::string("errinj '") + section +
                                  "' refused: a rule file holds at most " +
                                  std::to_string(MAX_RULES) + " rules");
            }
            return nullptr;
        }
        set.rules.emplace_back(kind, section);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        perror("calloc");
        return nullptr;
    }
    set.rules.back().line = set.line;
    if (set.report != REPORT_CHECKED)
        printf("enabled error injection %s\n", section);
    return &set.rules.back();
}

// Compiling is dear, and a loaded set never changes, so each pattern is
// compiled once here, and the operation pattern is matched against every
// operation's name. A pattern that does not compile keeps its error, which
// every check that reaches it reports (quiet, it is said here, once).
void prepare_rule(rule_set &set, injection_rule &rule, bool quiet)
{
    const struct {
        const std::optional<std::string> &text;
        std::unique_ptr<compiled_pattern> &compiled;
        const char *key;
    } patterns[] = {{rule.op_regexp, rule.op_pattern, "op_regexp"},
                    {rule.path_regexp, rule.path_pattern, "path_regexp"},
                    {rule.process_regexp, rule.process_pattern, "process_regexp"}};
    for (const auto &pattern : patterns) {
        if (!pattern.text)
            continue;
        pattern.compiled = std::make_unique<compiled_pattern>(pattern.text->c_str());
        if (quiet && set.report == REPORT_AS_EVER && !pattern.compiled->compiled())
            fprintf(stderr, "errinj '%s' %s (%s) does not compile: %s\n", rule.name.c_str(),
                    pattern.key, pattern.text->c_str(), pattern.compiled->error_text().c_str());
    }

    for (std::size_t op = 0; op < FS_OP_COUNT; ++op) {
        const char *failed_call = nullptr;
        if (!rule.op_pattern || rule.op_pattern->mismatch(op_names[op], &failed_call) == 0)
            rule.op_matches |= op_bit(static_cast<fs_op>(op));
    }

    // Linux restarts a lock request answered with EINTR and, with no signal
    // pending, hands the caller its internal ERESTARTSYS (512), no errno at
    // all: lock draws from the rest of the list.
    rule.room = rule.space;
    rule.name_hash = XXH3_64bits(rule.name.data(), rule.name.size());

    // A write-back fails with EIO unless told otherwise (ENOSPC and EDQUOT
    // are the others a real one gives).
    if (rule.kind == ERRINJ_WRITEBACK && rule.errnos.empty())
        rule.errnos = {EIO};
    rule.lock_errnos = rule.errnos;
    rule.lock_errnos.erase(std::remove(rule.lock_errnos.begin(), rule.lock_errnos.end(), EINTR),
                           rule.lock_errnos.end());
    if (rule.lock_errnos.size() != rule.errnos.size() && (rule.op_matches & (op_bit(OP_LOCK) | op_bit(OP_FLOCK)))) {
        const std::string note = "errinj '" + rule.name +
                                 "': lock is never given EINTR, which would reach its caller "
                                 "as 512";
        if (set.report == REPORT_AS_EVER)
            fprintf(stderr, "%s\n", note.c_str());
        rule_set_find(set, note, true, rule.line);
    }

    // Sometimes meant, and so only warned of.
    const bool never_drawn = rule.probability_ppm ? *rule.probability_ppm == 0 : rule.probability == 0;
    if (never_drawn)
        rule_set_find(set, "errinj '" + rule.name + "' never fires: its probability is 0", true, rule.line);
    else if (rule.count && *rule.count == 0)
        rule_set_find(set, "errinj '" + rule.name + "' never fires: its count is 0", true, rule.line);
}

// inih's reader with the line count kept: fgets, as ini_parse_file reads. A
// line longer than inih's buffer comes in pieces that inih parses one by one
// (each counted on the line it came from). The lines inih passes over as
// neither a section, an assignment nor a comment are found here, by the
// same reading inih gives them.
struct counting_reader {
    FILE *file;
    rule_set *set;
    unsigned next_line = 1;
    bool named = false;  // an assignment since the last section line: continuations follow

    static char *read(char *buffer, int size, void *stream)
    {
        auto &reader = *static_cast<counting_reader *>(stream);
        if (fgets(buffer, size, reader.file) == nullptr)
            return nullptr;
        reader.set->line = reader.next_line;
        const std::size_t length = strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n')
            ++reader.next_line;
        reader.classify(buffer);
        return buffer;
    }

    // Stops at one of chars, or at an inline comment (";" after a blank).
    static const char *stop_at(const char *text, const char *chars)
    {
        bool after_blank = false;
        for (; *text != '\0' && !strchr(chars, *text) && !(after_blank && *text == ';'); ++text)
            after_blank = isspace(static_cast<unsigned char>(*text)) != 0;
        return text;
    }

    void classify(const char *line)
    {
        const char *start = line;
        if (set->line == 1 && strncmp(start, "\xEF\xBB\xBF", 3) == 0)
            start += 3;
        const char *first = start;
        while (*first != '\0' && isspace(static_cast<unsigned char>(*first)))
            ++first;
        if (*first == '\0' || *first == ';' || *first == '#')
            return;
        if (named && first > line)
            return;  // a continuation of the last assignment
        if (*first == '[') {
            if (*stop_at(first + 1, "]") == ']') {
                named = false;
                set->broken_section = 0;
            } else {
                rule_set_find(*set, "a section line without its ']'");
                set->broken_section = set->line;
            }
            return;
        }
        if (*stop_at(first, "=:") != '\0')
            named = true;
        else
            rule_set_find(*set, "neither a section, an assignment nor a comment");
    }
};

}  // namespace

extern "C" int rule_option_handler(void *user, const char *section,
                                   const char *name, const char *value)
{
    rule_set &set = *static_cast<rule_set *>(user);

    const std::size_t kind = section_kind(section);
    if (kind == INJECTION_KIND_COUNT) {
        rule_set_complain(set, std::string("unsupported error injection type '") + section + "'", false);
        return -1;
    }

    // After a broken section line a key belongs to no rule: it must not
    // join the rule before it.
    if (set.broken_section != 0) {
        rule_set_find(set, std::string("'") + name + "' (the section line at " +
                               std::to_string(set.broken_section) +
                               " is broken: this key belongs to no rule)");
        return 1;
    }

    injection_rule *rule = find_or_add_rule(set, static_cast<injection_kind>(kind), section);
    if (rule == nullptr)
        return set.rules.size() >= MAX_RULES ? 0 : -1;

    if (set.report != REPORT_CHECKED)
        printf("[%s] %s = %s\n", section, name, value);
    return rule_key_set(set, *rule, name, value) ? 1 : 0;
}

namespace {

// The path and process patterns of every rule, for the checks to match in
// one pass each.
void gather_patterns(rule_set &set)
{
    for (std::size_t index = 0; index < set.rules.size(); ++index) {
        const injection_rule &rule = set.rules[index];
        if (rule.path_pattern)
            set.path_patterns.add(index, rule.path_regexp->c_str(), *rule.path_pattern);
        if (rule.process_pattern)
            set.process_patterns.add(index, rule.process_regexp->c_str(), *rule.process_pattern);
    }
    set.path_patterns.build();
    set.process_patterns.build();
    for (std::size_t index = 0; index < set.rules.size(); ++index) {
        const injection_rule &rule = set.rules[index];
        for (std::size_t op = 0; op < FS_OP_COUNT; ++op)
            if (rule.op_matches & op_bit(static_cast<fs_op>(op)))
                set.op_members[op].set(index);
        if (!rule.path_pattern)
            set.pathless.set(index);
    }
    for (injection_rule &rule : set.rules)
        rule.visits.count_from(set.walks);
}

}  // namespace

rule_set_ptr rule_set_load(const char *path, bool quiet, int dir_fd, const char *name,
                           rule_report report)
{
    if (report != REPORT_CHECKED)
        printf("read configuration %s\n", path);

    rule_set_ptr set(new (std::nothrow) rule_set);
    if (!set) {
        errno = ENOMEM;
        perror("calloc");
        return nullptr;
    }
    set->report = report;
    if (name == nullptr)
        name = path;
    if (faccessat(dir_fd, name, F_OK, 0) != 0) {
        if (report == REPORT_CHECKED)  // a check of a file that is not there says so
            rule_set_find(*set, std::string("cannot be read: ") + strerror(errno), false, 0);
        return set;
    }

    // A positive result only names the first bad or refused line; those
    // lines have been reported (or skipped) already and the rest still counts.
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int open_error = errno;
    struct stat st;
    if (fd != -1 && report != REPORT_AS_EVER && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        rule_set_find(*set, "is not a regular file", false, 0);
        return set;
    }
    if (fd != -1)
        fcntl(fd, F_SETFL, 0);  // opened without blocking only to be looked at
    FILE *file = fd != -1 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd != -1)
            close(fd);
        if (report == REPORT_AS_EVER) {
            fprintf(stderr, "can't load '%s'\n", path);
            return nullptr;
        }
        rule_set_find(*set, std::string("cannot be read: ") + strerror(open_error), false, 0);
        return set;
    }
    counting_reader reader{file, set.get()};
    const int parsed = ini_parse_stream(counting_reader::read, &reader, rule_option_handler,
                                        set.get());
    fclose(file);
    set->line = 0;
    if (parsed < 0) {
        if (report == REPORT_AS_EVER) {
            fprintf(stderr, "can't load '%s'\n", path);
            return nullptr;
        }
        rule_set_find(*set, "cannot be read", false, 0);
        return set;
    }
    try {
        for (injection_rule &rule : set->rules)
            prepare_rule(*set, rule, quiet);
        gather_patterns(*set);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        perror("calloc");
        return nullptr;
    }
    return set;
}

void rule_set_free(rule_set_ptr set)
{
    set.reset();
}

bool rule_set_has_complaints(const rule_set &set)
{
    return std::any_of(set.complaints.begin(), set.complaints.end(),
                       [](const rule_complaint &complaint) { return !complaint.warning; });
}

void rule_set_print_complaints(const rule_set &set, const char *path)
{
    // From the top of the file down, each line's in the order found.
    std::vector<rule_complaint> in_order = set.complaints;
    std::stable_sort(in_order.begin(), in_order.end(),
                     [](const rule_complaint &a, const rule_complaint &b) { return a.line < b.line; });
    for (const rule_complaint &complaint : in_order) {
        const std::string where =
            complaint.line == 0 ? std::string(path) : std::string(path) + ":" + std::to_string(complaint.line);
        fprintf(stderr, "%s: %s%s\n", where.c_str(), complaint.warning ? "warning: " : "",
                complaint.text.c_str());
    }
}

std::string rule_describe(const injection_rule &rule)
{
    return rule.name + ": kind=" + kind_names[rule.kind] + rule_keys_describe(rule);
}
