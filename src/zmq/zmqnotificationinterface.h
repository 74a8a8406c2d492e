// The listener that turns the node's validation events into ZeroMQ
// publications: it owns one ZeroMQ context and the notifiers made from the
// -zmqpub* options, in creation order, and hands every event to each of
// them in that order.
#ifndef ZARNOCK_ZMQ_ZMQNOTIFICATIONINTERFACE_H
#define ZARNOCK_ZMQ_ZMQNOTIFICATIONINTERFACE_H

#include <node/kernel/signals.h>
#include <zmq/zmqpublishnotifier.h>
#include <util/threads/sync.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class ArgsManager;
class CZMQAbstractNotifier;

inline constexpr const char* UNIX_ADDR_PREFIX{"unix:"};
inline constexpr const char* IPC_ADDR_PREFIX{"ipc://"};

class CZMQNotificationInterface final : public CValidationInterface
{
public:
    /** Called with the error line when a configured notifier cannot be
     *  initialised, so that the caller can warn the operator. */
    using FailureReporter = std::function<void(const std::string& message)>;

    ~CZMQNotificationInterface();

    /**
     * Makes a notifier for every value of the five address options of `args`
     * ("unix:" rewritten to "ipc://"), with its high-water-mark option, and
     * initialises them in order. Null when none is configured (no context is
     * made), or when one fails to initialise: that failure is logged as an
     * error and passed to `on_failure`, and everything made is shut down.
     */
    static std::unique_ptr<CZMQNotificationInterface>
    Create(ZmqBlockBytesReader read_block_bytes, const ArgsManager& args, FailureReporter on_failure = {});
    //! The same, over the process-wide options.
    static std::unique_ptr<CZMQNotificationInterface> Create(ZmqBlockBytesReader read_block_bytes);

    //! A copy of the notifier pointers in list order; safe from any thread.
    std::list<const CZMQAbstractNotifier*> ListActiveNotifiers() const;

protected:
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork,
                         bool fInitialDownload) override;
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& pblock,
                        const CBlockIndex* pindexConnected) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& pblock,
                           const CBlockIndex* pindexDisconnected) override;

private:
    CZMQNotificationInterface() = default;

    bool Initialize(const FailureReporter& on_failure);
    void Shutdown();

    /** Runs `step` on every notifier in order; a notifier whose step fails is
     *  shut down, dropped (logged once as a warning) and never used again. */
    template<typename Step> void NotifyAllDroppingFailed(const Step& step);

    void* pcontext{nullptr};
    //! Guards the list itself: it is copied on RPC threads while the
    //! delivering thread may drop a notifier. The notifiers' sends run
    //! outside it, as only the delivering thread uses them.
    mutable Mutex m_notifiers_mutex;
    std::list<std::unique_ptr<CZMQAbstractNotifier>> m_notifiers;
    //! Dropped notifiers, already shut down: kept until the interface goes
    //! so that a pointer copied by ListActiveNotifiers never dangles.
    std::list<std::unique_ptr<CZMQAbstractNotifier>> m_dropped;
};

extern std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

#endif // ZARNOCK_ZMQ_ZMQNOTIFICATIONINTERFACE_H
