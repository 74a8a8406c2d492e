// The interface through which mining clients (the mining RPC commands) get
// block templates, wait for a new tip or a better template, check block
// proposals and submit blocks. Templates are handed out as BlockTemplate
// objects that own one assembled template each.
#ifndef ZARNOCK_NODE_INTERFACES_MINING_H
#define ZARNOCK_NODE_INTERFACES_MINING_H

#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/chain.h>
#include <node/mining/block_assembler.h>
#include <node/mining/block_assembly_options.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** Which of the proof-dependent checks a block proposal gets. */
struct ProposalCheckOptions
{
    bool check_merkle_root{true};
    bool check_pow{true};
};

/** How long waitForNextTemplate waits, and for how much more fee. */
struct TemplateWaitOptions
{
    //! Milliseconds.
    double timeout{0};
    //! The extra fee a new template must collect to be returned; MAX_MONEY
    //! or more means that only a tip change gives a new template.
    CAmount fee_threshold{MAX_MONEY};
};

/** One assembled template, owned by the client that asked for it. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual CBlockHeader getHeader() = 0;
    virtual CBlock getBlockCopy() = 0;
    //! Per non-coinbase transaction, in block order.
    virtual std::vector<CAmount> getTransactionFees() = 0;
    virtual std::vector<int64_t> getTransactionSigops() = 0;
    virtual node::CoinbaseTemplate getCoinbaseTemplate() = 0;
    //! The hashes linking the coinbase txid to the merkle root, leaf level
    //! first, computed from the template's current transactions.
    virtual std::vector<uint256> getCoinbaseMerkleBranch() = 0;
    /**
     * Writes the solution into this template (the coinbase first, version,
     * time and nonce, a new merkle root) and submits the block. False for a
     * null coinbase (template unchanged) or a block validation does not take
     * as new; `reason` and `debug` then say why.
     */
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce,
                                CTransactionRef coinbase, std::string& reason, std::string& debug) = 0;
    //! The earlier form of submitSolution; always throws std::runtime_error.
    [[noreturn]] virtual void submitSolutionOld() = 0;
    /**
     * Waits for a template on a new tip, or one whose fees exceed this one's
     * by the threshold; null on timeout, interrupt or shutdown. This template
     * stays as it is.
     */
    virtual std::unique_ptr<BlockTemplate> waitForNextTemplate(const TemplateWaitOptions& options) = 0;
    //! Wakes a waitForNextTemplate of this template (or the next one).
    virtual void interruptTemplateWait() = 0;
};

class Mining
{
public:
    virtual ~Mining() = default;

    //! Whether the selected network is not the main network.
    virtual bool isNonMainChain() = 0;
    virtual bool inInitialBlockDownload() = 0;
    //! The active tip; empty for an empty chain.
    virtual std::optional<BlockRef> getTip() = 0;
    /**
     * Waits until the tip differs from `current_tip` or `timeout_ms` passes
     * (negative counts as 0); the tip then, or nothing on interrupt or
     * shutdown.
     */
    virtual std::optional<BlockRef> waitForTipChange(uint256 current_tip, double timeout_ms) = 0;
    /**
     * A new template on the current tip; the unset optional fields of
     * `options` come from the node's own. With `cooldown` the call first
     * waits out the initial block download and a header lead. Null on
     * interrupt or shutdown. Throws what the assembler throws.
     */
    virtual std::unique_ptr<BlockTemplate> makeBlockTemplate(const BlockAssemblyOptions& options,
                                                             bool cooldown) = 0;
    //! Wakes this interface's waits (or makes its next one return at once).
    virtual void interruptWaits() = 0;
    virtual bool validateBlockProposal(const CBlock& block, const ProposalCheckOptions& options,
                                       std::string& reason, std::string& debug) = 0;
    virtual bool submitBlock(const CBlock& block, std::string& reason, std::string& debug) = 0;
    //! One entry per txid, null for a transaction the mempool does not hold.
    virtual std::vector<CTransactionRef> getMempoolTransactions(const std::vector<Txid>& txids) = 0;
    virtual std::vector<CTransactionRef>
    getMempoolTransactionsByWitnessHash(const std::vector<Wtxid>& wtxids) = 0;
    virtual node::NodeContext* getNodeContext() = 0;
};

/**
 * The node's mining interface over `context`. With `wait_loaded` the call
 * first blocks until the kernel notifications report the chainstate loaded
 * and returns null when the shutdown signal ended the wait; it then needs
 * the context's notifications and shutdown signal (assertions).
 */
std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded = true);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_MINING_H
