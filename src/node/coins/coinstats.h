// A summary of the UTXO set stored in a coins database: counts, amount, a
// size measure, and a commitment (a serialized hash or a MuHash) tied to the
// block at which the database stands.
#ifndef ZARNOCK_NODE_COINS_COINSTATS_H
#define ZARNOCK_NODE_COINS_COINSTATS_H

#include <consensus/amount/amount.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <crypto/hash/muhash.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class CCoinsViewDB;
class CScript;

namespace node {
class BlockManager;
} // namespace node

namespace kernel {

enum class CoinStatsHashType : int32_t {
    HASH_SERIALIZED = 0,
    MUHASH = 1,
    NONE = 2,
};

struct CCoinsStats
{
    int height{0};
    uint256 hashBlock;
    uint64_t transaction_count{0};
    uint64_t output_count{0};
    uint64_t bogo_size{0};
    uint256 set_hash;
    uint64_t disk_size{0};
    //! Empty for good once a sum overflows.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};
    bool from_index{false};

    // Running totals from the genesis block to this block; only the coin
    // statistics index fills them.
    CAmount total_subsidy{0};
    arith_uint256 total_prevout_spent_amount{0};
    arith_uint256 total_new_outputs_ex_coinbase_amount{0};
    arith_uint256 total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_vip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& block_hash) : height{block_height}, hashBlock{block_hash} {}
};

/** Thrown by the interruption points the node passes while hashing. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** Walks the whole database; empty when a coin cannot be read. Takes
 *  cs_main only to open the cursor and find its block. */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewDB* view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

void ApplyCoinToHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinFromHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
uint64_t BogoSizeOfScript(const CScript& script);

#endif // ZARNOCK_NODE_COINS_COINSTATS_H
