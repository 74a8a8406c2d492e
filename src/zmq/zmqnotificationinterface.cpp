#include <zmq/zmqnotificationinterface.h>

#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <node/kernel/removal_reason.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqutil.h>

#include <cstring>
#include <map>

#include <zmq.h>

std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

CZMQNotificationInterface::~CZMQNotificationInterface()
{
    Shutdown();
    m_notifiers.clear();
    m_dropped.clear();
}

std::list<const CZMQAbstractNotifier*> CZMQNotificationInterface::ListActiveNotifiers() const
{
    LockGuard lock{m_notifiers_mutex};
    std::list<const CZMQAbstractNotifier*> result;
    for (const auto& notifier : m_notifiers)
        result.push_back(notifier.get());
    return result;
}

std::unique_ptr<CZMQNotificationInterface>
CZMQNotificationInterface::Create(ZmqBlockBytesReader read_block_bytes)
{
    return Create(std::move(read_block_bytes), gArgs);
}

std::unique_ptr<CZMQNotificationInterface>
CZMQNotificationInterface::Create(ZmqBlockBytesReader read_block_bytes, const ArgsManager& args,
                                  FailureReporter on_failure)
{
    // Visited in ascending key order, which is the order of notification.
    std::map<std::string, CZMQNotifierFactory> factories;
    factories["pubhashblock"] = CZMQAbstractNotifier::Create<CZMQPublishHashBlockNotifier>;
    factories["pubhashtx"] = CZMQAbstractNotifier::Create<CZMQPublishHashTransactionNotifier>;
    factories["pubrawblock"] = [&read_block_bytes]() -> std::unique_ptr<CZMQAbstractNotifier> {
        return std::make_unique<CZMQPublishRawBlockNotifier>(read_block_bytes);
    };
    factories["pubrawtx"] = CZMQAbstractNotifier::Create<CZMQPublishRawTransactionNotifier>;
    factories["pubsequence"] = CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>;

    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    for (const auto& [type, factory] : factories) {
        const std::string arg{"-zmq" + type};
        for (std::string address : args.GetStringOptionList(arg)) {
            if (address.starts_with(UNIX_ADDR_PREFIX)) {
                address.replace(0, std::strlen(UNIX_ADDR_PREFIX), IPC_ADDR_PREFIX);
            }
            std::unique_ptr<CZMQAbstractNotifier> notifier{factory()};
            notifier->SetType(type);
            notifier->SetAddress(address);
            // The start-up checks refuse values outside 0..2147483647, so
            // the narrowing keeps every accepted value whole.
            notifier->SetOutboundMessageHighWaterMark(static_cast<int>(
                args.GetInt64Option(arg + "hwm", CZMQAbstractNotifier::DEFAULT_NOTIFIER_HWM)));
            notifiers.push_back(std::move(notifier));
        }
    }
    if (notifiers.empty()) return nullptr;

    std::unique_ptr<CZMQNotificationInterface> interface {
        new CZMQNotificationInterface()
    };
    interface->m_notifiers = std::move(notifiers);
    if (!interface->Initialize(on_failure)) return nullptr;
    return interface;
}

bool CZMQNotificationInterface::Initialize(const FailureReporter& on_failure)
{
    int major{0}, minor{0}, patch{0};
    zmq_version(&major, &minor, &patch);
    LogAtDebug(KzLog::ZMQ, "version %d.%d.%d\n", major, minor, patch);
    LogAtDebug(KzLog::ZMQ, "Initialize notification interface\n");
    Assert(!pcontext);

    pcontext = zmq_ctx_new();
    if (!pcontext) {
        const std::string reason{ZmqErrnoText()};
        zmqError("Unable to initialize context");
        const std::string message{"Unable to start ZMQ notifications: " + reason};
        LogAtError("%s", message);
        if (on_failure) on_failure(message);
        return false;
    }

    for (const auto& notifier : m_notifiers) {
        if (notifier->Initialize(pcontext)) {
            LogAtDebug(KzLog::ZMQ, "Notifier %s ready (address = %s)\n", notifier->GetType(),
                       notifier->GetAddress());
            continue;
        }
        LogAtDebug(KzLog::ZMQ, "Notifier %s failed (address = %s)\n", notifier->GetType(),
                   notifier->GetAddress());
        // An operator who configured notifications must learn that there
        // are none, not only with the debug category enabled.
        const std::string message{tinyformat::FormatToString(
            "Unable to start ZMQ notifications: notifier %s failed (address = %s): %s", notifier->GetType(),
            notifier->GetAddress(), notifier->GetInitError())};
        LogAtError("%s", message);
        if (on_failure) on_failure(message);
        return false;
    }
    return true;
}

void CZMQNotificationInterface::Shutdown()
{
    LogAtDebug(KzLog::ZMQ, "Shutdown notification interface\n");
    if (!pcontext) return;
    for (const auto& notifier : m_notifiers) {
        LogAtDebug(KzLog::ZMQ, "Shutdown notifier %s at %s\n", notifier->GetType(), notifier->GetAddress());
        notifier->Shutdown();
    }
    zmq_ctx_term(pcontext);
    pcontext = nullptr;
}

template<typename Step> void CZMQNotificationInterface::NotifyAllDroppingFailed(const Step& step)
{
    // Only the delivering thread changes the list, so walking it without
    // the lock is safe; the lock covers the removal against the copies.
    for (auto it{m_notifiers.begin()}; it != m_notifiers.end();) {
        CZMQAbstractNotifier* notifier{it->get()};
        if (step(notifier)) {
            ++it;
            continue;
        }
        LogAtWarning("ZMQ notifier %s at %s stopped after a failed publication and will not publish again\n",
                     notifier->GetType(), notifier->GetAddress());
        notifier->Shutdown();
        LockGuard lock{m_notifiers_mutex};
        const auto next{std::next(it)};
        m_dropped.splice(m_dropped.end(), m_notifiers, it);
        it = next;
    }
}

void CZMQNotificationInterface::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork,
                                                bool fInitialDownload)
{
    // Nothing for a tip that only went back, nor during the initial download.
    if (fInitialDownload || pindexNew == pindexFork) return;
    NotifyAllDroppingFailed(
        [pindexNew](CZMQAbstractNotifier* notifier) { return notifier->NotifyBlock(pindexNew); });
}

void CZMQNotificationInterface::TransactionAddedToMempool(const NewMempoolTransactionInfo& ptx,
                                                          uint64_t mempool_sequence)
{
    const CTransaction& tx{*ptx.m_tx};
    NotifyAllDroppingFailed([&tx, mempool_sequence](CZMQAbstractNotifier* notifier) {
        return notifier->NotifyTransaction(tx) && notifier->NotifyTransactionAcceptance(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::TransactionRemovedFromMempool(const CTransactionRef& ptx,
                                                              MemPoolRemovalReason /*reason*/,
                                                              uint64_t mempool_sequence)
{
    const CTransaction& tx{*ptx};
    NotifyAllDroppingFailed([&tx, mempool_sequence](CZMQAbstractNotifier* notifier) {
        return notifier->NotifyTransactionRemoval(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::BlockConnected(const kernel::ChainstateRole& role,
                                               const std::shared_ptr<const CBlock>& pblock,
                                               const CBlockIndex* pindexConnected)
{
    // The blocks behind a snapshot were published once already, or were
    // never the node's to publish.
    if (role.historical) return;
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx{*ptx};
        NotifyAllDroppingFailed(
            [&tx](CZMQAbstractNotifier* notifier) { return notifier->NotifyTransaction(tx); });
    }
    NotifyAllDroppingFailed([pindexConnected](CZMQAbstractNotifier* notifier) {
        return notifier->NotifyBlockConnect(pindexConnected);
    });
}

void CZMQNotificationInterface::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock,
                                                  const CBlockIndex* pindexDisconnected)
{
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx{*ptx};
        NotifyAllDroppingFailed(
            [&tx](CZMQAbstractNotifier* notifier) { return notifier->NotifyTransaction(tx); });
    }
    NotifyAllDroppingFailed([pindexDisconnected](CZMQAbstractNotifier* notifier) {
        return notifier->NotifyBlockDisconnect(pindexDisconnected);
    });
}
