/*
 * Keeps running totals and a set hash of the unspent coins and stores a snapshot of both for each
 * block appended. CustomInit restores the state at the best block, CustomAppend moves it forward
 * by one block, and CustomRemove, through RevertBlock, moves it back by one. All of them share
 * m_muhash, m_totals and m_current_block_hash, which must describe the same block whenever a
 * method succeeds. ReadStatsForBlock uses none of that state and answers from the stored records
 * alone.
 */
#include <node/index/coinstatsindex.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <consensus/chain/chain.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/block.h>
#include <node/blockstorage/undo_data.h>
#include <node/index/db_key.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/logging/logging.h>

#include <limits>
#include <utility>
#include <vector>

using coinstatsindex::DBVal;

std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

namespace {

//! The record of the running set hash at the committed best block.
constexpr uint8_t DB_MUHASH{'M'};

const Consensus::Params& ConsensusParams() { return GetChainParams().GetConsensus(); }

// The digest is a one-way summary that cannot be extended with further coins. That is why each
// block record holds just this digest, while the full running state is kept in m_muhash and stored
// under DB_MUHASH.
uint256 DigestOf(MuHash3072& muhash)
{
    uint256 out;
    muhash.Digest(out.data());
    return out;
}

bool LookupBlockEntry(const CDBWrapper& db, const interfaces::BlockRef& block, DBVal& result)
{
    return index_util::LookupBlockEntry(db, block.hash, block.height, result);
}

/** The coins that expired at the block, from its undo data; false when the
 *  undo data is missing or does not have the shape the block needs. */
bool GetExpiredCoins(const interfaces::BlockInfo& block, std::vector<ExpiredCoin>& expired)
{
    expired.clear();
    if (block.data == nullptr) return false;
    // The genesis block passes without undo data, as it spends nothing.
    if (block.height == 0) return true;
    const CBlock& data{*block.data};
    if (block.undo_data == nullptr ||
        !node::recycle::HasExpectedUndo(*block.undo_data, block.height, data.vtx.size(), ConsensusParams())) {
        return false;
    }
    // The coinbase has no undo entry, so transaction i pairs with entry i - 1: in a block of three
    // transactions, entries 0 and 1 belong to transactions 1 and 2. Matching the input counts here
    // lets the later loops index spent_coins by input number without running past its end.
    for (size_t i = 1; i < data.vtx.size(); ++i) {
        if (data.vtx[i]->vin.size() != block.undo_data->tx_undos.at(i - 1).spent_coins.size()) return false;
    }
    expired = block.undo_data->recycle.expired;
    return true;
}

bool IsOverwrittenCoinbase(const interfaces::BlockInfo& block)
{
    return IsOverwrittenCoinbaseBlock(block.hash, block.height);
}

} // namespace

// Reads the chain parameters selected for the process, so the network must be chosen before the
// index is constructed or its folder is asked for.
bool DBVal::RecyclingNetwork() { return ConsensusParams().recycling_enabled; }

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory,
                               bool f_wipe)
    : BaseIndex{std::move(chain), "coinstatsindex", "coinstatsidx"}
{
    const fs::path old_path{IndexesDirectory() / "coinstats"};
    std::error_code ec;
    if (fs::exists(old_path, ec)) {
        LogAtWarning("Old version of coinstatsindex found at %s. This folder can be safely deleted unless you plan "
                     "to downgrade your node to version 29 or lower.",
                     fs::PathToUtf8(old_path));
    }
    const fs::path path{Folder()};
    CreateDatabaseDirectory(path);
    m_db = std::make_unique<BaseIndex::DB>(path / "db", n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false,
                                           /*f_bloom=*/true);
}

// The folder name depends on whether the network recycles coins, so a database built under one
// setting is not opened under the other.
fs::path CoinStatsIndex::Folder()
{
    return IndexesDirectory() / (DBVal::RecyclingNetwork() ? "coinstatsindex-recycle-v1" : "coinstatsindex");
}

CoinStatsIndex::~CoinStatsIndex()
{
    // Stopped here, while the database still exists.
    Interrupt();
    // Members of this class are destroyed before the base class destructor runs, so a stop left to
    // the base would come after m_db is gone.
    Stop();
}

// Replaces every total at once, including the digest held in the record. CustomAppend does not
// keep that digest inside m_totals up to date; the live hash is m_muhash.
void CoinStatsIndex::SetTotals(const DBVal& value) { m_totals = value; }

bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    std::vector<ExpiredCoin> expired;
    // Checked before any total changes, so a block with missing or misshapen undo data is refused
    // with the running state untouched.
    if (!GetExpiredCoins(block, expired)) return false;

    const Consensus::Params& params{ConsensusParams()};
    const CAmount subsidy{ComputeBlockSubsidy(block.height, params)};
    m_totals.total_subsidy += subsidy;

    if (block.height == 0) {
        // The genesis block's outputs never enter the set.
        m_totals.unspendable_genesis_block += subsidy;
    } else {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        // The totals and the hash are only meaningful on top of the block they were last computed
        // for. Applying a block with another parent would mix two chains in one set of sums.
        if (m_current_block_hash != prev_hash) {
            LogAtError("previous block header belongs to unexpected block %s; expected %s",
                       m_current_block_hash.HexText(), prev_hash.HexText());
            return false;
        }
        const CBlock& data{*Assert(block.data)};
        for (size_t i = 0; i < data.vtx.size(); ++i) {
            const CTransaction& tx{*data.vtx[i]};
            const bool is_coinbase{tx.IsCoinBase()};
            // These outputs are left out of both the hash and the counts. The whole subsidy is
            // booked as unspendable instead, which balances the amount added to total_subsidy
            // above. RevertBlock skips the same coinbase.
            if (is_coinbase && IsOverwrittenCoinbase(block)) {
                m_totals.unspendable_vip30 += subsidy;
                continue;
            }
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                // An output that can never be spent does not enter the set, yet its value must be
                // recorded, or the balance below would report it as an unclaimed reward.
                if (out.scriptPubKey.IsUnspendable()) {
                    m_totals.unspendable_scripts += out.nValue;
                    continue;
                }
                // The coin carries its height and coinbase flag as well as the output. RevertBlock
                // must rebuild it from exactly the same parts for the removal to cancel this
                // addition.
                const Coin coin{out, static_cast<uint32_t>(block.height), is_coinbase};
                ApplyCoinToHash(m_muhash, COutPoint{tx.GetHash(), j}, coin);
                if (is_coinbase) {
                    m_totals.total_coinbase += static_cast<uint64_t>(out.nValue);
                } else {
                    m_totals.total_new_outputs_ex_coinbase += static_cast<uint64_t>(out.nValue);
                }
                ++m_totals.output_count;
                m_totals.total_amount += out.nValue;
                m_totals.bogo_size += BogoSizeOfScript(out.scriptPubKey);
            }
            // The coinbase has no previous outputs to remove, and for i = 0 the index i - 1 below
            // would wrap around.
            if (is_coinbase) continue;
            const CTxUndo& tx_undo{Assert(block.undo_data)->tx_undos.at(i - 1)};
            for (size_t k = 0; k < tx.vin.size(); ++k) {
                const Coin& coin{tx_undo.spent_coins.at(k)};
                RemoveCoinFromHash(m_muhash, tx.vin[k].prevout, coin);
                m_totals.total_prevout_spent += static_cast<uint64_t>(coin.out.nValue);
                --m_totals.output_count;
                m_totals.total_amount -= coin.out.nValue;
                m_totals.bogo_size -= BogoSizeOfScript(coin.out.scriptPubKey);
            }
        }
    }

    if (node::recycle::IsActiveAtHeight(block.height, params)) {
        // Expired coins leave the set without being spent by an input, so they reduce the count,
        // amount and size but are not added to total_prevout_spent.
        for (const ExpiredCoin& e : expired) {
            RemoveCoinFromHash(m_muhash, e.outpoint, e.coin);
            --m_totals.output_count;
            m_totals.total_amount -= e.coin.out.nValue;
            m_totals.bogo_size -= BogoSizeOfScript(e.coin.out.scriptPubKey);
        }
        const CBlock& data{*Assert(block.data)};
        CAmount fees{0};
        for (size_t n = 1; n < data.vtx.size(); ++n) {
            for (const Coin& coin : block.undo_data->tx_undos.at(n - 1).spent_coins) fees += coin.out.nValue;
            fees -= data.vtx[n]->GetValueOut();
        }
        // What the coinbase pays beyond subsidy and fees is the recycled value it took. With a
        // subsidy of 50, fees of 2 and a coinbase paying 57, the reward is 5. If it pays only 51,
        // the result is -1 and becomes 0; the missing 1 then shows up as unclaimed below.
        CAmount claimed{data.vtx[0]->GetValueOut() - subsidy - fees};
        if (claimed < 0) claimed = 0;
        m_totals.total_recycle_rewards += static_cast<uint64_t>(claimed);
    }

    // Whatever entered the accounts and did not leave it as an output or a
    // counted unspendable amount was left unclaimed by the coinbase.
    const arith_uint256 unspendables{static_cast<uint64_t>(
        m_totals.unspendable_genesis_block + m_totals.unspendable_vip30 + m_totals.unspendable_scripts +
        m_totals.unspendable_unclaimed_rewards)};
    // The sums run over the whole chain, and earlier unclaimed rewards are already among the
    // unspendables, so the difference is what this block adds. Example: after a genesis subsidy of
    // 50, block 1 has a subsidy of 50 and its coinbase claims 49. That gives 100 - (49 + 50) = 1.
    const arith_uint256 unclaimed_rewards{
        (m_totals.total_prevout_spent + arith_uint256{static_cast<uint64_t>(m_totals.total_subsidy)} +
         m_totals.total_recycle_rewards) -
        (m_totals.total_new_outputs_ex_coinbase + m_totals.total_coinbase + unspendables)};
    // The subtraction is unsigned, so outputs exceeding the inputs would wrap to a huge number,
    // which this check stops before the cast to CAmount.
    Assert(unclaimed_rewards <= arith_uint256(std::numeric_limits<CAmount>::max()));
    m_totals.unspendable_unclaimed_rewards += static_cast<CAmount>(ArithToUint256(unclaimed_rewards).GetUint64(0));

    DBVal value{m_totals};
    value.muhash = DigestOf(m_muhash);
    m_current_block_hash = block.hash;

    CDBBatch batch{*m_db};
    // The record is written at once, whereas the running hash is saved only in CustomCommit. After
    // a restart from an earlier committed block, records above it may therefore exist; appending
    // those heights again overwrites them, since the key is the height.
    batch.Write(HeightIndexKey{block.height}, std::make_pair(block.hash, value));
    m_db->WriteBatch(batch);
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // Goes into the caller's batch rather than a write of its own, so the hash is stored together
    // with whatever else that batch commits.
    batch.Write(DB_MUHASH, m_muhash);
    return true;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_db->ReadOrThrow(DB_MUHASH, m_muhash)) {
        // A failed read can mean that no record exists, as in a new database, or that one exists
        // but cannot be decoded. Only the first may start from an empty set.
        if (m_db->KeyExists(DB_MUHASH)) {
            LogAtError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_muhash = MuHash3072{};
    }
    if (block) {
        DBVal entry;
        if (!LookupBlockEntry(*m_db, *block, entry)) {
            LogAtError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        // Ties the separately stored running hash to the best block's record. If they differ,
        // later digests would all be built on the wrong set, so the start is refused.
        if (DigestOf(m_muhash) != entry.muhash) {
            LogAtError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        SetTotals(entry);
        m_current_block_hash = block->hash;
    }
    return true;
}

bool CoinStatsIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    {
        std::unique_ptr<CDBIterator> db_it{m_db->CreateIterator()};
        // The record must be copied under the block's hash before another block is appended at
        // this height, because that append overwrites the height record.
        if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height,
                                                           block.hash))
            return false;
    }
    // The hash record stays even when reverting fails below.
    m_db->WriteBatch(batch);
    return RevertBlock(block);
}

bool CoinStatsIndex::RevertBlock(const interfaces::BlockInfo& block)
{
    std::vector<ExpiredCoin> expired;
    if (!GetExpiredCoins(block, expired)) return false;

    std::pair<uint256, DBVal> read_out;
    if (block.height >= 1) {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        // The parent's totals are loaded rather than computed by subtraction. The height record is
        // tried first; when it belongs to another block, the parent's record is looked up by hash.
        if (!m_db->ReadOrThrow(HeightIndexKey{block.height - 1}, read_out)) return false;
        if (read_out.first != prev_hash) {
            LogAtWarning("previous block header belongs to unexpected block %s; expected %s",
                         read_out.first.HexText(), prev_hash.HexText());
            if (!m_db->ReadOrThrow(HashIndexKey{prev_hash}, read_out.second)) {
                LogAtError("previous block header not found; expected %s", prev_hash.HexText());
                return false;
            }
        }
    }

    const CBlock& data{*Assert(block.data)};
    const CBlockUndo& undo{*Assert(block.undo_data)};
    // Undoes the hash changes of CustomAppend, removing created outputs and adding back spent
    // coins. MuHash does not depend on order, so the transactions can be walked forwards, and a
    // coin both created and spent in this block still cancels out.
    for (size_t i = 0; i < data.vtx.size(); ++i) {
        const CTransaction& tx{*data.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        if (is_coinbase && IsOverwrittenCoinbase(block)) continue;
        for (uint32_t j = 0; j < tx.vout.size(); ++j) {
            const CTxOut& out{tx.vout[j]};
            if (out.scriptPubKey.IsUnspendable()) continue;
            RemoveCoinFromHash(m_muhash, COutPoint{tx.GetHash(), j},
                               Coin{out, static_cast<uint32_t>(block.height), is_coinbase});
        }
        if (is_coinbase) continue;
        const CTxUndo& tx_undo{undo.tx_undos.at(i - 1)};
        for (size_t k = 0; k < tx.vin.size(); ++k) {
            ApplyCoinToHash(m_muhash, tx.vin[k].prevout, tx_undo.spent_coins.at(k));
        }
    }
    if (node::recycle::IsActiveAtHeight(block.height, ConsensusParams())) {
        for (const ExpiredCoin& e : expired) ApplyCoinToHash(m_muhash, e.outpoint, e.coin);
    }

    const uint256 out{DigestOf(m_muhash)};
    // The hash reached by undoing the block must equal the one stored for its parent; only then
    // are the parent's totals taken over.
    Assert(read_out.second.muhash == out);

    SetTotals(read_out.second);
    m_current_block_hash = block.prev_hash ? *block.prev_hash : uint256{};
    return true;
}

// Returns nullopt when the block has no record. Since the lookup takes both hash and height, a
// block taken off the chain can still be answered from the copy CustomRemove made.
std::optional<kernel::CCoinsStats> CoinStatsIndex::ReadStatsForBlock(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;

    DBVal entry;
    if (!GuardedLookup([&] {
            return LookupBlockEntry(
                *m_db, interfaces::BlockRef{block_index.GetBlockHash(), block_index.nHeight}, entry);
        })) {
        return std::nullopt;
    }
    stats.set_hash = entry.muhash;
    stats.output_count = entry.output_count;
    stats.bogo_size = entry.bogo_size;
    stats.total_amount = entry.total_amount;
    stats.total_subsidy = entry.total_subsidy;
    stats.total_prevout_spent_amount = entry.total_prevout_spent;
    stats.total_new_outputs_ex_coinbase_amount = entry.total_new_outputs_ex_coinbase;
    stats.total_coinbase_amount = entry.total_coinbase;
    stats.total_unspendables_genesis_block = entry.unspendable_genesis_block;
    stats.total_unspendables_vip30 = entry.unspendable_vip30;
    stats.total_unspendables_scripts = entry.unspendable_scripts;
    stats.total_unspendables_unclaimed_rewards = entry.unspendable_unclaimed_rewards;
    return stats;
}
