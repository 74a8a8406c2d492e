// The mark a restore leaves in its wallet's folder while the file it put
// in place is not yet a loaded wallet, so that a restore killed in between
// is told, by what it left itself, from a wallet file that was there for
// any other reason: the next restore of the name removes such a file (never
// another) and restores again.
#ifndef ZARNOCK_WALLET_WALLET_RESTORE_MARK_H
#define ZARNOCK_WALLET_WALLET_RESTORE_MARK_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <optional>

namespace wallet {

class RestoreMark
{
public:
    /** Writes a new mark into `folder` (whole: a temporary file synced and
     *  renamed) naming the file of `identity` that the restore is about to
     *  put under the wallet file's name, and whether the restore made the
     *  folder. None when it cannot be written: the restore then goes on
     *  without one, as it did before marks existed. */
    static std::optional<RestoreMark> Write(const fs::path& folder, const compat::FileIdentity& identity,
                                            bool made_folder);

    RestoreMark(RestoreMark&& other) noexcept;
    RestoreMark& operator=(RestoreMark&&) = delete;
    RestoreMark(const RestoreMark&) = delete;
    RestoreMark& operator=(const RestoreMark&) = delete;
    //! Removes the mark: the restore's call has ended, whichever way.
    ~RestoreMark();

    /** Names the file of `identity` instead (a placing that had to copy the
     *  file gave it another identity); false when that cannot be written. */
    bool Rename(const compat::FileIdentity& identity);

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
    //! That restore had made the folder.
    bool made_folder{false};
};

/** Looks at the marks that restores killed in `folder` left, for the
 *  wallet file `wallet_file` in it. A mark naming the file now under that
 *  name, which nobody holds, proves it the file a killed restore put there
 *  and never answered for: the file goes (with its journal) and so does the
 *  mark. A mark naming any other file, or none, is stale and goes alone,
 *  as do the half-written temporary files of marks. A file another opener
 *  holds stays, with its mark. Nothing else is touched. */
InterruptedRestores ClearInterruptedRestores(const fs::path& folder, const fs::path& wallet_file);

/** Removes the marks in the folder of `wallet_file` that name that file:
 *  it has been loaded as a wallet, so it is a wallet of the user's now
 *  whatever restore put it there. */
void AdoptRestoredFile(const fs::path& wallet_file);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_RESTORE_MARK_H
