// The wallets this node can name, loaded or not: those in its wallet
// directory, reached through links and mounts too, and those of its start-up
// list wherever they lie. A file written in one of their places would take a
// wallet's keys with it, whether the wallet is loaded now or only later.
#ifndef ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H
#define ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H

#include <util/files/fs.h>

#include <optional>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

/** The database file of each wallet that this node can name, loaded or not:
 *  every wallet the walk of `wallet_dir` finds with linked folders entered
 *  (as a name through a link loads it), under each path that reaches it,
 *  and every wallet of the start-up list of `chain` (none when null), a
 *  relative name under `wallet_dir`, an absolute one wherever it leads, each
 *  spelled as its folders list it. A start-up wallet's file may not exist
 *  yet. No value when the start-up list cannot be read. */
std::optional<std::vector<fs::path>> NamedWalletFiles(const fs::path& wallet_dir, interfaces::Chain* chain);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_NAMED_WALLETS_H
