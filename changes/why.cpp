// Telling a crash state's story.
#include "why.h"

#include <algorithm>
#include <cstdio>

#include "paths.h"

namespace {

// Whether later, made while earlier was not, needed earlier: it changed the
// same file, or moved or linked it, or changed one of the same directories.
bool needs(const resolved_change &later, const resolved_change &earlier)
{
    // A removal needs nothing of the data it removes, nor a change of
    // attributes anything of its file's data.
    if (is_sync(later.logged) ||
        ((later.logged.kind == CHANGE_UNLINK || later.logged.kind == CHANGE_RMDIR ||
          is_attribute(later.logged)) &&
         is_data(earlier.logged)))
        return false;
    // File numbers start at 1, so 0 never matches here. A shared number covers a write, a
    // truncate, a sync, a rename or a link of the same file, wherever its path has moved since.
    if (later.file != 0 && later.file == earlier.file)
        return true;
    // Two changes of names clash when they list a directory in common. For example, a create in /d
    // and a later rename out of /d both carry /d's number in dirs.
    if (is_name(later.logged) && is_name(earlier.logged))
        for (const uint64_t dir : later.dirs)
            if (std::find(earlier.dirs.begin(), earlier.dirs.end(), dir) != earlier.dirs.end())
                return true;
    return false;
}

// True when later renamed or linked the very file that earlier changed. tell uses this to report a
// rename that reached the disk ahead of the file's data.
bool moves(const resolved_change &later, const resolved_change &earlier)
{
    return (later.logged.kind == CHANGE_RENAME || later.logged.kind == CHANGE_LINK) &&
           later.file == earlier.file;
}

// "rename #1", with its path when it is not the one named before.
std::string short_text(const history &h, std::size_t index, const std::string &beside)
{
    const resolved_change &current = h.at(index);
    // The ordinal counts among changes of the same operation on the same path. The path is dropped
    // when it equals beside, so a remedy reads "fsync of /x after write #2" rather than naming /x
    // twice.
    std::string text = current.logged.op + " #" + std::to_string(current.ordinal);
    return current.logged.path == beside ? text : text + " of " + current.logged.path;
}

std::string octal(uint32_t value)
{
    char text[16];
    // At least four octal digits, zero-padded: 0644 prints as "0644". change_text masks with 07777
    // first, so it never gets more than four.
    snprintf(text, sizeof text, "%04o", value);
    return text;
}

}  // namespace

std::string change_text(const history &h, std::size_t index)
{
    const resolved_change &current = h.at(index);
    const change &logged = current.logged;
    std::string text = h.describe(index);
    if (logged.kind == CHANGE_RENAME)
        text += " to " + logged.target;
    // The range runs from offset to offset plus the byte count. For example, 100 bytes at 4096
    // print as "bytes 4096..4196".
    if (is_data(logged) && logged.has_bytes)
        text += " (bytes " + std::to_string(logged.offset) + ".." +
                std::to_string(logged.offset + logged.bytes.size()) +
                (logged.mapped ? ", written through a mapping)" : ")");
    else if (is_data(logged))
        text += " (size " + std::to_string(logged.size) + ")";
    else if (logged.op == "chmod")
        text += " (mode " + octal(logged.mode & 07777) + ")";
    else if (logged.op == "chown")
        text += " (owner " + std::to_string(logged.uid) + ":" + std::to_string(logged.gid) + ")";
    else if (logged.kind == CHANGE_XATTR)
        text += " (" + logged.target + (logged.has_bytes ? "" : " removed") + ")";
    return text;
}

state_story tell(const history &h, const state_plan &plan, const crash_state &state)
{
    state_story story;
    // Lost means a cut could lose the change and the plan did not make it whole. Torn writes and
    // partly kept blocks count as lost too, because plan_of sets made to false for them.
    for (std::size_t j = 0; j < plan.until; ++j)
        if (is_lost_by_a_cut(h.at(j).logged) && !plan.made[j])
            story.lost.push_back(j);
    // The lost change that tells the most: the first with a later change
    // kept that needed it, or else the first.
    std::size_t primary = story.lost.empty() ? NEVER : story.lost.front();
    std::vector<std::size_t> primary_kept;
    // A state that lost thousands of changes is told by its first ones.
    constexpr std::size_t TOLD = 20;
    // Each told change pushes exactly one remedy, so remedy[i] belongs to lost[i] for the first
    // TOLD entries. The rotate below relies on that.
    for (std::size_t told = 0; told < std::min(TOLD, story.lost.size()); ++told) {
        const std::size_t lost = story.lost[told];
        std::vector<std::size_t> kept;
        for (std::size_t k = lost + 1; k < plan.until; ++k)
            if (plan.made[k] && needs(h.at(k), h.at(lost)))
                kept.push_back(k);
        for (const std::size_t k : kept)
            if (std::find(story.kept.begin(), story.kept.end(), k) == story.kept.end())
                story.kept.push_back(k);
        // The first lost change that has a dependent kept change becomes primary, replacing the
        // default of the first lost change.
        if (!kept.empty() && primary_kept.empty()) {
            primary = lost;
            primary_kept = kept;
        }
        // The sync that would have kept it.
        const resolved_change &current = h.at(lost);
        const std::string &path = current.logged.path;
        // Under the journal, attributes fall through to the any-sync remedy. A data remedy points
        // before the first dependent kept change, since the sync must come ahead of it.
        if (is_attribute(current.logged) && h.model() != NAMES_JOURNAL) {
            story.remedy.push_back("fsync of " + path + " after " + short_text(h, lost, path));
        } else if (is_data(current.logged)) {
            story.remedy.push_back(
                (current.logged.mapped ? "msync of " : "fsync of ") + path +
                (kept.empty() ? " after " + short_text(h, lost, path)
                              : " before " + short_text(h, kept.front(), path)));
        } else if (h.model() == NAMES_JOURNAL) {
            story.remedy.push_back("a sync of any file after " + h.describe(lost));
        } else {
            story.remedy.push_back("fsync of directory " + parent_of(path) + " after " +
                                   h.describe(lost));
        }
    }
    // Merged per lost change, so kept ends up out of order until this sort.
    std::sort(story.kept.begin(), story.kept.end());
    // The remedy of the change that tells the most comes first.
    const auto told_first = std::find(story.lost.begin(), story.lost.end(), primary);
    // The rotate moves primary's remedy to the front and keeps the others in order. For example,
    // [a, b, c] with primary at 2 becomes [c, a, b]. A primary past the told ones keeps the order
    // unchanged.
    if (told_first != story.lost.end() &&
        static_cast<std::size_t>(told_first - story.lost.begin()) < story.remedy.size())
        std::rotate(story.remedy.begin(),
                    story.remedy.begin() + (told_first - story.lost.begin()),
                    story.remedy.begin() + (told_first - story.lost.begin()) + 1);
    // The kind of a torn state comes from its pieces whatever was lost. Its remedy goes after
    // those of the lost changes.
    if (state.kind == STATE_TORN) {
        story.kind = state.pieces == 0 ? FINDING_SIZE_BEFORE_DATA : FINDING_TORN_WRITE;
        story.remedy.push_back(state.pieces == 0
                                   ? "a length or checksum the reader checks: " +
                                         h.describe(state.change) +
                                         " may reach the disk as its size before its data"
                                   : "a checksum the reader checks, or the record written "
                                     "elsewhere, synced and renamed over: " +
                                         h.describe(state.change) + " may reach the disk in part");
    } else if (primary == NEVER) {
        story.kind = FINDING_EVERYTHING_KEPT;
    } else if (is_name(h.at(primary).logged)) {
        story.kind = FINDING_LOST_NAME;
    } else if (is_attribute(h.at(primary).logged)) {
        story.kind = FINDING_LOST_ATTRIBUTE;
    } else if (std::any_of(primary_kept.begin(), primary_kept.end(),
                           [&](std::size_t k) { return moves(h.at(k), h.at(primary)); })) {
        story.kind = FINDING_RENAME_BEFORE_DATA;
    } else {
        story.kind = state.kind == STATE_REORDER ? FINDING_REORDERED_WRITES : FINDING_LOST_DATA;
    }
    // The cause names the primary change, even when a torn state set the kind.
    if (primary != NEVER)
        story.cause = h.at(primary).logged.op +
                      (h.at(primary).logged.mapped ? " through a mapping of " : " of ") +
                      h.at(primary).logged.path;
    return story;
}
