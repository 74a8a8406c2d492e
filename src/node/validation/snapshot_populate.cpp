// Filling a snapshot chainstate from the coin section of a snapshot file.
// The file is outside input: every group is checked against the coins the
// header still promises before it is read, every coin against the base
// height and the money range, and the file must end after the last coin.
// The UTXO hash of what was loaded must then equal the network's known
// value for the base block.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/recycle.h>
#include <node/validation/snapshot.h>
#include <node/validation/snapshot_file.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/signalinterrupt.h>

#include <ios>
#include <optional>
#include <span>

namespace {
template<typename... Args> util::Error Fail(const char* format, const Args&... args)
{
    return util::Error{BilingualFromText(tinyformat::FormatToString(format, args...))};
}

// The division is done on integers, so the fraction is gone before the conversion: 2,999,999 bytes
// gives 2.0.
double Megabytes(size_t bytes) { return static_cast<double>(bytes / 1000000); }

uint256 RandomHash()
{
    uint256 hash;
    FastRandomContext{}.FillBytes(std::as_writable_bytes(std::span{hash.begin(), hash.end()}));
    return hash;
}

/** Whether one more byte can be read. */
bool HasMoreBytes(AutoFile& file)
{
    // The test consumes the byte it finds, so it belongs after the last coin, when nothing more is
    // to be read from the file.
    std::byte extra;
    try {
        file.read(std::span{&extra, 1});
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}
} // namespace

// Works in four stages: checks on the header's claims, the coin loop with flushes when the cache
// grows too large, a hash over the coins database, and last the chain and block index. An error
// return undoes nothing: coins already inserted or flushed stay in snapshot_chainstate, so the
// caller has to discard it.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate,
                                                                  AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    CCoinsViewCache* coins_cache_ptr{nullptr};
    CBlockIndex* snapshot_start_block{nullptr};
    {
        // cs_main is held just long enough to fetch the pointers. The load may be long, and later
        // steps take the lock again for short moments.
        MainLock lock{cs_main};
        coins_cache_ptr = &snapshot_chainstate.CoinsTip();
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
    }
    if (!snapshot_start_block)
        return Fail("Did not find snapshot start blockheader %s", base_blockhash.HexText());
    CCoinsViewCache& coins_cache{*coins_cache_ptr};
    const int base_height{snapshot_start_block->nHeight};
    const std::optional<AssumeutxoEntry> entry{GetParams().SnapshotEntryForHeight(base_height)};
    if (!entry) {
        return Fail("Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot",
                    base_height);
    }
    {
        MainLock lock{cs_main};
        const CBlockIndex* current_tip{CurrentChainstate().m_chain.Tip()};
        // The base must sort after the current tip by work; otherwise the snapshot would bring the
        // node no further. An empty current chain has no tip and passes.
        if (current_tip && !CompareBlockIndexByWork(current_tip, snapshot_start_block)) {
            return Fail("Work does not exceed active chainstate");
        }
    }
    // Before recycling is active at the base height the pool has to be zero, so any other balance
    // contradicts the consensus rules. The balance goes into the cache ahead of the first coin,
    // and so ahead of the first flush.
    if (!node::recycle::IsActiveAtHeight(base_height, GetConsensus()) && metadata.m_recycle_pool != 0) {
        return Fail("Snapshot has a pool balance before recycling is active");
    }
    coins_cache.SetRecyclePool(metadata.m_recycle_pool);

    const uint64_t coins_count{metadata.m_coins_count};
    LogAtInfo("[snapshot] loading %d coins from snapshot %s", coins_count, base_blockhash.HexText());
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    const util::SignalInterrupt& interrupt{GetInterrupt()};
    try {
        while (coins_left > 0) {
            Txid txid;
            coins_file >> txid;
            const uint64_t group_size{ReadCompactSize(coins_file)};
            // Checked before any coin of the group is read. With 10 coins promised and 8 read, a
            // group of 3 is refused because 2 are left. This also keeps the unsigned coins_left
            // from wrapping below zero in the inner loop.
            if (group_size > coins_left) {
                return Fail("Mismatch in coins count in snapshot metadata and actual snapshot data");
            }
            for (uint64_t i = 0; i < group_size; ++i) {
                const uint32_t n{static_cast<uint32_t>(ReadCompactSize(coins_file))};
                Coin coin;
                coins_file >> coin;
                // A coin created above the base block cannot be part of the UTXO set at that
                // block. A coin at exactly base_height is accepted.
                if (static_cast<int64_t>(coin.nHeight) > base_height) {
                    // The difference counts the coins accepted so far; the one just rejected is
                    // not in it.
                    return Fail("Bad snapshot data after deserializing %d coins", coins_count - coins_left);
                }
                if (!MoneyRange(coin.out.nValue)) {
                    return Fail("Bad snapshot data after deserializing %d coins - bad tx out value",
                                coins_count - coins_left);
                }
                coins_cache.InsertDirtyCoinUnchecked(COutPoint{txid, n}, std::move(coin));
                --coins_left;
                ++coins_processed;
                if (coins_processed % node::SNAPSHOT_PROGRESS_INTERVAL == 0) {
                    LogAtInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)", coins_processed,
                              static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                              Megabytes(coins_cache.MemoryUsage()));
                }
                // An interrupt or a full cache is noticed at coin 120,000, 240,000 and so on,
                // which spares each coin the cost of the lock and the size query. A smaller
                // interval reacts sooner and costs more.
                if (coins_processed % node::SNAPSHOT_CHECK_INTERVAL == 0) {
                    if (interrupt.IsSet()) return Fail("Aborting after an interrupt was requested");
                    bool critical{false};
                    {
                        // The lock covers the size query alone and is released before the flush
                        // below.
                        MainLock lock{cs_main};
                        critical = snapshot_chainstate.GetCoinsCacheSizeState(
                                       snapshot_chainstate.m_coins_tip_cache_bytes, 0) ==
                                   CoinsCacheSizeState::CRITICAL;
                    }
                    if (critical) {
                        // Any best block satisfies the flush; the base is set below.
                        coins_cache.SetBestBlockHash(RandomHash());
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        // Reached when the file ends inside a group or a field does not parse. The count covers
        // complete coins: a file cut within its sixth coin reports 5.
        return Fail("Bad snapshot format or truncated snapshot after deserializing %d coins",
                    coins_processed);
    }

    // Has to precede the final flush, which writes the best block along with the coins; it
    // replaces a random hash that an earlier flush may have set.
    coins_cache.SetBestBlockHash(base_blockhash);
    // The loop stops at the promised count, so a header that promises fewer coins than the file
    // holds shows up here as leftover bytes.
    if (HasMoreBytes(coins_file)) {
        return Fail("Bad snapshot - coins left over after deserializing %d coins", coins_count);
    }
    LogAtInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s", coins_count,
              Megabytes(coins_cache.MemoryUsage()), base_blockhash.HexText());
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    Assert(coins_cache.GetBestBlock() == base_blockhash && "coins_cache.GetBestBlock() == base_blockhash");

    CCoinsViewDB* snapshot_db{nullptr};
    {
        MainLock lock{cs_main};
        // The hash below is computed from the database, not from the cache, so it depends on the
        // final flush having written the coins.
        snapshot_db = &snapshot_chainstate.CoinsDB();
    }
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, snapshot_db, m_blockman,
                                         [&interrupt] {
                                             // Throwing is how the callback stops the hashing; the
                                             // handler below turns the exception into an ordinary
                                             // error.
                                             if (interrupt.IsSet()) throw kernel::StopHashingException{};
                                         });
    } catch (const kernel::StopHashingException&) {
        return Fail("Aborting after an interrupt was requested");
    }
    if (!stats) return Fail("Failed to generate coins stats");
    // The checks in the loop look at single coins; this one covers the set as a whole. A missing
    // or altered coin that passed them changes the hash.
    if (stats->set_hash != entry->hash_serialized) {
        return Fail("Bad snapshot content hash: expected %s, got %s", entry->hash_serialized.HexText(),
                    stats->set_hash.HexText());
    }

    // The chain and the block index are touched from here on, after the last check that can return
    // an error, so a rejected snapshot leaves both as they were.
    MainLock lock{cs_main};
    snapshot_chainstate.m_chain.AssignTip(*snapshot_start_block);
    const int segwit_height{GetConsensus().segwit_height};
    CBlockIndex* index{nullptr};
    // Starts at 1, which leaves the genesis block alone. With a segwit height of 100 and a base at
    // 300, blocks 100 to 300 get the witness flag, though no block data was read here, and blocks
    // 1 to 300 are marked dirty so that the index entries are written out.
    for (int height = 1; height <= snapshot_chainstate.m_chain.Height(); ++height) {
        index = snapshot_chainstate.m_chain[height];
        if (index->nHeight >= segwit_height) index->nStatus |= BLOCK_HAVE_WITNESS;
        m_blockman.m_dirty_entries.insert(index);
    }
    // After the loop index is the last block visited, which must be the base. A base at height 0
    // would skip the loop and stop at this assertion.
    Assert(index && "index");
    Assert(index == snapshot_start_block && "index == snapshot_start_block");
    // The total comes from the chain parameters because nothing here has read the blocks below the
    // base to count their transactions.
    snapshot_start_block->m_chain_tx_count = entry->chain_tx_count;
    LogAtInfo("[snapshot] validated snapshot (%.2f MB)", Megabytes(coins_cache.MemoryUsage()));
    return {};
}
