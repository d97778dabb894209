// The table of rule keys and the readers of their values.
#include "rule_keys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "trace/trace.h"

// Indexes match the values that set_choice stores, so each array turns a stored field back into
// its word.
const char *const corrupt_mode_names[3] = {"flip", "zero", "random"};
const char *const kill_names[2] = {"caller", "mount"};
const char *const written_names[2] = {"none", "all"};

bool block_size_valid(uint64_t bytes)
{
    // bytes & (bytes - 1) clears the lowest set bit, so it is zero only for powers of two: 4096 &
    // 4095 is 0, while 3000 fails.
    return bytes >= MIN_BLOCK && bytes <= MAX_BLOCK && (bytes & (bytes - 1)) == 0;
}

namespace {

// As atoi reads it (sign, digits, rest ignored), kept to its low 32 bits so
// that -1 is held as 4294967295; strtol saturates where atoi would overflow.
// A value that is not wholly a number, or a negative one, is found.
uint32_t number_value(rule_set &set, const char *key, const char *value)
{
    char *end = nullptr;
    // errno is cleared so that ERANGE can only come from this strtol.
    errno = 0;
    const long number = strtol(value, &end, 10);
    // A finding is recorded, but the value is still returned and stored: "12abc" still yields 12.
    if (end == value || *end != '\0' || errno == ERANGE || number < 0 || number > UINT32_MAX)
        rule_set_find(set, std::string("invalid number '") + value + "' for " + key);
    return static_cast<uint32_t>(number);
}

// A whole number is drawn on a scale of 0 to 100; "0.1" or "2.5" is a
// chance in percent with up to four decimal places, drawn in millionths.
bool set_probability(rule_set &set, injection_rule &rule, const char *, const char *value)
{
    rule.probability_ppm.reset();
    rule.probability_text = value;
    const std::size_t whole = strspn(value, "0123456789");
    // The decimal form needs digits, a dot, and only digits after it, at least one. "2.5" gives
    // whole 1 and fraction "5"; ".5" and "5." take the whole-number path.
    if (whole > 0 && value[whole] == '.' && value[whole + 1] != '\0' &&
        strspn(value + whole + 1, "0123456789") == strlen(value + whole + 1)) {
        const char *fraction = value + whole + 1;
        // More than four decimals is recorded as a finding, but parsing goes on with the first
        // four.
        if (strlen(fraction) > 4)
            rule_set_find(set, std::string("probability '") + value +
                                   "' has more than four decimal places");
        uint64_t ppm = 0;
        // Accumulation stops once past 1000000, so a long run of digits cannot overflow. The
        // result is still over the limit and is caught below.
        for (std::size_t i = 0; i < whole && ppm <= 1000000; ++i)
            ppm = ppm * 10 + static_cast<uint64_t>(value[i] - '0');
        // The fraction is padded to four digits. "2.5" gives 2, then 25, 250, 2500, 25000
        // millionths, which is 2.5 percent.
        for (std::size_t i = 0; i < 4; ++i)
            ppm = ppm * 10 + (i < strlen(fraction) ? static_cast<uint64_t>(fraction[i] - '0') : 0);
        // Over 100 percent is recorded and clamped: "100.5" gives 1005000, which becomes 1000000.
        if (ppm > 1000000) {
            rule_set_find(set, std::string("probability (") + value + ") is not from 0 to 100");
            ppm = 1000000;
        }
        rule.probability_ppm = static_cast<uint32_t>(ppm);
        // A whole-percent figure is kept beside the millionths: 25000 / 10000 is 2.
        rule.probability = static_cast<uint32_t>(ppm / 10000);
        return true;
    }
    char *end = nullptr;
    // In the whole-number path, probability_ppm stays empty, which is how the shown and traced
    // lambdas tell the two forms apart. The value is stored before it is checked.
    const long number = strtol(value, &end, 10);
    rule.probability = static_cast<uint32_t>(number);
    if (end == value || *end != '\0')
        rule_set_find(set, std::string("invalid number '") + value + "' for probability");
    else if (number < 0 || number > 100)
        rule_set_find(set, std::string("probability (") + value + ") is not from 0 to 100");
    return true;
}

// A failed copy leaves the field absent, so the rule has no such filter. A
// pattern that does not compile, and an operation pattern that names no
// operation, are found here, on the line that gave them.
bool set_pattern(rule_set &set, const injection_rule &rule, std::optional<std::string> &field,
                 const char *key, const char *value)
{
    // The field is cleared first, so an allocation failure leaves no filter rather than the old
    // one.
    field.reset();
    try {
        field.emplace(value);
    } catch (const std::bad_alloc &) {
        perror("strdup");
        return true;
    }
    // The pattern is compiled here only to validate it; the field keeps the text.
    const compiled_pattern pattern(value);
    const std::string said = "errinj '" + rule.name + "' " + key + " (" + value + ")";
    if (!pattern.compiled()) {
        rule_set_find(set, said + " does not compile: " + pattern.error_text());
        return true;
    }
    if (strcmp(key, "op_regexp") != 0)
        return true;
    // An operation pattern passes if it matches any operation name other than OP_LSTAT's, where a
    // mismatch of 0 counts as a match.
    for (std::size_t op = 0; op < FS_OP_COUNT; ++op) {
        const char *failed_call = nullptr;
        if (op != OP_LSTAT && pattern.mismatch(op_names[op], &failed_call) == 0)
            return true;
    }
    rule_set_find(set, said + " matches no operation");
    return true;
}

// "EIO ENOSPC, EIO": every word must name an errno a caller can be given,
// or the key is not taken and the rule keeps the list it had.
bool set_errnos(rule_set &set, injection_rule &rule, const char *, const char *value)
{
    std::vector<int> errnos;
    // strtok_r writes into its string, so a copy is split. Runs of spaces, tabs and commas give no
    // empty words.
    std::string words = value;
    for (char *save = nullptr, *word = strtok_r(words.data(), " \t,", &save); word != nullptr;
         word = strtok_r(nullptr, " \t,", &save)) {
        const int error = errno_by_name(word);
        // errno_by_name's 0 stands for a name it does not know. The whole key is then refused.
        if (error == 0) {
            rule_set_complain(set, std::string("unknown errno '") + word + "' in configuration file");
            return false;
        }
        // The kernel takes ENOSYS as "not implemented" and never sends that
        // operation again for the life of the mount: fsync would then
        // succeed unasked, access and flush would pass untested.
        if (error == ENOSYS) {
            rule_set_complain(set, std::string("errno '") + word +
                                       "' refused: the kernel would stop sending the operation");
            return false;
        }
        errnos.push_back(error);
    }
    // A value made only of separators names nothing and is refused.
    if (errnos.empty()) {
        rule_set_complain(set, "no errno named in configuration file");
        return false;
    }
    // The list is replaced only once every word has passed.
    rule.errnos = std::move(errnos);
    return true;
}

// "10M": bytes, with an optional K, M or G (powers of 1024).
bool set_size(rule_set &set, injection_rule &rule, const char *, const char *value)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long number = strtoull(value, &end, 10);
    uint64_t scale = 1;
    // Exactly one letter after the digits picks the scale; "10M" is 10 × 2^20 = 10485760. "10MB",
    // "10k" or a bare "M" leave the scale at 0 and are refused.
    if (end != value && *end != '\0' && end[1] == '\0')
        scale = *end == 'K' ? 1ull << 10 : *end == 'M' ? 1ull << 20 : *end == 'G' ? 1ull << 30 : 0;
    else if (end == value || *end != '\0')
        scale = 0;
    // strtoull accepts a leading minus and negates, hence the explicit check. The division catches
    // a product past 64 bits, such as a G count over 2^34.
    if (scale == 0 || errno == ERANGE || value[0] == '-' || number > UINT64_MAX / scale) {
        rule_set_complain(set, std::string("invalid size '") + value + "' in configuration file");
        return false;
    }
    rule.space = number * scale;
    return true;
}

// A power of two from a sector to 1 MiB.
bool set_block(rule_set &set, injection_rule &rule, const char *, const char *value)
{
    char *end = nullptr;
    const unsigned long number = strtoul(value, &end, 10);
    // This takes the value whole, with no suffix, and it must pass block_size_valid.
    if (end == value || *end != '\0' || !block_size_valid(number)) {
        rule_set_complain(set, std::string("invalid block '") + value + "' in configuration file");
        return false;
    }
    rule.block = static_cast<uint32_t>(number);
    return true;
}

// One of a vocabulary's words, stored as its index; anything else is
// complained of and leaves the field as it was.
template <typename Field, std::size_t N>
bool set_choice(rule_set &set, Field &field, const char *key, const char *value,
                const char *const (&words)[N])
{
    // Matching is exact and case-sensitive. The index is cast to the field's type: a bool for
    // two-word vocabularies, the enum otherwise.
    for (std::size_t index = 0; index < N; ++index)
        if (strcmp(value, words[index]) == 0) {
            field = static_cast<Field>(index);
            return true;
        }
    rule_set_complain(set, std::string("unknown ") + key + " '" + value + "' in configuration file");
    return false;
}

constexpr uint32_t kind_bit(injection_kind kind)
{
    // Each kind owns one bit. ALL_KINDS sets the low INJECTION_KIND_COUNT bits; a count of 3 would
    // give 0b111.
    return 1u << kind;
}

constexpr uint32_t ALL_KINDS = (1u << INJECTION_KIND_COUNT) - 1;
constexpr uint32_t CUTS = kind_bit(ERRINJ_POWER_CUT) | kind_bit(ERRINJ_WRITEBACK);

std::string number_text(uint64_t number)
{
    return std::to_string(number);
}

std::optional<std::string> errno_text(const injection_rule &rule)
{
    std::string names;
    for (const int error : rule.errnos) {
        const char *errno_name = strerrorname_np(error);
        names += (names.empty() ? "" : ",") + std::string(errno_name ? errno_name : "?");
    }
    // A rule with no list still shows a value, naming the operation's own error, so the errno key
    // is always listed for its kinds.
    return names.empty() ? "the operation's own" : names;
}

// A rule key: the kinds that take it, its reader, and, for a rule it applies
// to, its value as -check-rules shows it (shown, for the kinds in shown_for;
// a filter only when given) and its place in the trace's load event (traced
// adds nothing when the key does not apply).
struct rule_key {
    const char *name;
    // Kinds that accept the key; a key given to any other kind is complained of as unknown.
    uint32_t taken_by;
    // Returns false when the key was refused and the rule kept its old value.
    bool (*read)(rule_set &set, injection_rule &rule, const char *key, const char *value);
    // Can differ from taken_by: duration is accepted by every kind but shown only for a slowdown.
    uint32_t shown_for;
    std::optional<std::string> (*shown)(const injection_rule &rule);  // none: not given
    void (*traced)(const injection_rule &rule, nlohmann::json &entry);
};

template <std::optional<std::string> injection_rule::*field>
bool read_pattern(rule_set &set, injection_rule &rule, const char *key, const char *value)
{
    return set_pattern(set, rule, rule.*field, key, value);
}

template <typename Field, Field injection_rule::*field>
bool read_number(rule_set &set, injection_rule &rule, const char *key, const char *value)
{
    // Assigning into an optional engages it, so giving uid or count at all turns that filter or
    // limit on.
    rule.*field = number_value(set, key, value);
    return true;
}

template <std::optional<std::string> injection_rule::*field>
std::optional<std::string> show_pattern(const injection_rule &rule)
{
    return rule.*field;
}

template <std::optional<std::string> injection_rule::*field>
void trace_pattern(const injection_rule &rule, nlohmann::json &entry, const char *key)
{
    if (rule.*field)
        trace_text(entry, key, *(rule.*field));
}

// Row order is the order -check-rules lists keys and the trace adds fields. Lookup takes the first
// row with the name that the kind accepts.
const rule_key rule_keys[] = {
    {"probability", ALL_KINDS, set_probability, ALL_KINDS,
     [](const injection_rule &rule) -> std::optional<std::string> {
         // A decimal probability is shown as typed, such as "2.5"; a whole one as its number.
         return rule.probability_ppm ? rule.probability_text
                                     : std::to_string(static_cast<int>(rule.probability));
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.probability_ppm)
             entry["probability"] = *rule.probability_ppm / 10000.0;
         else
             entry["probability"] = rule.probability;
     }},
    {"path_regexp", ALL_KINDS, read_pattern<&injection_rule::path_regexp>, ALL_KINDS,
     show_pattern<&injection_rule::path_regexp>,
     [](const injection_rule &rule, nlohmann::json &entry) {
         trace_pattern<&injection_rule::path_regexp>(rule, entry, "path_regexp");
     }},
    {"op_regexp", ALL_KINDS, read_pattern<&injection_rule::op_regexp>, ALL_KINDS,
     show_pattern<&injection_rule::op_regexp>,
     [](const injection_rule &rule, nlohmann::json &entry) {
         trace_pattern<&injection_rule::op_regexp>(rule, entry, "op_regexp");
     }},
    {"process_regexp", ALL_KINDS, read_pattern<&injection_rule::process_regexp>, ALL_KINDS,
     show_pattern<&injection_rule::process_regexp>,
     [](const injection_rule &rule, nlohmann::json &entry) {
         trace_pattern<&injection_rule::process_regexp>(rule, entry, "process_regexp");
     }},
    {"uid", ALL_KINDS,
     read_number<std::optional<uint32_t>, &injection_rule::uid>,
     ALL_KINDS,
     [](const injection_rule &rule) -> std::optional<std::string> {
         if (rule.uid)
             return number_text(*rule.uid);
         return std::nullopt;
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.uid)
             entry["uid"] = *rule.uid;
     }},
    {"after", ALL_KINDS, read_number<uint32_t, &injection_rule::after>, ALL_KINDS,
     [](const injection_rule &rule) -> std::optional<std::string> { return number_text(rule.after); },
     [](const injection_rule &rule, nlohmann::json &entry) {
         // An after of 0, the default, is left out of the trace.
         if (rule.after)
             entry["after"] = rule.after;
     }},
    {"count", ALL_KINDS,
     read_number<std::optional<uint32_t>, &injection_rule::count>,
     ALL_KINDS,
     [](const injection_rule &rule) -> std::optional<std::string> {
         // No count means the rule may fire any number of times, shown as "unbounded".
         return rule.count ? number_text(*rule.count) : std::string("unbounded");
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.count)
             entry["count"] = *rule.count;
     }},
    {"errno", kind_bit(ERRINJ_ERRNO) | kind_bit(ERRINJ_WRITEBACK), set_errnos,
     kind_bit(ERRINJ_ERRNO) | kind_bit(ERRINJ_WRITEBACK), errno_text,
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.errnos.empty())
             return;
         entry["errno"] = nlohmann::json::array();
         for (const int error : rule.errnos)
             entry["errno"].push_back(strerrorname_np(error));
     }},
    {"written", kind_bit(ERRINJ_NOOP),
     [](rule_set &set, injection_rule &rule, const char *key, const char *value) {
         return set_choice(set, rule.written_all, key, value, written_names);
     },
     kind_bit(ERRINJ_NOOP),
     [](const injection_rule &rule) -> std::optional<std::string> {
         return written_names[rule.written_all];
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.written_all)
             entry["written"] = written_names[1];
     }},
    // Taken by every kind; only a slowdown sleeps it.
    {"duration", ALL_KINDS, read_number<uint32_t, &injection_rule::duration>,
     kind_bit(ERRINJ_SLOWDOWN),
     [](const injection_rule &rule) -> std::optional<std::string> { return number_text(rule.duration); },
     [](const injection_rule &rule, nlohmann::json &entry) {
         // Traced only for a slowdown, matching shown_for, even though every kind accepts the key.
         if (rule.kind == ERRINJ_SLOWDOWN)
             entry["duration"] = rule.duration;
     }},
    {"mode", kind_bit(ERRINJ_CORRUPT),
     [](rule_set &set, injection_rule &rule, const char *key, const char *value) {
         return set_choice(set, rule.mode, key, value, corrupt_mode_names);
     },
     kind_bit(ERRINJ_CORRUPT),
     [](const injection_rule &rule) -> std::optional<std::string> {
         return corrupt_mode_names[rule.mode];
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.kind == ERRINJ_CORRUPT)
             entry["mode"] = corrupt_mode_names[rule.mode];
     }},
    {"bytes", kind_bit(ERRINJ_SHORT) | kind_bit(ERRINJ_CORRUPT),
     read_number<std::optional<uint32_t>, &injection_rule::bytes>,
     kind_bit(ERRINJ_SHORT) | kind_bit(ERRINJ_CORRUPT),
     [](const injection_rule &rule) -> std::optional<std::string> {
         // A short transfer draws any length; a corruption alters one byte.
         if (rule.kind == ERRINJ_SHORT)
             return rule.bytes ? number_text(*rule.bytes) : std::string("any");
         // A corruption without bytes alters one byte, so 1 is shown.
         return number_text(rule.bytes.value_or(1));
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.bytes)
             entry["bytes"] = *rule.bytes;
     }},
    {"space", kind_bit(ERRINJ_FULL_DISK), set_size, kind_bit(ERRINJ_FULL_DISK),
     [](const injection_rule &rule) -> std::optional<std::string> { return number_text(rule.space); },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.kind == ERRINJ_FULL_DISK)
             entry["space"] = rule.space;
     }},
    {"persist", CUTS,
     [](rule_set &set, injection_rule &rule, const char *key, const char *value) {
         // An out-of-range persist is recorded as a finding but kept, like any number value.
         rule.persist = number_value(set, key, value);
         if (rule.persist > MAX_PERSIST)
             rule_set_find(set, std::string("persist (") + value + ") is not from 0 to 100");
         return true;
     },
     CUTS,
     [](const injection_rule &rule) -> std::optional<std::string> { return number_text(rule.persist); },
     [](const injection_rule &rule, nlohmann::json &entry) {
         // A bit test covers both cut kinds at once.
         if (kind_bit(rule.kind) & CUTS)
             entry["persist"] = rule.persist;
     }},
    {"block", CUTS, set_block, CUTS,
     [](const injection_rule &rule) -> std::optional<std::string> { return number_text(rule.block); },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (kind_bit(rule.kind) & CUTS)
             entry["block"] = rule.block;
     }},
    {"names", kind_bit(ERRINJ_POWER_CUT),
     [](rule_set &set, injection_rule &rule, const char *key, const char *value) {
         return set_choice(set, rule.names, key, value, names_model_names);
     },
     kind_bit(ERRINJ_POWER_CUT),
     [](const injection_rule &rule) -> std::optional<std::string> {
         return names_model_names[rule.names];
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.kind == ERRINJ_POWER_CUT)
             entry["names"] = names_model_names[rule.names];
     }},
    {"kill", kind_bit(ERRINJ_POWER_CUT),
     [](rule_set &set, injection_rule &rule, const char *key, const char *value) {
         return set_choice(set, rule.kill_mount, key, value, kill_names);
     },
     kind_bit(ERRINJ_POWER_CUT),
     [](const injection_rule &rule) -> std::optional<std::string> {
         return kill_names[rule.kill_mount];
     },
     [](const injection_rule &rule, nlohmann::json &entry) {
         if (rule.kind == ERRINJ_POWER_CUT)
             entry["kill"] = kill_names[rule.kill_mount];
     }},
};

}  // namespace

bool rule_key_set(rule_set &set, injection_rule &rule, const char *key, const char *value)
{
    // A real key that this kind does not accept falls through to the same "unknown option"
    // complaint as a misspelled one.
    for (const rule_key &row : rule_keys)
        if (strcmp(row.name, key) == 0 && (row.taken_by & kind_bit(rule.kind)))
            return row.read(set, rule, key, value);
    rule_set_complain(set, std::string("unknown option '") + key + "' in configuration file");
    return false;
}

std::string rule_keys_describe(const injection_rule &rule)
{
    std::string line;
    for (const rule_key &row : rule_keys) {
        if (!(row.shown_for & kind_bit(rule.kind)))
            continue;
        // A row adds " name=value" only for kinds in its shown_for and only when shown gives a
        // value, so an unset filter is omitted.
        if (const std::optional<std::string> value = row.shown(rule))
            line += std::string(" ") + row.name + "=" + *value;
    }
    return line;
}

void rule_keys_trace(const injection_rule &rule, nlohmann::json &entry)
{
    // Every row's traced is called whatever the kind; each decides for itself, so a key that does
    // not apply adds nothing.
    for (const rule_key &row : rule_keys)
        row.traced(rule, entry);
}
