/*
 * Folds a coins database into totals and, on request, a commitment in one cursor walk. Consecutive
 * coins of one transaction id are gathered in a map and handed to ApplyGroup, which thus sees them
 * in index order and counts the transaction once. The serialized hash depends on that order; the
 * MuHash does not. Both use the bytes of SerializeCoin, as do the functions that add or remove a
 * single coin.
 */
#include <node/coins/coinstats.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/txdb.h>
#include <node/kernel/validation_lock.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

#include <map>
#include <memory>
#include <string>

namespace {
//! Appended to the serialized hash when the recycle pool holds something.
const std::string RECYCLE_POOL_TAG{"Vornalith/recycle-pool/v1"};

template<typename Stream> void SerializeCoin(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    s << outpoint;
    // The lowest bit carries the coinbase flag: height 100 gives 201 for a coinbase coin and 200
    // for another.
    s << static_cast<uint32_t>(coin.nHeight * 2 + coin.fCoinBase);
    s << coin.out.nValue;
    s << coin.out.scriptPubKey;
}

std::optional<CAmount> CheckedAdd(std::optional<CAmount> total, CAmount amount)
{
    // An empty total stays empty, so a later addition cannot turn an overflowed sum back into a
    // plausible number.
    if (!total) return std::nullopt;
    CAmount sum;
    if (__builtin_add_overflow(*total, amount, &sum)) return std::nullopt;
    return sum;
}

/** The coins of one transaction id, in ascending output index. */
void ApplyGroup(kernel::CCoinsStats& stats, kernel::CoinStatsHashType type, HashWriter& writer,
                MuHash3072& muhash, const Txid& txid, const std::map<uint32_t, Coin>& outputs)
{
    Assert(!outputs.empty());
    bool counted_tx{false};
    for (const auto& [n, coin] : outputs) {
        const COutPoint outpoint{txid, n};
        if (type == kernel::CoinStatsHashType::HASH_SERIALIZED) SerializeCoin(writer, outpoint, coin);
        // Unspendable outputs have already entered the serialized hash here, but stay out of the
        // MuHash and the totals; a transaction with no other outputs is not counted.
        if (coin.out.scriptPubKey.IsUnspendable()) continue;
        if (type == kernel::CoinStatsHashType::MUHASH) ApplyCoinToHash(muhash, outpoint, coin);
        if (!counted_tx) {
            ++stats.transaction_count;
            counted_tx = true;
        }
        ++stats.output_count;
        stats.total_amount = CheckedAdd(stats.total_amount, coin.out.nValue);
        stats.bogo_size += BogoSizeOfScript(coin.out.scriptPubKey);
    }
}
} // namespace

uint64_t BogoSizeOfScript(const CScript& script) { return 50 + script.size(); }

void ApplyCoinToHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss;
    SerializeCoin(ss, outpoint, coin);
    muhash.AddElement(std::span<const std::byte>{ss.data(), ss.size()});
}

// The coin must serialize to the same bytes as when it was added, height and coinbase flag
// included, or the two do not cancel.
void RemoveCoinFromHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss;
    SerializeCoin(ss, outpoint, coin);
    muhash.RemoveElement(std::span<const std::byte>{ss.data(), ss.size()});
}

namespace kernel {

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewDB* view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* pindex;
    {
        MainLock lock{cs_main};
        cursor = view->OpenCursor();
        // The block is asked of the cursor, not the view, so height and hash describe the state
        // being walked even if the view moves on.
        pindex = blockman.LookupBlockIndex(cursor->GetBestBlock());
    }
    Assert(pindex);
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};
    Assert(hash_type == CoinStatsHashType::HASH_SERIALIZED || hash_type == CoinStatsHashType::MUHASH ||
           hash_type == CoinStatsHashType::NONE);
    HashWriter writer;
    MuHash3072 muhash;

    Txid prev_txid;
    std::map<uint32_t, Coin> outputs;
    while (cursor->Valid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor->GetKey(key) || !cursor->GetValue(coin)) {
            LogAtError("%s: unable to read value\n", "ComputeUTXOStats");
            return std::nullopt;
        }
        // A new transaction id closes the group. This relies on the cursor yielding a
        // transaction's coins together; split in two, it would be counted twice.
        if (!outputs.empty() && key.hash != prev_txid) {
            ApplyGroup(stats, hash_type, writer, muhash, prev_txid, outputs);
            outputs.clear();
        }
        prev_txid = key.hash;
        outputs.emplace(key.n, std::move(coin));
        ++stats.coins_count;
        cursor->Next();
    }
    // No further id follows to close the last group.
    if (!outputs.empty()) ApplyGroup(stats, hash_type, writer, muhash, prev_txid, outputs);

    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED:
        if (const CAmount pool{cursor->GetRecyclePool()}; pool != 0) writer << RECYCLE_POOL_TAG << pool;
        stats.set_hash = writer.GetHash();
        break;
    case CoinStatsHashType::MUHASH: {
        uint256 digest;
        muhash.Digest(digest.data());
        stats.set_hash = digest;
        break;
    }
    case CoinStatsHashType::NONE:
        break;
    }
    stats.disk_size = view->EstimateDiskSize();
    return stats;
}

} // namespace kernel
