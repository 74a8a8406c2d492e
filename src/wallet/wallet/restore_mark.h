// The mark a restore leaves in its wallet's folder while the file it put
// in place is not yet a loaded wallet, so that a restore killed in between
// is told, by what it left itself, from a wallet file that was there for
// any other reason: the next restore of the name removes such a file (never
// another) and restores again. A folder has at most one mark, under one
// name, so that a load looks for it without listing the folder.
#ifndef ZARNOCK_WALLET_WALLET_RESTORE_MARK_H
#define ZARNOCK_WALLET_WALLET_RESTORE_MARK_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <optional>
#include <string>
#include <string_view>

namespace wallet {

//! Where the mark of a restore into `folder` lies.
fs::path RestoreMarkPath(const fs::path& folder);

//! Whether `name` is that of a mark or of a mark being written.
bool IsRestoreMarkName(std::string_view name);

//! The file a restore places: its identity, its birth time where the file
//! system keeps one, and the digest of its content as the restore copied it
//! (ContentDigestOf).
struct PlacedFile
{
    compat::FileIdentity identity;
    std::optional<int64_t> birth;
    std::string digest;
};

/** The SHA-256 of the file's content, in hexadecimal; none when it cannot
 *  be read whole. */
std::optional<std::string> ContentDigestOf(const fs::path& file);

class RestoreMark
{
public:
    /** Writes the mark of `folder` (whole: a temporary file synced and
     *  given the mark's name only when nothing is under it) naming the file
     *  of `identity` that the restore is about to put under the wallet
     *  file's name, and whether the restore made the folder. None when it
     *  cannot be written or another restore's mark is there: the restore
     *  then goes on without one, as it did before marks existed. */
    static std::optional<RestoreMark> Write(const fs::path& folder, const PlacedFile& file, bool made_folder);

    RestoreMark(RestoreMark&& other) noexcept;
    RestoreMark& operator=(RestoreMark&&) = delete;
    RestoreMark(const RestoreMark&) = delete;
    RestoreMark& operator=(const RestoreMark&) = delete;
    //! Removes the mark: the restore's call has ended, whichever way.
    ~RestoreMark();

    /** Names the file of `identity` instead (a placing that had to copy the
     *  file gave it another identity); false when that cannot be written. */
    bool Rename(const PlacedFile& file);

private:
    RestoreMark(fs::path path, int fd, bool made_folder)
        : m_path{std::move(path)}, m_fd{fd}, m_made_folder{made_folder}
    {}

    fs::path m_path;
    //! Held open and locked while the restore runs: a mark nobody holds is
    //! one a killed restore left.
    int m_fd{-1};
    bool m_made_folder{false};
};

//! What the clean-up of a folder found of restores killed there.
struct InterruptedRestores
{
    //! The wallet file was the file a killed restore put in place, and is gone.
    bool removed_wallet_file{false};
    //! A killed restore's mark said that restore had made the folder, and
    //! named this folder (by its identity) as the one it made.
    bool made_folder{false};
};

/** Looks at the mark a restore killed in `folder` left, for the wallet
 *  file `wallet_file` in it. A mark naming the file now under that name
 *  (its identity and its birth time, in the folder the mark was written
 *  in, with the content the restore copied, byte for byte), which nobody
 *  holds, proves it the file a killed restore put there and never answered
 *  for: the file goes (with its journal) and so does the mark. A file
 *  written over in place keeps its identity and birth time, so only its
 *  content tells it from the restore's copy. A mark naming any other file
 *  is stale and goes alone, as do the temporary files of marks nobody
 *  holds. A file another opener holds stays, with its mark. A file under a
 *  mark's name (or a mark's temporary name) that does not read as a mark
 *  is none of a restore's: it stays, logged, and the folder is cleaned up
 *  as if it were not there. Nothing else is touched. The only user is a
 *  restore into an existing folder, which lists the folder for them. */
InterruptedRestores ClearInterruptedRestores(const fs::path& folder, const fs::path& wallet_file);

/** Removes the mark in `folder` that nobody holds when it is stale: the
 *  wallet file `wallet_file` it names is gone, or the file under that name
 *  is another (another identity or birth time). A file under the mark's
 *  name that does not read as a mark is left, logged. A load or a creation of the
 *  folder's wallet calls it first, so that a mark left by a killed restore
 *  never outlives its file and never comes to name a new file that took
 *  the freed inode. */
void DropStaleRestoreMark(const fs::path& folder, const fs::path& wallet_file);

/** Removes the mark in the folder of `wallet_file` when it names that
 *  file: it has been loaded as a wallet, so it is a wallet of the user's
 *  now whatever restore put it there. Without a mark (the usual case) this
 *  is one look-up of the mark's name; the folder is not opened. */
void AdoptRestoredFile(const fs::path& wallet_file);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_RESTORE_MARK_H
