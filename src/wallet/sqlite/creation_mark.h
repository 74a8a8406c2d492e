// The mark a new wallet file's set-up leaves beside it until its first
// commit, so that the journal a set-up killed part-way leaves is known for
// that file's own later: the engine plays a journal back into (or removes
// it beside) whatever file is at the name when it is next opened, and the
// file at the name may be another by then (a user's database moved there,
// another node's wallet exchanged in). The mark names the file being set up
// and the journal the engine made for it by their identities, which a
// file moved or exchanged in never has.
#ifndef ZARNOCK_WALLET_SQLITE_CREATION_MARK_H
#define ZARNOCK_WALLET_SQLITE_CREATION_MARK_H

#include <cstdint>
#include <optional>
#include <string>

namespace wallet {

/** A file told apart from every other file, also from a later one that is
 *  given the same inode: its device, inode and birth time (where the file
 *  system keeps none, the inode's change time, which any write changes). */
struct BornFileIdentity
{
    uint64_t device{0};
    uint64_t inode{0};
    int64_t seconds{0};
    uint32_t nanoseconds{0};
    //! Whether the time is the birth time (else the change time).
    bool birth{false};
    friend bool operator==(const BornFileIdentity&, const BornFileIdentity&) = default;
};

/** The identity of the file at `path` itself (a link is not followed);
 *  none when nothing, or no regular file, is there. */
std::optional<BornFileIdentity> BornIdentityOf(const std::string& path);
//! The identity of the open file `fd`.
std::optional<BornFileIdentity> BornIdentityOfDescriptor(int fd);

/** What a set-up's mark names: the file being set up and, once the engine
 *  made it, its journal. */
struct CreationMark
{
    BornFileIdentity file;
    std::optional<BornFileIdentity> journal;
};

//! The mark's name beside the database file `file`.
std::string CreationMarkPath(const std::string& file);

/** The mark beside `file`; none when there is none, it is no regular file
 *  of one name or it does not read as a mark. */
std::optional<CreationMark> ReadCreationMark(const std::string& file);

/** Writes the mark beside `file` whole (a temporary file, synced, renamed
 *  into place, the folder synced). A mark already there is replaced only
 *  when it is the one `replacing` names (the one this set-up wrote, or a
 *  killed set-up's of this same file); anything else at the name stays and
 *  the write fails. */
bool WriteCreationMark(const std::string& file, const CreationMark& mark,
                       const std::optional<BornFileIdentity>& replacing);

/** Removes the mark beside `file` when it still names the file now at the
 *  name (it is this set-up's own, done with). */
void RemoveCreationMark(const std::string& file);

/** Removes what a set-up of `file` killed while it wrote its mark left: the
 *  mark's temporaries beside it (regular files of one name under the mark's
 *  name with the temporary's ending), which nothing else names so. */
void RemoveKilledMarkTemporaries(const std::string& file);

/** Whether the journal beside `file` is the one a set-up of the file now at
 *  the name made: the mark names that file and that journal, or names the
 *  file and no journal yet while the journal is empty (the set-up was
 *  killed as the engine made it, before it wrote a byte in it). A journal
 *  still to be played back is tied only while the file holds nothing but
 *  the set-up's own pages (FileChangedSinceKilledSetUp). */
bool JournalTiedToFile(const std::string& file);

/** Whether the file `file` was written in after its set-up was killed: the
 *  mark names it and the journal beside it, which is to be played back and
 *  would cut it back, but the file holds more than that set-up wrote (a copy
 *  written into it in place keeps its identity, never its content). The
 *  engine must not open it: the journal would take the content away. */
bool FileChangedSinceKilledSetUp(const std::string& file);

/** Whether the journal beside `file` is a regular file of one name that
 *  holds nothing: what the engine's making of a journal leaves when it is
 *  stopped before its first write there. Removing it loses no byte. */
bool JournalIsEmptyFile(const std::string& file);

} // namespace wallet

#endif // ZARNOCK_WALLET_SQLITE_CREATION_MARK_H
