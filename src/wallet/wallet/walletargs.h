// The node's wallet options as one wallet reads them, right after it is
// constructed and before its database is read or written.
#ifndef ZARNOCK_WALLET_WALLET_WALLETARGS_H
#define ZARNOCK_WALLET_WALLET_WALLETARGS_H

#include <util/base/result.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <vector>

class ArgsManager;
namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

/**
 * Checks every wallet option that is set, in a fixed order, and stores each
 * accepted value in the wallet's settings; options that are not set leave
 * the wallet's defaults. The first unusable value sets `error` and ends the
 * call with false (values stored before it stay). Usable but unusually high
 * values append warnings. Without a chain the relay-fee checks are skipped.
 */
bool ApplyWalletOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain,
                        bilingual_str& error, std::vector<bilingual_str>& warnings);

/** The key pool size the options give a wallet (-keypool, at least
 *  MIN_KEYPOOL_TARGET and at most MAX_KEYPOOL_TARGET; the parameter checks
 *  refuse a larger one). */
int64_t KeypoolSizeOption(const ArgsManager& args);

/** Refuses a -keypool larger than MAX_KEYPOOL_TARGET, the largest a wallet
 *  may load: its key pools alone would be more than a load derives. The
 *  error names the option, its value and the largest value. */
util::Result<void> CheckKeypoolOption(const ArgsManager& args);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WALLETARGS_H
