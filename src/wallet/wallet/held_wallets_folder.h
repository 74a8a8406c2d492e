// The wallets folder held open from the node's start: a wallet loaded or
// made by name is the one in that folder, whatever is under the folder's
// name by the time its database opens.
#ifndef ZARNOCK_WALLET_WALLET_HELD_WALLETS_FOLDER_H
#define ZARNOCK_WALLET_WALLET_HELD_WALLETS_FOLDER_H

#include <compat/held_folder.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>

#include <memory>
#include <optional>
#include <string>

namespace wallet {

/** Holds the wallets folder `wallet_dir` (ResolveWalletDir) open from now
 *  on: the links on its path resolved now, then the folder opened without
 *  following a link at its last entry, and marked as this running
 *  program's wallets folder while it is held (node::MarkWalletsFolder), so
 *  that other nodes' exports keep out of it. A hold of another folder is
 *  given up. False (errno set) when it cannot be opened. */
bool HoldWalletsFolder(const fs::path& wallet_dir);

/** The wallets folder `wallet_dir` as it was held (HoldWalletsFolder),
 *  held now when it was not yet (a program that uses wallets without the
 *  node's start). A held folder that was removed or moved since stays the
 *  held one: what is under its name now is never taken in its place
 *  (WalletsFolderMovedError refuses). Null when it cannot be opened. */
std::shared_ptr<const compat::HeldFolder> HeldWalletsFolder(const fs::path& wallet_dir);

//! What a wallet was opened for, as its refusal tells it.
enum class WalletOpening {
    Load,
    Create,
    //! A migration, or the take-back of an interrupted one (only
    //! WalletsFolderMovedError tells it).
    Migrate,
    Restore,
};

/** Why no wallet may be loaded or made by the name `name` now: its path
 *  lies in the wallets folder, and the wallets folder's path no longer
 *  leads to the folder held since the start (it was moved, removed or
 *  replaced, or a link on its path was re-pointed). Asked before anything
 *  is opened or made for the wallet. None when the path leads there, when
 *  the name lies outside the wallets folder, or when no folder could be
 *  held (the load's or creation's own steps name what is missing). */
std::optional<bilingual_str> WalletsFolderMovedError(const std::string& name, WalletOpening opening);

/** The folder whose wallets listwalletdir lists: the wallets folder, or the
 *  held folder where it is now when the wallets folder's path no longer
 *  leads to it (moved away, or another folder put at its name). */
fs::path WalletsFolderToList();

/** Why the wallets folder cannot be listed now: its path no longer leads
 *  to the folder held since the start (moved, removed or replaced), told as
 *  WalletsFolderMovedError tells it. None when it leads there, or when no
 *  folder could be held. */
std::optional<bilingual_str> WalletsFolderListingError();

/** Why the database just opened for the wallet `name`, whose file lies in
 *  the wallets folder by its path, must not be used: the file its engine
 *  opened is not the one reached from the held wallets folder entry by
 *  entry (the folder was moved or exchanged with another one while the
 *  wallet was opened, so the name led into another folder). None when it
 *  is that file, and
 *  for a database whose file lies outside the wallets folder or whose
 *  opened file cannot be told. */
std::optional<bilingual_str>
OutsideHeldWalletsFolderError(const std::string& name, const WalletDatabase& database, WalletOpening opening);

/** Why the wallet folder `folder` just made for the new wallet `name` must
 *  not be used: it is not the folder reached from the held wallets folder
 *  by its name (made in the folder that was moved or exchanged under the
 *  wallets folder's name). None when it is, or when `folder` lies outside
 *  the wallets folder. */
std::optional<bilingual_str> MadeOutsideHeldWalletsFolderError(const std::string& name,
                                                               const fs::path& folder);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_HELD_WALLETS_FOLDER_H
