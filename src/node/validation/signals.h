// The channel through which validation and the mempool report events to the
// rest of the node. Listeners implement CValidationInterface and register
// with the node's one ValidationSignals object; queued events are handed to
// a serial task runner and delivered later, one at a time and in posting
// order, to every listener in registration order.
//
// The events carried so far: the addition and the removal of a transaction
// of the mempool.
#ifndef ZARNOCK_NODE_VALIDATION_SIGNALS_H
#define ZARNOCK_NODE_VALIDATION_SIGNALS_H

#include <consensus/primitives/transaction.h>
#include <node/mempool/removal_reason.h>
#include <util/threads/task_runner.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

/** A listener. Never destroyed through this interface: its owner keeps the
 *  concrete type. Every operation has an empty default. */
class CValidationInterface
{
public:
    /** A transaction (argument 1) left the mempool for any reason
     *  (argument 2) but BLOCK; argument 3 is the mempool's sequence value
     *  taken by this removal. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t) {}
    /** A transaction entered the mempool; argument 2 is the mempool's
     *  sequence value taken by this addition. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) {}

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

    /** Queued event: see CValidationInterface. */
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t sequence);
    /** Queued event: see CValidationInterface. */
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence);

private:
    std::unique_ptr<ValidationSignalsImpl> m_impl;
};

#endif // ZARNOCK_NODE_VALIDATION_SIGNALS_H
