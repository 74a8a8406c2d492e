#ifndef ZARNOCK_WALLET_WALLETUTIL_WALLETUTIL_H
#define ZARNOCK_WALLET_WALLETUTIL_WALLETUTIL_H

#include <common/keys/outputtype.h>
#include <util/files/fs.h>
#include <wallet/db/db.h>

#include <cstddef>
#include <span>
#include <string>

class ArgsManager;
struct ExtPubKey;

namespace wallet {

/** The wallets directory: "-walletdir" when set and an existing directory
 *  (the empty path when it is set otherwise), else "wallets" in the network
 *  data directory when that exists, else the network data directory. Once
 *  fixed for these options (FixWalletDir), the path fixed then. */
fs::path ResolveWalletDir(const ArgsManager& args);
fs::path ResolveWalletDir();

/** Fixes the wallets directory `args` names now (-walletdir as written, or
 *  the choice between "wallets" and the network data directory) for the
 *  rest of the run: a folder moved or removed later never makes the data
 *  directory, or no path at all, the wallets directory. Done at the node's
 *  start, once the wallet options were checked. */
void FixWalletDir(const ArgsManager& args);

/** Copies "-unsafesqlitesync" into the options, keeping their value when absent. */
void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

/** The text of a wallet's default single-key descriptor for one output type
 *  and branch, without checksum, on the selected network. The unknown type
 *  is a programming error. */
std::string StandardDescriptorText(const ExtPubKey& master_key, OutputType type, bool internal);

/** A byte prefix that stands for every key beginning with it, for ordered
 *  sets of byte keys. */
struct KeyPrefix
{
    std::span<const std::byte> prefix;
};
bool operator<(KeyPrefix prefix, std::span<const std::byte> key);
bool operator<(std::span<const std::byte> key, KeyPrefix prefix);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLETUTIL_WALLETUTIL_H
