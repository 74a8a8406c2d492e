// The three ways a wallet enters the node: created under a name, loaded by
// name, or restored from a backup file; and the resolution of a wallet name
// to its path.
#ifndef ZARNOCK_WALLET_WALLET_LOAD_H
#define ZARNOCK_WALLET_WALLET_LOAD_H

#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;
class LoadingNameClaim;
struct WalletContext;

//! The file name of a wallet's database inside its wallet directory.
inline constexpr const char* WALLET_FILE_NAME = "wallet.dat";

/** The text as a path; refuses a text that holds a NUL character, which no
 *  path can carry, with a message that begins with `what` (as "Wallet
 *  name"). Text that is not UTF-8 throws the path type's conversion error. */
util::Result<fs::path> PathFromText(const std::string& text, const std::string& what);

/** The path of the wallet called `name`: under the wallets directory unless
 *  absolute, spelled as the folders on disk list it (SpelledWalletPath).
 *  Refuses names that are not normalised, that begin with ./ or ../, that
 *  are the root, and paths that are neither a directory (or a place for
 *  one) nor an existing data file named bare. */
util::Result<fs::path> ResolveWalletPath(const std::string& name);

/** The wallet path `path` (absolute) with each existing step spelled as
 *  its folder lists it, so that on a file system that folds case every
 *  spelling of a wallet's name reaches its file through one path, the one
 *  its lock and the checks of loaded wallets see. Refused when a step
 *  reaches an entry whose spelling cannot be told. */
util::Result<fs::path> SpelledWalletPath(const fs::path& path);

/** Why the wallet path `path` (absolute) lies in another node's data
 *  folder, judged where it leads: every link on the way followed (the
 *  wallet's folder itself being one, or a dangling one, too), the folder
 *  reached judged itself when there is one (another node's data-folder top
 *  named as a wallet is refused), else the folder above it. A cause that
 *  passes a link names the first one. None when it does not. */
std::optional<std::string> OtherNodeWalletRefusal(const fs::path& path);

/** OtherNodeWalletRefusal with the folder `held` (a path that leads to a
 *  held folder) judged in place of the place `path` leads to now; a cause
 *  names the first link on `path`, when it has one. */
std::optional<std::string> OtherNodeWalletRefusal(const fs::path& path, const fs::path& held);

/** The error of the wallet `name` whose path `path` lies in another node's
 *  data folder (OtherNodeWalletRefusal), naming the path, the cause and the
 *  way out. None when it does not, or when the path lies in a folder this
 *  node locked that is no longer under its name (the opening tells that). */
std::optional<bilingual_str> OtherNodeWalletError(const std::string& name, const fs::path& path);

/** OtherNodeWalletError judged on the folder `held` (a path that leads to
 *  the folder a database holds open, PathThroughDescriptor) instead of where
 *  `path` leads now: the folder the database works in, whatever a link on
 *  the path was made to name since. The text names `path` and the first
 *  link on it. */
std::optional<bilingual_str> OtherNodeWalletError(const std::string& name, const fs::path& path,
                                                  const fs::path& held);

/** The wallets of this node's wallet directory `wallet_dir`
 *  (ResolveWalletDir), as ListDatabases gives them. A wallet directory in a
 *  data folder the node locked is read through the folder held since the
 *  locking: after a move of that folder its own wallets, not those now at
 *  the old name. A wallet whose name leads into another node's data folder
 *  (OtherNodeWalletRefusal) is left out. */
std::vector<std::pair<fs::path, std::string>> OwnWalletDatabases(const fs::path& wallet_dir);

/** Resolves the name and opens its database; null with the status and the
 *  error set on failure (BadPath for a refused name). */
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/** `prefix`, one blank, then the error that made the step fail. */
bilingual_str PrefixedError(const std::string& prefix, const bilingual_str& error);

/** Creates a descriptor wallet under a new name, encrypts it when the
 *  options carry a passphrase, registers it and applies `load_on_start`.
 *  Its folder is made first and its path claimed like a load's, then its
 *  file is created exclusively. The context needs a chain. Null with
 *  status and error on failure; a wallet whose encryption failed leaves no
 *  database file of its own behind. */
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);

/** Loads an existing wallet by name and registers it; a second load of a
 *  name still loading fails at once. A caller that holds the claim of the
 *  name already (a migration reloading the wallet it made) passes it as
 *  `held_claim`. The context needs a chain. */
std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings,
                                          const LoadingNameClaim* held_claim = nullptr);

/** What a look at the wallet `name` that found no wallet database in its
 *  folder says instead, when the folder holds nothing or only what a
 *  restore killed before its copy was in place leaves there (no restore
 *  into it running): the folder holds no wallet database, and restoring
 *  again is the way out. None otherwise. */
std::optional<std::string> BareWalletFolderText(const std::string& name);

/** After a load by name or at start-up: the wallet's file, if a restore
 *  that was killed put it there, is the user's wallet from now on, and no
 *  later restore of the name takes it for that restore's leftover. The
 *  legacy wallet a migration opens is not loaded this way. */
void AdoptLoadedFile(const CWallet& wallet);

/** The loaded wallet of `context` whose database file is the file that the
 *  wallet name `name` reaches, whatever its name: the same wallet under
 *  another spelling of its path (another letter case where the file system
 *  folds case, a link to its directory), or the file it opened, reached
 *  by the name now (its folder moved there since; `only_by_identity` is
 *  then set). Null when there is none or the name reaches no path. */
std::shared_ptr<CWallet> FindWalletLoadedAt(WalletContext& context, const std::string& name,
                                            bool* only_by_identity = nullptr);

/** Why the wallet `name` cannot be loaded again: its file is that of a
 *  loaded wallet (FindWalletLoadedAt), named by the text when it was
 *  reached through the place its folder moved to. None when it is not. */
std::optional<bilingual_str> AlreadyLoadedError(WalletContext& context, const std::string& name);

/** The paths of the wallets that are being loaded, created or restored
 *  right now, with the links of their existing part followed. */
std::vector<fs::path> WalletPathsBeingLoaded();

/** Copies the backup into the wallet directory of `name` (created when
 *  missing, or existing without a wallet file) and loads it when
 *  `load_after_restore`; null otherwise and on failure, after which only
 *  what this call created is removed. Refused while a restore in another
 *  process writes its copy into that directory. A caller that holds the
 *  claim of the name already (a migration's rollback) passes it as
 *  `held_claim`. */
std::shared_ptr<CWallet> RestoreWalletFromBackup(WalletContext& context, const fs::path& backup_file,
                                                 const std::string& name, std::optional<bool> load_on_start,
                                                 DatabaseStatus& status, bilingual_str& error,
                                                 std::vector<bilingual_str>& warnings,
                                                 bool load_after_restore = true, bool allow_unnamed = false,
                                                 const LoadingNameClaim* held_claim = nullptr);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_LOAD_H
