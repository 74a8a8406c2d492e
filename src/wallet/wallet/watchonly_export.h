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
 *  `destination`, which must not exist. The file is created exclusively and
 *  filled through a synced temporary file renamed over it; any failure,
 *  exceptions included, removes it. Returns the path as UTF-8 text. The
 *  caller holds the wallet's lock. */
util::Result<std::string> ExportWatchOnlyWallet(const CWallet& wallet, const fs::path& destination,
                                                WalletContext& context) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WATCHONLY_EXPORT_H
