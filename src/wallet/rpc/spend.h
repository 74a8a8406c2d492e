// The common end of the classic sending commands.
#ifndef ZARNOCK_WALLET_RPC_SPEND_H
#define ZARNOCK_WALLET_RPC_SPEND_H

#include <util/json/univalue.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/wallet.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** Refuses a locked wallet (-13), then a signer wallet and a wallet without
 *  private keys (-4); shuffles `recipients` uniformly, creates and signs one
 *  transaction paying them (-6 with the spending code's text on failure),
 *  commits it with the two texts and returns its id, or with `verbose` an
 *  object of "txid" and "fee_reason". The caller holds the wallet lock. */
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control,
                          std::vector<CRecipient>& recipients, std::optional<std::string> comment,
                          std::optional<std::string> comment_to, bool verbose) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_SPEND_H
