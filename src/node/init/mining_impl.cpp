/*
 * Serves the mining interface on top of a running node: it hands out block templates, lets a
 * client wait for a better one and takes solved blocks back. MakeMining builds the entry object,
 * whose makeBlockTemplate wraps an assembled block in a template object; that object can in turn
 * produce its own successor. Blocking calls sleep on the notifications' tip condition, and each
 * object carries its own interrupt flag for them. Both classes hold a reference to the node
 * context, which therefore has to outlive them.
 */
#include <node/interfaces/mining.h>

#include <common/chainparams/chainparams.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/validation.h>
#include <node/init/mining_waits.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_submission.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace node {
namespace {

// One assembled block with the completed options it was built from, so that a successor is
// assembled under the same options. The block is not frozen: submitSolution writes the solution
// into it, and getters called afterwards read that changed block.
class BlockTemplateImpl final : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(BlockAssemblyOptions options, std::unique_ptr<CBlockTemplate> block_template,
                      NodeContext& node)
        : m_options{std::move(options)}, m_block_template{std::move(block_template)}, m_node{node}
    {
        Assert(m_block_template);
    }

    CBlockHeader getHeader() override { return m_block_template->block.GetBlockHeader(); }
    CBlock getBlockCopy() override { return m_block_template->block; }
    std::vector<CAmount> getTransactionFees() override { return m_block_template->tx_fees; }
    std::vector<int64_t> getTransactionSigops() override { return m_block_template->tx_sigops_costs; }
    CoinbaseTemplate getCoinbaseTemplate() override { return m_block_template->coinbase; }
    std::vector<uint256> getCoinbaseMerkleBranch() override
    {
        // Position 0 is the coinbase. The sibling hashes let a miner recompute the merkle root
        // after changing the coinbase without having the other transactions; with four
        // transactions the branch has two hashes.
        return ComputeBlockTxMerklePath(m_block_template->block, 0);
    }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase,
                        std::string& reason, std::string& debug) override
    {
        // A null coinbase is refused before the stored block is touched; reason and debug then
        // keep whatever the caller had in them.
        if (!coinbase) return false;
        CBlock& block{m_block_template->block};
        ApplyBlockSolution(block, coinbase, version, timestamp, nonce);
        // Submits a copy, so that applying another solution to this template later does not alter
        // a block already handed over.
        return SubmitBlock(chainman(), std::make_shared<const CBlock>(block), reason, debug);
    }

    [[noreturn]] void submitSolutionOld() override
    {
        throw std::runtime_error("Old submitSolution (@7) not supported. Please update your client!");
    }

    std::unique_ptr<interfaces::BlockTemplate>
    waitForNextTemplate(const interfaces::TemplateWaitOptions& options) override
    {
        // The current template is the baseline: its parent hash shows whether the tip has moved,
        // and its fees are what a candidate is measured against.
        auto next{WaitForBetterTemplate(chainman(), notifications(), m_node.mempool.get(), *m_block_template,
                                        options.timeout, options.fee_threshold, m_options, m_interrupt_wait)};
        // Null stands for timeout, interrupt and shutdown alike. This template is left as it was
        // and can be waited on again.
        if (!next) return nullptr;
        return std::make_unique<BlockTemplateImpl>(m_options, std::move(next), m_node);
    }

    // Raises this template's flag alone; waits on other templates or on the mining object go on.
    void interruptTemplateWait() override { InterruptTipWait(notifications(), m_interrupt_wait); }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    const BlockAssemblyOptions m_options;
    const std::unique_ptr<CBlockTemplate> m_block_template;
    //! Guarded by the notifications' tip mutex.
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

// The entry object of the interface. Its waits share one interrupt flag, separate from the flags
// of the templates it creates.
class MinerImpl final : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isNonMainChain() override { return chainman().GetParams().GetChainType() != ChainType::Main; }
    bool inInitialBlockDownload() override { return chainman().IsInitialBlockDownloadCached(); }
    std::optional<interfaces::BlockRef> getTip() override { return ReadActiveTip(chainman()); }

    std::optional<interfaces::BlockRef> waitForTipChange(uint256 current_tip, double timeout_ms) override
    {
        return WaitForTipChangeUntil(chainman(), notifications(), current_tip, timeout_ms, m_interrupt_wait);
    }

    std::unique_ptr<interfaces::BlockTemplate> makeBlockTemplate(const BlockAssemblyOptions& options,
                                                                 bool cooldown) override
    {
        // Returns as soon as any tip is known.
        std::optional<interfaces::BlockRef> tip{WaitForTipChangeUntil(chainman(), notifications(), uint256{},
                                                                      MAX_MINING_WAIT_MS, m_interrupt_wait)};
        // No tip means that the wait was interrupted or the node is shutting down, so there is
        // nothing to build on.
        if (!tip) return nullptr;
        if (cooldown) {
            while (chainman().IsInitialBlockDownloadCached()) {
                // The one-second limit makes the loop look at the download state again even when
                // no new tip arrives. A timeout still yields the active tip, so the loop goes on
                // with a valid hash.
                tip = WaitForTipChangeUntil(chainman(), notifications(), tip->hash, 1000, m_interrupt_wait);
                if (!tip || chainman().GetInterrupt().IsSet()) return nullptr;
                LockGuard lock{notifications().m_tip_block_mutex};
                // Left set: the next wait of this interface returns at once.
                if (m_interrupt_wait) return nullptr;
            }
            if (!WaitOutHeaderLead(chainman(), notifications(), tip->hash, m_interrupt_wait)) return nullptr;
        }
        // Options are completed once, here, and stored in the template, so later waits on it reuse
        // these values instead of reading the node's mining arguments again.
        BlockAssemblyOptions completed{FillUnsetAssemblyOptions(options, m_node.mining_args)};
        auto block_template{BlockAssembler{chainman().GetCurrentChainstate(), m_node.mempool.get(), completed}
                                .CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(std::move(completed), std::move(block_template), m_node);
    }

    void interruptWaits() override { InterruptTipWait(notifications(), m_interrupt_wait); }

    bool validateBlockProposal(const CBlock& block, const interfaces::ProposalCheckOptions& options,
                               std::string& reason, std::string& debug) override
    {
        // Held across the check so that the chainstate the proposal is tested against cannot
        // change midway.
        MainLock lock{cs_main};
        const BlockValidationState state{TestBlockValidity(chainman().CurrentChainstate(), block,
                                                           options.check_pow, options.check_merkle_root)};
        // Both strings are overwritten on success too, so the return value is what tells whether
        // the proposal passed.
        reason = state.GetRejectReason();
        debug = state.GetDebugMessage();
        return state.IsValid();
    }

    bool submitBlock(const CBlock& block, std::string& reason, std::string& debug) override
    {
        return SubmitBlock(chainman(), std::make_shared<const CBlock>(block), reason, debug);
    }

    std::vector<CTransactionRef> getMempoolTransactions(const std::vector<Txid>& txids) override
    {
        return LookUp(txids);
    }
    std::vector<CTransactionRef>
    getMempoolTransactionsByWitnessHash(const std::vector<Wtxid>& wtxids) override
    {
        return LookUp(wtxids);
    }

    NodeContext* getNodeContext() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    // Shared by the txid and witness hash lookups. The result follows the order of the ids and has
    // one entry for each, duplicates included, so callers can match by position: three ids give
    // three entries. Without a mempool it is empty whatever was asked.
    template<typename Id> std::vector<CTransactionRef> LookUp(const std::vector<Id>& ids)
    {
        std::vector<CTransactionRef> found;
        if (!m_node.mempool) return found;
        const CTxMemPool& pool{*m_node.mempool};
        found.reserve(ids.size());
        // One lock for the whole loop, so that the entries come from a single state of the pool.
        LockGuard lock{pool.m_mutex};
        for (const Id& id : ids) {
            found.push_back(pool.get(id));
        }
        return found;
    }

    //! Guarded by the notifications' tip mutex.
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

// With wait_loaded it blocks until the chainstate is loaded and needs the notifications and the
// shutdown signal to be set; without it, neither is looked at.
std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications{*Assert(context.notifications)};
        const util::SignalInterrupt& shutdown{*Assert(context.shutdown_signal)};
        UniqueLock lock{notifications.m_tip_block_mutex};
        // A raised signal does not wake the condition variable by itself.
        while (!notifications.ReadChainstateLoaded() && !shutdown.IsSet()) {
            notifications.m_tip_block_cv.wait_for(lock, std::chrono::milliseconds{100});
        }
        // Shutdown wins even when loading finished in the meantime.
        if (shutdown.IsSet()) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}

} // namespace interfaces
