// The types of the wallet's spend checks: how wallet transactions spend an
// outpoint, and the answers one series of checks shares.
#ifndef ZARNOCK_WALLET_WALLET_SPENDS_H
#define ZARNOCK_WALLET_WALLET_SPENDS_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <util/random/hasher.h>

#include <map>
#include <optional>

namespace wallet {

//! How the wallet's own transactions spend one outpoint.
enum class OutputSpendState { Unspent = 0, SpentConfirmed = 1, SpentInMempool = 2, SpentUnconfirmed = 3 };

/**
 * The salted outpoint hash of the spends table. Not declared noexcept, so
 * the standard hash tables store each entry's hash beside it: the balance
 * and coin walks look up every wallet output in the table, nearly all of
 * them absent, and a stored hash lets a lookup pass the other entries of a
 * bucket without hashing or comparing their outpoints.
 */
struct SpendsHasher : SaltedSipHasherState
{
    size_t operator()(const COutPoint& outpoint) const { return SaltedSipHasherState::operator()(outpoint); }
};

/**
 * Answers shared by the expiry checks of one caller's series (a balance, a
 * coin listing). Not valid any more once the chain or the wallet changed.
 */
struct SpendExpiryCache
{
    //! Per transaction: true when it depends on an expired output.
    std::map<Txid, bool> verdicts;
    //! Per recorded origin block: its height when it is an ancestor of the
    //! wallet's last processed block, empty when it is not.
    std::map<uint256, std::optional<int>> origin_heights;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_SPENDS_H
