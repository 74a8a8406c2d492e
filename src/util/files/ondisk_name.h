// The spelling a folder gives a name. On a file system that looks names up
// regardless of letter case (exFAT, FAT, many mounts of other systems), "W"
// and "w" reach one file, yet the file's path differs by spelling: through
// some drivers each spelling even gets an inode of its own, so locks and
// inode comparisons no longer see one file. Mapping a name to the entry its
// folder lists gives every spelling one path.
#ifndef ZARNOCK_UTIL_FILES_ONDISK_NAME_H
#define ZARNOCK_UTIL_FILES_ONDISK_NAME_H

#include <util/base/result.h>
#include <util/files/fs.h>

#include <string>
#include <vector>

namespace fsnames {

//! Whether two names are equal once ASCII letters are folded to one case.
bool EqualFoldingCase(const std::string& a, const std::string& b);

//! Which entry of a folder a name stands for.
enum class EntryChoiceKind {
    AsAsked, //!< the name itself: listed as it is, or not there at all
    Entry,   //!< another spelling, the one the folder lists
    Unknown, //!< the name reaches an entry, but which one cannot be told
};

struct EntryChoice
{
    EntryChoiceKind kind;
    std::string entry; //!< the chosen spelling (the name itself for AsAsked)
};

/** The entry of a folder listing `entries` that the name `asked` stands
 *  for. `asked_exists` says whether looking the name up found something;
 *  `folds_case` whether the folder's file system looks names up regardless
 *  of letter case. A name listed as it is stands for itself. Otherwise, on
 *  a case-folding file system (or when the look-up found something that is
 *  not listed under that spelling, which shows the folding), the one entry
 *  equal to it under folded case is chosen; several such entries, or none
 *  for a name that was found, give Unknown. A name that is not found on a
 *  case-sensitive file system stands for itself. */
EntryChoice ChooseEntry(const std::vector<std::string>& entries, const std::string& asked, bool asked_exists,
                        bool folds_case);

/** Whether names in the existing folder `dir` are looked up regardless of
 *  letter case: a spelling with swapped case of an entry of the folder (or,
 *  for a folder without such an entry, of the folder's own name in its
 *  parent) is found although the folder does not list it. False when no
 *  name with letters is at hand or the folder cannot be read. */
bool FoldsCase(const fs::path& dir);

/** The absolute form of `path` (from the working directory) with each
 *  existing step spelled as its folder lists it; the steps from the first
 *  one that does not exist are kept as given, as are "." and ".." steps and
 *  a trailing separator. A step that cannot be listed is kept as given. An
 *  error when a step reaches an entry whose spelling cannot be told (see
 *  ChooseEntry), after trying the entries that are the same file. */
util::Result<fs::path> OnDiskSpelling(const fs::path& path);

} // namespace fsnames

#endif // ZARNOCK_UTIL_FILES_ONDISK_NAME_H
