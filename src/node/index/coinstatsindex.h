// The coin statistics index: for every block of the active chain, a summary
// of the set of unspent outputs after it (a MuHash set hash, the number of
// outputs, their bogo size and amount) and running totals of what flowed
// into and out of the set since the genesis block. On networks with output
// recycling the outputs that expire at a block leave the set too, and the
// recycle rewards claimed by coinbases are one more total.
#ifndef ZARNOCK_NODE_INDEX_COINSTATSINDEX_H
#define ZARNOCK_NODE_INDEX_COINSTATSINDEX_H

#include <consensus/amount/amount.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <crypto/hash/muhash.h>
#include <node/coins/coinstats.h>
#include <node/index/base.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class CBlockIndex;

namespace coinstatsindex {

/** The statistics record of one block. The recycle-reward total is written
 *  (last) only on networks with output recycling. */
struct DBVal
{
    uint256 muhash;
    uint64_t output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};
    CAmount total_subsidy{0};
    arith_uint256 total_recycle_rewards{0};
    arith_uint256 total_prevout_spent{0};
    arith_uint256 total_new_outputs_ex_coinbase{0};
    arith_uint256 total_coinbase{0};
    CAmount unspendable_genesis_block{0};
    CAmount unspendable_vip30{0};
    CAmount unspendable_scripts{0};
    CAmount unspendable_unclaimed_rewards{0};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, muhash);
        ::Serialize(s, output_count);
        ::Serialize(s, bogo_size);
        ::Serialize(s, total_amount);
        ::Serialize(s, total_subsidy);
        ::Serialize(s, ArithToUint256(total_prevout_spent));
        ::Serialize(s, ArithToUint256(total_new_outputs_ex_coinbase));
        ::Serialize(s, ArithToUint256(total_coinbase));
        ::Serialize(s, unspendable_genesis_block);
        ::Serialize(s, unspendable_vip30);
        ::Serialize(s, unspendable_scripts);
        ::Serialize(s, unspendable_unclaimed_rewards);
        if (RecyclingNetwork()) ::Serialize(s, ArithToUint256(total_recycle_rewards));
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint256 wide;
        ::Unserialize(s, muhash);
        ::Unserialize(s, output_count);
        ::Unserialize(s, bogo_size);
        ::Unserialize(s, total_amount);
        ::Unserialize(s, total_subsidy);
        ::Unserialize(s, wide);
        total_prevout_spent = UintToArith256(wide);
        ::Unserialize(s, wide);
        total_new_outputs_ex_coinbase = UintToArith256(wide);
        ::Unserialize(s, wide);
        total_coinbase = UintToArith256(wide);
        ::Unserialize(s, unspendable_genesis_block);
        ::Unserialize(s, unspendable_vip30);
        ::Unserialize(s, unspendable_scripts);
        ::Unserialize(s, unspendable_unclaimed_rewards);
        total_recycle_rewards = 0;
        if (RecyclingNetwork()) {
            ::Unserialize(s, wide);
            total_recycle_rewards = UintToArith256(wide);
        }
    }

    /** Whether the selected network enables output recycling. */
    static bool RecyclingNetwork();
};

} // namespace coinstatsindex

class CoinStatsIndex final : public BaseIndex
{
public:
    /** Opens (creating) the database under "coinstatsindex", or under
     *  "coinstatsindex-recycle-v1" on networks with output recycling. */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false,
                   bool f_wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after `block_index`; empty when the index holds no
     *  record of it. Any thread. */
    std::optional<kernel::CCoinsStats> ReadStatsForBlock(const CBlockIndex& block_index) const;

    /** The folder of the index's database on the selected network. */
    static fs::path Folder();
    fs::path GetFolder() const override { return Folder(); }

    IndexDataOptions IndexOptions() const override
    {
        return {.append_undo_data = true, .remove_block_data = true, .remove_undo_data = true};
    }

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& GetIndexDB() const override { return *m_db; }

private:
    bool RevertBlock(const interfaces::BlockInfo& block);
    void SetTotals(const coinstatsindex::DBVal& value);

    std::unique_ptr<BaseIndex::DB> m_db;
    MuHash3072 m_muhash;
    //! The running totals, as the fields of the record (muhash unused).
    coinstatsindex::DBVal m_totals;
    uint256 m_current_block_hash;
};

/** The node's one coin statistics index; start-up fills it, shutdown
 *  empties it. */
extern std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

#endif // ZARNOCK_NODE_INDEX_COINSTATSINDEX_H
