/*
 * Two handler classes tie a registration to an object's lifetime: the constructor registers, and
 * disconnect() undoes it, either on an explicit call or from the destructor. For chain events, a
 * proxy held by shared pointer sits between the validation signals and the listener, so a signal
 * runs through the proxy's override into the matching notification. For RPC, a private copy of the
 * command goes into the global table, and calls to it pass through Forward to the original
 * command's handler. The two factory functions at the end return these objects as plain
 * interfaces::Handler pointers.
 */
#include <node/init/chain_impl_handlers.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/interfaces/block_info.h>
#include <node/kernel/signals.h>
#include <node/rpc/server.h>
#include <util/json/univalue.h>

#include <utility>

namespace node {
namespace {

/** Turns validation events into the chain interface's notifications; the
 *  sequence numbers and the fork point are dropped. */
class NotificationsProxy final : public CValidationInterface
{
public:
    explicit NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {}
    virtual ~NotificationsProxy() = default;

    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override
    {
        m_notifications->updatedBlockTip();
    }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        m_notifications->blockConnected(role, BlockInfoFromIndex(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(BlockInfoFromIndex(index, block.get()));
    }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
};

// Holds the signals by reference, so they must outlive this handler: the destructor still
// unregisters through them.
class NotificationsHandlerImpl final : public interfaces::Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals,
                             std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.AddSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { disconnect(); }

    void disconnect() override
    {
        // An empty proxy means already disconnected, so the destructor after an explicit
        // disconnect() does nothing.
        if (!m_proxy) return;
        m_signals.RemoveSharedValidationInterface(m_proxy);
        // Drops only this handler's share, and must follow the removal, which needs the pointer to
        // name the proxy.
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

class RpcHandlerImpl final : public interfaces::Handler
{
public:
    // The command is copied for its name and other fields, while the pointer keeps the original,
    // whose handler does the work.
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        // Replaces the handler in the copy only. The lambda captures this, so the object must stay
        // at its address while registered.
        m_command.handler = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            return Forward(request, result, last_handler);
        };
        // The table is given the address of the member, and disconnect() passes the same address
        // to take out this entry and no other of that name.
        g_rpc_table.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { disconnect(); }

    void disconnect() final
    {
        if (!m_wrapped_command) return;
        // Null marks the disconnected state: a repeated disconnect() returns early and Forward
        // answers false.
        m_wrapped_command = nullptr;
        g_rpc_table.removeCommand(m_command.name, &m_command);
    }

private:
    bool Forward(const JSONRPCRequest& request, UniValue& result, bool last_handler) const
    {
        if (!m_wrapped_command) return false;
        try {
            return m_wrapped_command->handler(request, result, last_handler);
        } catch (const UniValue& error) {
            // A wallet that is not the one the request names lets the next
            // handler of the same name try.
            if (!last_handler) {
                // An error that is not an object yields null here, fails the number test below and
                // is rethrown.
                const UniValue& code{error.is_object() ? error["code"] : g_null_univalue};
                // With two handlers under one name, a wallet-not-found error from the first
                // returns false, while the same error from the last one reaches the caller.
                if (code.is_number() && code.read_double() == static_cast<double>(RPC_WALLET_NOT_FOUND))
                    return false;
            }
            throw;
        }
    }

    CRPCCommand m_command;
    const CRPCCommand* m_wrapped_command;
};

} // namespace

std::unique_ptr<interfaces::Handler>
MakeNotificationsHandler(ValidationSignals& signals,
                         std::shared_ptr<interfaces::Chain::Notifications> notifications)
{
    return std::make_unique<NotificationsHandlerImpl>(signals, std::move(notifications));
}

std::unique_ptr<interfaces::Handler> MakeRpcHandler(const CRPCCommand& command)
{
    return std::make_unique<RpcHandlerImpl>(command);
}

} // namespace node
