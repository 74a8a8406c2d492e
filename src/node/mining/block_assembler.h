// Block templates on top of the active tip. The assembler takes whole
// chunks from the mempool's block builder in its order (non-increasing fee
// rate) while they fit the weight and sigops limits and pay at least the
// minimum fee rate, then adds the coinbase that claims subsidy, fees and the
// recycle reward, the witness commitment, and runs the validity test
// without the proof-of-work and merkle-root checks.
//
// An assembler serves one template at a time on its caller's thread; it
// holds cs_main for the whole build and the mempool lock during selection.
#ifndef ZARNOCK_NODE_MINING_BLOCK_ASSEMBLER_H
#define ZARNOCK_NODE_MINING_BLOCK_ASSEMBLER_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/params.h>
#include <consensus/script/script.h>
#include <node/mining/block_assembly_options.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class CBlockIndex;
class CChainParams;
class CTxMemPool;
class CTxMemPoolEntry;
class Chainstate;

namespace node {

/** The fields of the coinbase a mining client needs to build its own. */
struct CoinbaseTemplate
{
    uint32_t version{0};
    uint32_t sequence{0};
    //! The height push the coinbase scriptSig must begin with.
    CScript script_sig_prefix;
    //! The single witness stack element; unset without a coinbase witness.
    std::optional<uint256> witness;
    //! What the coinbase outputs may total: subsidy, fees and recycle reward.
    CAmount reward{0};
    //! Outputs the coinbase must carry (the witness commitment).
    std::vector<CTxOut> required_outputs;
    uint32_t lock_time{0};
};

/** The fee and virtual size of one selected chunk. */
struct ChunkFeerate
{
    int64_t fee{0};
    int32_t vsize{0};
    bool operator==(const ChunkFeerate&) const = default;
};

struct CBlockTemplate
{
    CBlock block;
    //! Per non-coinbase transaction, in block order.
    std::vector<CAmount> tx_fees;
    std::vector<int64_t> tx_sigops_costs;
    //! Per selected chunk, in selection order.
    std::vector<ChunkFeerate> chunk_feerates;
    CoinbaseTemplate coinbase;
};

class BlockAssembler
{
public:
    /** `mempool` may be null. Throws std::runtime_error with the check's
     *  text when the options are inconsistent. */
    BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const BlockAssemblyOptions& options);

    /** A template on the current tip. Throws std::runtime_error when the
     *  recycle index is corrupt, the recycle origin block cannot be read or
     *  the finished block fails the validity test. Takes cs_main. */
    std::unique_ptr<CBlockTemplate> CreateNewBlock();

    const BlockAssemblyOptions& Options() const { return m_options; }

    //! Of the last template built in this process: the selected
    //! transactions, and the weight after selection (reserved weight plus
    //! the transactions, without the coinbase). Written under cs_main.
    static std::optional<uint64_t> last_block_tx_count;
    static std::optional<uint64_t> last_block_weight;

private:
    void resetBlock();
    void addChunks();
    bool TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const;
    bool TestChunkFinality(const std::vector<const CTxMemPoolEntry*>& chunk) const;
    void AddToBlock(const CTxMemPoolEntry& entry);
    /** Builds the coinbase with `recycle_reward` and fills the template's
     *  coinbase fields. */
    void AddCoinbase(const CBlockIndex& prev, CAmount recycle_reward);
    /** The recycle reward of the block being built on `prev`. */
    CAmount RecycleReward(const CBlockIndex& prev) const;

    std::unique_ptr<CBlockTemplate> m_template;
    uint64_t m_block_weight{0};
    uint64_t m_block_tx_count{0};
    uint64_t m_block_sigops_cost{0};
    CAmount m_fees{0};
    int32_t m_height{0};
    int64_t m_lock_time_cutoff{0};
    const CChainParams& m_chainparams;
    const CTxMemPool* m_mempool;
    Chainstate& m_chainstate;
    BlockAssemblyOptions m_options;
};

/** The earliest time the block after `prev` may carry, for a retarget
 *  window of `interval` blocks. Caller holds cs_main. */
int64_t GetMinimumTime(const CBlockIndex* prev, int64_t interval);

/** Moves the header time forward to the earliest allowed time or the
 *  node's clock (never backwards), refreshes the bits where minimum
 *  difficulty is allowed, and returns the new time minus the old one.
 *  Caller holds cs_main. */
int64_t UpdateBlockTime(CBlockHeader* block, const Consensus::Params& params, const CBlockIndex* prev);

} // namespace node

#endif // ZARNOCK_NODE_MINING_BLOCK_ASSEMBLER_H
