// The wallets this node can name, loaded or not: those in its wallet
// directory, reached through links and mounts too, those of its start-up
// list wherever they lie, and those it created, restored, migrated or loaded
// since it started, wherever they lie. A file written in one of their places
// would take a wallet's keys with it, whether the wallet is loaded now or
// only later.
#ifndef ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H
#define ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H

#include <util/files/fs.h>

#include <optional>
#include <vector>

namespace wallet {

struct KnownWalletFile;
struct WalletContext;

/** The database file of each wallet that this node can name, loaded or not:
 *  every wallet file the context has seen (WalletFilesSeen), with its
 *  folder's identity then; every wallet the walk of `wallet_dir` finds with
 *  linked folders entered (as a name through a link loads it), under each
 *  path that reaches it; and every wallet of the start-up list of the
 *  context's chain (none without one), a relative name under `wallet_dir`,
 *  an absolute one wherever it leads, each spelled as its folders list it.
 *  A file of the walk or of the list whose links lead elsewhere comes also
 *  as the file they reach (LinkTarget). A start-up wallet's file may not
 *  exist yet. No value when the start-up list cannot be read. */
std::optional<std::vector<KnownWalletFile>> NamedWalletFiles(WalletContext& context,
                                                             const fs::path& wallet_dir);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H
