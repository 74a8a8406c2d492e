// The channel through which validation and the mempool report events to the
// rest of the node. Listeners implement CValidationInterface and register
// with the node's one ValidationSignals object; queued events are handed to
// a serial task runner and delivered later, one at a time and in posting
// order, to every listener in registration order; immediate events are
// delivered on the producer's thread before the posting operation returns.
#ifndef ZARNOCK_NODE_KERNEL_SIGNALS_H
#define ZARNOCK_NODE_KERNEL_SIGNALS_H

#include <consensus/amount/amount.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/validation.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/removal_reason.h>
#include <node/kernel/validation_lock.h>
#include <util/threads/task_runner.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** A listener. Never destroyed through this interface: its owner keeps the
 *  concrete type. Every operation has an empty default. */
class CValidationInterface
{
public:
    /** The current chainstate's tip moved to the first argument; the second
     *  is the last block common with the previous tip (null when none); the
     *  third tells whether the node is in initial block download. Queued. */
    virtual void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) {}
    /** Immediate, on the producer's thread, with cs_main held: the current
     *  chainstate's tip after a pass of activation or an invalidation. */
    virtual void ActiveTipChange(const CBlockIndex&, bool) {}
    /** A transaction entered the mempool; the sequence is the mempool's
     *  counter before this addition. Queued. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) {}
    /** A transaction (argument 1) left the mempool for any reason
     *  (argument 2) but BLOCK; argument 3 is the mempool's sequence value
     *  taken by this removal. Queued. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t) {}
    /** The mempool entries that the connected block (at the given height)
     *  took out of the mempool; posted outside initial block download only,
     *  also with an empty list. Queued. */
    virtual void MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>&,
                                                    const std::vector<RemovedMempoolTransactionInfo>&,
                                                    unsigned int)
    {}
    /** A chainstate of the given role connected a block. Queued. */
    virtual void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&,
                                const CBlockIndex*)
    {}
    /** The block was disconnected from the tip. Queued. */
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) {}
    /** The chainstate's coins up to the locator's block are in the
     *  database. Queued. */
    virtual void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) {}
    /** Immediate, with cs_main held: the outcome of a block's checks. */
    virtual void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState&) {}
    /** Immediate, with cs_main held: a block on the active tip passed its
     *  checks and is about to be stored. */
    virtual void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&) {}

protected:
    ~CValidationInterface() = default;
};

class ValidationSignalsImpl;

class ValidationSignals
{
public:
    /** `task_runner` must not be null (assertion "task_runner"). */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Destroys the runner first: tasks still queued are discarded unrun. */
    ~ValidationSignals();
    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** Registers a listener whose owner keeps it alive until it is removed
     *  and no delivery to it can still run. */
    void RegisterValidationInterface(CValidationInterface* listener);
    /** Registers a listener kept alive by the registry's reference until it
     *  is removed and the last delivery to it has returned. Registering an
     *  address again keeps its place and swaps the reference. */
    void AddSharedValidationInterface(std::shared_ptr<CValidationInterface> listener);
    void RemoveValidationInterface(CValidationInterface* listener);
    void RemoveSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener);
    void RemoveAllValidationInterfaces();

    /** Queues any task behind the events posted so far. */
    void EnqueueValidationInterfaceTask(std::function<void()> func);
    /** Returns once every task queued before the call has run. Must not be
     *  called from a delivery. */
    void SyncWithValidationInterfaceQueue();
    /** Runs every queued task on the calling thread; only once no other
     *  thread services the runner. */
    void DrainValidationInterfaceQueue();
    /** Queued tasks not yet started. */
    size_t PendingValidationInterfaceCallbacks();

    // Posting operations; see CValidationInterface for each event. Blocks,
    // index entries and transactions are never null. The immediate events
    // are posted by validation with cs_main held.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t sequence);
    void MempoolTransactionsRemovedForBlock(std::shared_ptr<const CBlock> block,
                                            std::vector<RemovedMempoolTransactionInfo> removed,
                                            unsigned int height);
    void BlockConnected(const kernel::ChainstateRole& role, std::shared_ptr<const CBlock> block,
                        const CBlockIndex* index);
    void BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* index);
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    std::unique_ptr<ValidationSignalsImpl> m_impl;
};

#endif // ZARNOCK_NODE_KERNEL_SIGNALS_H
