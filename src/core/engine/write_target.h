// SPDX-License-Identifier: GPL-3.0-or-later
// The folder a writing run writes into (the copy folder of an incremental
// backup, the archive folder of a ZIP snapshot) and what the run holds on it
// from start to end: its lock against a second run, the walk below the
// destination that never follows a link, the mode and owner of the folders
// it creates, the removal of earlier runs' partial files, and the folder
// flushes before the catalogue commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "common/fs.h"

namespace qm::engine {

// What is known of one folder's names on filesystems that do not tell
// upper and lower case apart (exFAT, FAT, some network shares), where a new
// name can find an entry whose name differs only in case, and a rename or a
// write would replace that other file: whether the folder folds case (-1 not
// yet known), and for one that does, its entries' exact names.
struct CaseFold {
    int folds = -1;
    bool listed = false;
    std::unordered_set<std::string> names;

    // Learns whether the open folder `dir` folds case from its entry `name`
    // (with status `entry`): one lookup of the name with its ASCII letters'
    // case turned round. Stays unknown for a name without such letters.
    void learn(int dir, const std::string &name, const struct stat &entry);
    // For a folder that folds case: the entry that answers to `name` under
    // another name, or empty when `name` is free or its own.
    std::string other_name(int dir, const std::string &name);
};

// "{path}: the {where} folder cannot hold both "{other}" and "{name}", ...";
// without the path when `path` is empty.
std::string case_clash_message(const std::string &path, const std::string &other, const std::string &name,
                               const std::string &where, const std::string &not_done);

class WriteTarget {
public:
    // `destination`: the user's folder in normal form (it may be a link).
    // `target_rel`: the folder below it the run writes into, "" for the
    // destination itself. `source_root`: the source, whose folders give the
    // folders created below the target their mode and owner.
    WriteTarget(std::string destination, std::string target_rel, std::string source_root);

    // Creates the target folder when missing and takes an advisory lock on
    // it for the run's length. Throws RequestError naming the folder when
    // another run holds it. Returns a console line when the filesystem
    // cannot lock (the run goes on unprotected), empty otherwise.
    std::string lock();

    // Descriptor of the folder `rel_dir` below the target (created as
    // needed), valid until the next call. Throws fs::LinkRefused naming a
    // link met on the way, SystemError naming a folder that cannot be made.
    int folder(std::string_view rel_dir);
    // Forgets the kept descriptors: the next folder() walks from the
    // destination again (a folder on the way was removed meanwhile).
    void refresh() { tree_.forget(); }
    // Lists the folder `rel_dir` below the target once: removes the
    // ".{name}.quillmere-partial" files that earlier runs left there, keeps
    // the other names for has(), and returns how many partial files went.
    // A folder that is missing, or a link on the way, holds nothing.
    std::int64_t survey(std::string_view rel_dir);
    // True when the folder last surveyed holds something named `name` (a
    // link there followed: a dangling one is nothing).
    bool has(std::string_view name) const;
    // The status of the entry `name` of the folder last surveyed, of the
    // entry itself: a link there is not followed. False when it has none.
    bool entry_status(std::string_view name, struct stat &st) const;

    // Before the partial file `partial` of the folder `rel_dir` (open as
    // `dir`) is renamed to `name`: on a folder that does not tell upper and
    // lower case apart (exFAT, FAT, some network shares) the rename would
    // replace another file whose name differs only in case, so that is
    // refused, with an AppError naming `path` and both names. Which folders
    // fold case is learnt once per folder.
    void check_name(int dir, std::string_view rel_dir, const std::string &partial, const std::string &name,
                    const std::string &path);

    // Notes that `rel_dir` below the target received a rename.
    void renamed_in(std::string_view rel_dir);
    // Flushes every folder that received a rename or a new folder, once.
    void sync_changed();

    // Removes partial archives ".{archive_prefix}YYYYmmdd_HHMMSS.quillmere-partial.zip",
    // or their cut form where that name is too long, from the target folder
    // itself; returns how many.
    std::int64_t remove_partial_archives(std::string_view archive_prefix);

    // The target folder's path, and that of a path below it, for messages.
    std::string path_of(std::string_view rel) const { return tree_.path_of(below(rel)); }

private:
    std::string below(std::string_view rel) const;
    void made(int fd, std::string_view rel);
    template <class Match>
    std::int64_t remove_matching(int folder, const std::string &folder_rel, Match &&match);
    // Removes `names` from the folder (gone already is fine); returns how many went.
    std::int64_t remove_names(int folder, const std::string &folder_rel, const std::vector<std::string> &names);

    CaseFold &case_of(const std::string &rel) { return cases_[rel]; }
    void entered(int parent, const std::string &name, int fd, std::string_view rel);

    fs::FolderTree tree_;
    std::unordered_map<std::string, CaseFold> cases_;  // folders below the destination
    std::string target_rel_;
    std::string source_root_;
    fs::UniqueFd lock_;
    std::unordered_set<std::string> changed_;  // folders below the destination
    std::string last_changed_;
    // The folder last surveyed: its listing stays open for the links'
    // status queries; its names are views into one text.
    std::unique_ptr<DIR, int (*)(DIR *)> surveyed_{nullptr, ::closedir};
    std::string surveyed_text_;
    std::unordered_set<std::string_view> surveyed_names_, surveyed_links_;
};

}  // namespace qm::engine
