// The catalogue: what an errno rule without a list of its own draws from
// each operation's list, and how often.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "injection/catalogue.h"
#include "support/hook_fixture.h"

namespace {

// Duplicates collapse in the set, so an entry listed twice in the catalogue, like EPERM for chmod,
// counts once here.
std::set<int> entries_of(fs_op op)
{
    const errno_list &list = errno_lists[op];
    return std::set<int>(list.entries, list.entries + list.count);
}

TEST_F(Hook, AnErrnoRuleWithoutAListDrawsOnlyFromItsOperationsOwn)
{
    // The rule gives no list of its own, so each draw must come from the catalogue list of the
    // operation being checked. At probability 100, every call injects.
    use_rules("[errinj_errno]\nprobability = 100\n");
    srand(11);
    capture([&] {
        for (std::size_t id = 0; id < FS_OP_COUNT; ++id) {
            const fs_op op = static_cast<fs_op>(id);
            const std::set<int> allowed = entries_of(op);
            for (int i = 0; i < 200; ++i) {
                // injection_check returns a negated errno. Negating it gives the positive code, so
                // a result of zero or less means nothing was injected.
                const int error = -injection_check(READ_PATH, op);
                ASSERT_GT(error, 0) << op_names[op];
                ASSERT_TRUE(allowed.count(error)) << op_names[op] << " gave " << error;
            }
        }
    });
    // fsync's list is pinned exactly as one concrete example of the catalogue.
    EXPECT_EQ(entries_of(OP_FSYNC), (std::set<int>{EBADF, EINVAL, EIO}));
}

// EPERM stands twice in the chmod/chown list; EFTYPE is there only where the
// platform has it.
TEST_F(Hook, AnErrnoRuleDrawsTheDoubledEpermTwiceAsOften)
{
#ifdef EFTYPE
    const std::size_t expected_count = 11;
#else
    const std::size_t expected_count = 10;
#endif
    // The count includes both copies of EPERM, so it is one more than the number of distinct
    // entries. chown uses the same array as chmod.
    ASSERT_EQ(errno_lists[OP_CHMOD].count, expected_count);
    ASSERT_EQ(errno_lists[OP_CHOWN].entries, errno_lists[OP_CHMOD].entries);

    use_rules("[errinj_errno]\nop_regexp = ^chmod$\nprobability = 100\n");
    mount_state.quiet = 1;
    srand(1234);
    std::map<int, int> seen;
    const int picks = 44000;
    capture([&] {
        for (int i = 0; i < picks; ++i)
            ++seen[-injection_check(READ_PATH, OP_CHMOD)];
    });
    // Every distinct entry must have been drawn at least once in 44000 picks.
    EXPECT_EQ(seen.size(), entries_of(OP_CHMOD).size()) << "an entry is never drawn";
    const double share = 1.0 / static_cast<double>(expected_count);
    for (const auto &[error, times] : seen) {
        // With EFTYPE present, the share is 1/11. EPERM is expected 2/11 × 44000 = 8000 times and
        // every other entry 4000 times, each within 5% (±200).
        const double expected = (error == EPERM ? 2 * share : share) * picks;
        EXPECT_NEAR(times, expected, expected * 0.05) << strerror(error);
    }
}

TEST(Catalogue, NamesOperationsAsRulesSpellThem)
{
    EXPECT_STREQ(op_names[OP_CREAT], "creat");
    EXPECT_STREQ(op_names[OP_LSTAT], "lstat");
    EXPECT_STREQ(op_names[OP_FGETATTR], "fgetattr");
    // fgetattr shares getattr's array, and creat shares open's. Open's list ends in EWOULDBLOCK.
    EXPECT_EQ(errno_lists[OP_FGETATTR].entries, errno_lists[OP_GETATTR].entries);
    EXPECT_EQ(errno_lists[OP_CREAT].entries, errno_lists[OP_OPEN].entries);
    EXPECT_EQ(errno_lists[OP_OPEN].entries[errno_lists[OP_OPEN].count - 1], EWOULDBLOCK);
}

}  // namespace
