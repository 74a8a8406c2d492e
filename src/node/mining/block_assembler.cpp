#include <node/mining/block_assembler.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <common/policy/policy.h>
#include <common/pow/pow.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/witness_commitment.h>
#include <node/coins/tx_verify.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_entry.h>
#include <node/mempool/txmempool.h>
#include <node/validation/block_checks.h>
#include <node/validation/chainstate.h>
#include <node/validation/coinbase_commitment.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace node {

std::optional<uint64_t> BlockAssembler::last_block_tx_count{};
std::optional<uint64_t> BlockAssembler::last_block_weight{};

namespace {

using SteadyClock = std::chrono::steady_clock;

double Millis(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

BlockAssemblyOptions CheckedOptions(BlockAssemblyOptions options)
{
    if (auto checked{CheckBlockAssemblyOptions(options, /*from_args=*/false)}; !checked) {
        throw std::runtime_error(util::ResultErrorMessage(checked).untranslated);
    }
    return options;
}

//! The sequence of the coinbase input: final except for the lock time.
constexpr uint32_t COINBASE_SEQUENCE{0xfffffffe};

} // namespace

BlockAssembler::BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool,
                               const BlockAssemblyOptions& options)
    : m_chainparams{chainstate.m_chainman.GetParams()}, m_mempool{options.use_mempool ? mempool : nullptr},
      m_chainstate{chainstate}, m_options{CheckedOptions(options)}
{}

void BlockAssembler::resetBlock()
{
    m_block_weight = *Assert(m_options.block_reserved_weight);
    m_block_sigops_cost = m_options.coinbase_output_max_additional_sigops;
    m_block_tx_count = 0;
    m_fees = 0;
}

std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{SteadyClock::now()};
    resetBlock();
    m_template = std::make_unique<CBlockTemplate>();
    CBlock& block{m_template->block};
    // The coinbase's slot, filled once the fees are known.
    block.vtx.emplace_back();

    MainLock lock{cs_main};
    ChainstateManager& chainman{m_chainstate.m_chainman};
    if (chainman.m_recycle_corrupted.load()) {
        throw std::runtime_error("Recycle index corruption; mining stopped");
    }
    CBlockIndex* pindexPrev{m_chainstate.m_chain.Tip()};
    Assert(pindexPrev != nullptr);
    m_height = pindexPrev->nHeight + 1;

    const Consensus::Params& consensus{m_chainparams.GetConsensus()};
    block.nVersion = chainman.m_versionbitscache.BlockVersionFor(pindexPrev, consensus);
    if (consensus.no_retargeting) {
        // Blocks mined on demand may override the version to test rule changes.
        block.nVersion = gArgs.GetIntOption<int32_t>("-blockversion", block.nVersion);
    }
    block.nTime = static_cast<uint32_t>(GetTimeSeconds());
    m_lock_time_cutoff = pindexPrev->MedianTimeOfLast11();

    if (m_mempool) {
        LockGuard pool_lock{m_mempool->m_mutex};
        const CTxMemPool::BuilderWalk walk{*m_mempool};
        addChunks();
    }
    const auto time_selected{SteadyClock::now()};
    last_block_tx_count = m_block_tx_count;
    last_block_weight = m_block_weight;

    AddCoinbase(*pindexPrev, RecycleReward(*pindexPrev));

    LogAtDebug(KzLog::MINING, "CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d\n",
               GetBlockWeight(block), m_block_tx_count, m_fees, m_block_sigops_cost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    UpdateBlockTime(&block, consensus, pindexPrev);
    block.nBits = ComputeNextWorkRequired(pindexPrev, block, consensus);
    block.nNonce = 0;

    if (m_options.test_block_validity) {
        const BlockValidationState state{TestBlockValidity(m_chainstate, block, /*check_pow=*/false,
                                                           /*check_merkle_root=*/false)};
        if (!state.IsValid()) {
            throw std::runtime_error(
                tinyformat::FormatToString("TestBlockValidity failed: %s", state.Describe()));
        }
    }
    const auto time_end{SteadyClock::now()};
    LogAtDebug(KzLog::BENCH, "CreateNewBlock() chunks: %.2fms, validity: %.2fms (total %.2fms)\n",
               Millis(time_selected - time_start), Millis(time_end - time_selected),
               Millis(time_end - time_start));
    return std::move(m_template);
}

CAmount BlockAssembler::RecycleReward(const CBlockIndex& prev) const
{
    ChainstateManager& chainman{m_chainstate.m_chainman};
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};
    CBlock origin_block;
    if (!chainman.CanComputeRecycleForBlock(origin_block, &prev)) {
        throw std::runtime_error("Cannot read recycle expiry origin block");
    }
    if (!consensus.recycling_enabled) return 0;
    Assert(m_chainstate.m_coins_views);
    Assert(m_chainstate.m_coins_views->m_cacheview);
    const bool block_mode{chainman.m_options.recycle_mode == RecycleMode::BLOCK};
    return recycle::ComputeRecycleReward(m_chainstate.CoinsTip(), m_template->block, m_height, consensus,
                                         block_mode ? &origin_block : nullptr);
}

void BlockAssembler::AddCoinbase(const CBlockIndex& prev, CAmount recycle_reward)
{
    CBlock& block{m_template->block};
    CoinbaseTemplate& fields{m_template->coinbase};
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};

    CMutableTransaction coinbase;
    fields.version = coinbase.version;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].nSequence = COINBASE_SEQUENCE;
    fields.sequence = COINBASE_SEQUENCE;
    coinbase.vout.resize(1);
    coinbase.vout[0].scriptPubKey = m_options.coinbase_output_script;
    const CAmount reward{m_fees + ComputeBlockSubsidy(m_height, consensus) + recycle_reward};
    coinbase.vout[0].nValue = reward;
    fields.reward = reward;

    Assert(m_height > 0);
    coinbase.vin[0].scriptSig = CScript{}.PushNumber(m_height);
    fields.script_sig_prefix = coinbase.vin[0].scriptSig;
    // A scriptSig must be at least two bytes long; OP_1..OP_16 is one.
    if (m_height <= 16) coinbase.vin[0].scriptSig << OP_0;
    coinbase.nLockTime = static_cast<uint32_t>(m_height - 1);
    fields.lock_time = coinbase.nLockTime;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    AddWitnessCommitment(block, &prev, consensus);

    const CTransaction& final_coinbase{*block.vtx[0]};
    if (final_coinbase.HasWitness()) {
        const auto& witness_stack{final_coinbase.vin[0].scriptWitness.stack};
        Assert(witness_stack.size() == 1 && witness_stack[0].size() == 32);
        fields.witness = uint256{std::span<const uint8_t>{witness_stack[0]}};
    }
    const int witness_index{GetWitnessCommitmentIndex(block)};
    if (witness_index != NO_WITNESS_COMMITMENT) {
        Assert(witness_index >= 0 && static_cast<size_t>(witness_index) < final_coinbase.vout.size());
        fields.required_outputs.push_back(final_coinbase.vout[witness_index]);
    }
}

void BlockAssembler::addChunks()
{
    // Runs inside the builder walk, under the mempool lock.
    AssertLockHeld(m_mempool->m_mutex);
    std::vector<const CTxMemPoolEntry*> chunk;
    chunk.reserve(64);
    const CFeeRate& min_rate{*Assert(m_options.block_min_fee_rate)};
    const uint64_t max_weight{*Assert(m_options.block_max_weight)};
    FeePerUnit<WeightTag> feerate{m_mempool->CurrentBuilderChunk(chunk)};
    int consecutive_failures{0};
    while (!chunk.empty()) {
        const int32_t vsize{(feerate.size + 3) / 4};
        // Chunks come in non-increasing fee rate: the first one below the
        // floor ends the selection.
        if (static_cast<__int128>(feerate.fee) * min_rate.GetSize() <
            static_cast<__int128>(vsize) * min_rate.GetFee()) {
            break;
        }
        int64_t chunk_weight{0};
        int64_t chunk_sigops{0};
        for (const CTxMemPoolEntry* entry : chunk) {
            chunk_weight += entry->GetTxWeight();
            chunk_sigops += entry->GetSigOpCost();
        }
        if (TestChunkBlockLimits(chunk_weight, chunk_sigops) && TestChunkFinality(chunk)) {
            m_mempool->IncludeBuilderChunk();
            for (const CTxMemPoolEntry* entry : chunk)
                AddToBlock(*entry);
            m_template->chunk_feerates.push_back({feerate.fee, vsize});
            consecutive_failures = 0;
        } else {
            m_mempool->SkipBuilderChunk();
            ++consecutive_failures;
            // Once the block is nearly full, a long run of misfits means
            // nothing much more will fit.
            if (consecutive_failures > 1000 && max_weight < m_block_weight + 4000) break;
        }
        chunk.clear();
        feerate = m_mempool->CurrentBuilderChunk(chunk);
    }
}

bool BlockAssembler::TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const
{
    const uint64_t max_weight{*Assert(m_options.block_max_weight)};
    if (m_block_weight + static_cast<uint64_t>(chunk_weight) >= max_weight) return false;
    if (m_block_sigops_cost + static_cast<uint64_t>(chunk_sigops_cost) >=
        static_cast<uint64_t>(MAX_BLOCK_SIGOPS_COST)) {
        return false;
    }
    return true;
}

bool BlockAssembler::TestChunkFinality(const std::vector<const CTxMemPoolEntry*>& chunk) const
{
    return std::all_of(chunk.begin(), chunk.end(), [&](const CTxMemPoolEntry* entry) {
        return IsFinalTx(entry->GetTx(), m_height, m_lock_time_cutoff);
    });
}

void BlockAssembler::AddToBlock(const CTxMemPoolEntry& entry)
{
    m_template->block.vtx.push_back(entry.GetSharedTx());
    m_template->tx_fees.push_back(entry.GetFee());
    m_template->tx_sigops_costs.push_back(entry.GetSigOpCost());
    m_block_weight += static_cast<uint64_t>(entry.GetTxWeight());
    ++m_block_tx_count;
    m_block_sigops_cost += static_cast<uint64_t>(entry.GetSigOpCost());
    m_fees += entry.GetFee();
    if (*m_options.print_modified_fee) {
        const int64_t vsize{
            VirtualSizeFromWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop)};
        LogAtInfo(
            "fee rate %s txid %s\n",
            CFeeRate{entry.GetModifiedFee(), static_cast<int32_t>(vsize)}.FormatText(FeeRateText::PER_KVB),
            entry.GetTx().GetHash().HexText());
    }
}

int64_t GetMinimumTime(const CBlockIndex* prev, int64_t interval)
{
    int64_t min_time{prev->MedianTimeOfLast11() + 1};
    const int64_t position{(prev->nHeight + 1) % interval};
    if (position == 0) {
        // The block opens a retarget window: keep it near its parent.
        min_time = std::max<int64_t>(min_time, static_cast<int64_t>(prev->nTime) - 600);
    }
    if (position == interval - 1) {
        // The block closes a window: not before the window's first block.
        const int first_height{static_cast<int>(prev->nHeight + 2 - interval)};
        const CBlockIndex* first{Assert(prev->GetAncestor(first_height))};
        min_time = std::max<int64_t>(min_time, static_cast<int64_t>(first->nTime));
    }
    return min_time;
}

int64_t UpdateBlockTime(CBlockHeader* block, const Consensus::Params& params, const CBlockIndex* prev)
{
    const int64_t old_time{block->nTime};
    const int64_t interval{params.target_timespan / params.target_spacing};
    const int64_t new_time{std::max(GetMinimumTime(prev, interval), GetTimeSeconds())};
    if (old_time < new_time) block->nTime = static_cast<uint32_t>(new_time);
    // On networks with minimum-difficulty blocks the allowed bits depend on
    // the time.
    if (params.allow_min_difficulty_blocks) block->nBits = ComputeNextWorkRequired(prev, *block, params);
    return new_time - old_time;
}

} // namespace node
