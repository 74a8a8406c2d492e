// The types of the wallet's spend checks: how wallet transactions spend an
// outpoint, and the answers one series of checks shares.
#ifndef ZARNOCK_WALLET_WALLET_SPENDS_H
#define ZARNOCK_WALLET_WALLET_SPENDS_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <util/random/hasher.h>
#include <wallet/wallet/stable_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace wallet {

//! How the wallet's own transactions spend one outpoint.
enum class OutputSpendState { Unspent = 0, SpentConfirmed = 1, SpentInMempool = 2, SpentUnconfirmed = 3 };

/**
 * The salted hash of the wallet's spends table, transaction map and output
 * table. Not declared noexcept, so the standard hash tables store each
 * entry's hash beside it: the balance and coin walks look up every wallet
 * output in the spends table, nearly all of them absent, and every
 * transaction loaded looks its txid (and its inputs' parents) up in the
 * map; a stored hash lets a lookup pass the other entries of a bucket
 * without hashing or comparing their keys.
 */
struct StoredHashSipHasher : SaltedSipHasherState
{
    size_t operator()(const Txid& txid) const { return SaltedSipHasherState::operator()(txid); }
    size_t operator()(const COutPoint& outpoint) const { return SaltedSipHasherState::operator()(outpoint); }
};

/**
 * The wallet's standing filter over its spends table, for walks over the
 * wallet's outputs under the wallet lock: outpoints that the table certainly
 * lacks. Most wallet outputs are unspent, and a bit test here spares each of
 * them the table lookup; an outpoint that may be in the table is still
 * looked up. It is kept up to date as spends are added instead of built by
 * a pass over the table for every walk (the pass costs about as much as the
 * walk itself, since the table's entries lie scattered in memory). A removed
 * spend leaves its bit set until the next rebuild: that costs a lookup,
 * never a wrong answer.
 */
class KeptSpendFilter
{
public:
    using Table = StableHashMultiMap<COutPoint, Txid, StoredHashSipHasher>;

    //! False only when the table has no entry for the outpoint.
    bool MayHave(const COutPoint& outpoint) const;
    //! Asks the memory for the outpoint's word, which Added will set. Only
    //! a hint: the filter does not change.
    void Prefetch(const COutPoint& outpoint) const;
    /** Called after each addition of `outpoint` to `spends`: sets its bit,
     *  or builds the filter again from the whole table once the table has
     *  outgrown it, so the bits stay about one in sixteen or fewer set. */
    void Added(const Table& spends, const COutPoint& outpoint);
    /** Sizes the filter for `entries` entries of the table at once, as a
     *  load that knows its count reserves the table: it is then not built
     *  again (a pass over the whole table) each time the table doubles. */
    void Reserve(const Table& spends, size_t entries);

private:
    void Rebuild(const Table& spends, size_t entries);

    //! Empty until the first addition.
    std::vector<uint64_t> m_bits;
    //! The number of bits is 2^m_log_bits.
    int m_log_bits{6};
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
