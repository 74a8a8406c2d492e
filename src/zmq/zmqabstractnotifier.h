// A publisher of one kind of validation event (its type) on one ZeroMQ
// socket bound to one address. The notification interface makes one per
// configured pair of type and address, initialises it with its ZeroMQ
// context, hands it every event and shuts it down; a notify operation that
// returns false has the interface drop the notifier.
#ifndef ZARNOCK_ZMQ_ZMQABSTRACTNOTIFIER_H
#define ZARNOCK_ZMQ_ZMQABSTRACTNOTIFIER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CBlockIndex;
class CTransaction;
class CZMQAbstractNotifier;

using CZMQNotifierFactory = std::function<std::unique_ptr<CZMQAbstractNotifier>()>;

class CZMQAbstractNotifier
{
public:
    static constexpr int DEFAULT_NOTIFIER_HWM{1000};

    CZMQAbstractNotifier() = default;
    CZMQAbstractNotifier(const CZMQAbstractNotifier&) = delete;
    CZMQAbstractNotifier& operator=(const CZMQAbstractNotifier&) = delete;
    //! A notifier is shut down before it goes (assertion "!psocket").
    virtual ~CZMQAbstractNotifier();

    template<typename T> static std::unique_ptr<CZMQAbstractNotifier> Create()
    {
        return std::make_unique<T>();
    }

    const std::string& GetType() const { return m_type; }
    void SetType(const std::string& type) { m_type = type; }
    const std::string& GetAddress() const { return m_address; }
    void SetAddress(const std::string& address) { m_address = address; }
    int GetOutboundMessageHighWaterMark() const { return m_outbound_hwm; }
    //! A negative value leaves the mark as it is.
    void SetOutboundMessageHighWaterMark(int hwm)
    {
        if (hwm >= 0) m_outbound_hwm = hwm;
    }
    //! The error text of the last failed Initialize; empty otherwise.
    const std::string& GetInitError() const { return m_init_error; }

    /** Creates or shares the socket of the address in `pcontext`; false
     *  when that fails (the reason is kept for GetInitError). */
    virtual bool Initialize(void* pcontext) = 0;
    /** Releases the socket (closing it when no other notifier uses it). */
    virtual void Shutdown() = 0;

    // Each returns true when its message went out or when it has nothing to
    // publish for the event.
    virtual bool NotifyBlock(const CBlockIndex* pindex);
    virtual bool NotifyBlockConnect(const CBlockIndex* pindex);
    virtual bool NotifyBlockDisconnect(const CBlockIndex* pindex);
    virtual bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence);
    virtual bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence);
    virtual bool NotifyTransaction(const CTransaction& transaction);

protected:
    void* psocket{nullptr};
    std::string m_type;
    std::string m_address;
    int m_outbound_hwm{DEFAULT_NOTIFIER_HWM};
    std::string m_init_error;
};

#endif // ZARNOCK_ZMQ_ZMQABSTRACTNOTIFIER_H
