// The wallets folder as a migration holds it: reached once, before the
// migration makes anything, so that the backup and the extra wallets are
// made in that folder and no other, whatever its path leads to meanwhile.
#ifndef ZARNOCK_WALLET_WALLET_MIGRATION_WALLETS_FOLDER_H
#define ZARNOCK_WALLET_WALLET_MIGRATION_WALLETS_FOLDER_H

#include <compat/held_folder.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>

#include <optional>
#include <string>

namespace wallet {

class HeldWalletsFolder
{
public:
    /** Holds the node's wallets folder `shown` as the node holds it since
     *  its start (wallet::HeldWalletsFolder); `wallet_folder`,
     *  the held folder of the migrated wallet, is its folder inside it when
     *  its path lies there. */
    HeldWalletsFolder(const fs::path& shown, const fs::path& wallet_path,
                      const compat::HeldFolder& wallet_folder);

    /** The refusal of a migration whose wallets folder is not the one held
     *  any more (moved away, a link on its path re-pointed, another folder
     *  put at its path), or whose wallet's folder is not in it; none when
     *  the migration may make its files. Nothing is made before it is
     *  asked. */
    std::optional<bilingual_str> Refusal() const;

    //! The path the user knows the folder by, for texts and records.
    const fs::path& Shown() const { return m_shown; }
    //! The path by which a file is made in the held folder itself; valid
    //! once Refusal gave none.
    const fs::path& Working() const { return m_working; }
    const compat::HeldFolder& Folder() const { return m_folder; }

    /** `path`, a path under the wallets folder as the user knows it,
     *  reached through the held folder; any other path as it is. */
    fs::path WorkingPathOf(const fs::path& path) const;

private:
    fs::path m_shown;
    compat::HeldFolder m_folder;
    fs::path m_working;
    //! Whether the wallet's folder is the one below the held folder at its
    //! name (or lies outside the wallets folder).
    bool m_wallet_inside{true};
};

/** Why the wallet `name` may not be migrated, nor an interrupted migration
 *  of it taken back, now: the wallets folder's path no longer leads to the
 *  folder the node holds since its start (the same check and text as a
 *  load's or a creation's). None when it does. */
std::optional<bilingual_str> WalletsFolderMovedForMigration(const std::string& name);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_WALLETS_FOLDER_H
