// The listing of a wallet's descriptors with their ranges, indexes, roles and
// key caches, and the export of a watch-only copy of a descriptor wallet into
// a new wallet file.
#ifndef ZARNOCK_WALLET_WALLET_WATCHONLY_EXPORT_H
#define ZARNOCK_WALLET_WALLET_WATCHONLY_EXPORT_H

#include <common/script/descriptor.h>
#include <util/base/expected.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <wallet/scriptpubkeyman/walletdescinfo.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

/** One entry per manager of the wallet, in the order of its set of managers.
 *  Fails with "Unexpected ScriptPubKey manager type." for a manager that is
 *  not a descriptor manager and "Can't get descriptor string." when a text
 *  cannot be rendered; nothing partial is returned. */
util::Expected<std::vector<WalletDescInfo>, std::string> GetWalletDescInfos(const CWallet& wallet,
                                                                            bool export_private);

/** Writes a watch-only copy of `wallet` (public descriptors, their key caches
 *  where derivation needs a hardened step, transactions with all variants,
 *  address book, persistently locked coins, next order position and best
 *  block locator; flags plus disabled private keys) to a new file at
 *  `destination` (a relative one taken from the working folder), which must
 *  not exist ("Error: Export destination '<destination>' already exists").
 *  Refused, before anything is written, wherever a backup of the wallet may
 *  not go (HoldBackupDestination: another node's data folder, a file or a
 *  folder this node keeps, a lock file's name). The file is written without
 *  a name in the held folder and given the destination's name only while
 *  it is still free, so a kill leaves nothing and an entry that appeared
 *  meanwhile keeps its name ("Cannot write <path>: what was there changed
 *  while it was written; nothing was removed. Try again."). Returns the
 *  absolute path written as UTF-8 text. The caller holds the wallet's lock. */
util::Result<std::string> ExportWatchOnlyWallet(const CWallet& wallet, const fs::path& destination,
                                                WalletContext& context) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WATCHONLY_EXPORT_H
