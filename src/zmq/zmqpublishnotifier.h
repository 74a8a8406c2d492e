// The publish notifiers: each sends its topic's messages on a ZeroMQ PUB
// socket, shared by every notifier configured with the same address. Every
// message has three frames: the topic, the body and the notifier's own
// 4-byte little-endian message counter, which subscribers use to notice
// lost messages.
#ifndef ZARNOCK_ZMQ_ZMQPUBLISHNOTIFIER_H
#define ZARNOCK_ZMQ_ZMQPUBLISHNOTIFIER_H

#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CBlockIndex;
class CTransaction;
class uint256;

/** Fills the vector with the block of the index entry exactly as stored in
 *  the block files; false when it cannot be read. */
using ZmqBlockBytesReader = std::function<bool(std::vector<std::byte>&, const CBlockIndex&)>;

class CZMQAbstractPublishNotifier;

/** Every initialised, not yet shut down publish notifier under the address
 *  of its socket; the entries of one address share that socket. Touched
 *  only by Initialize and Shutdown, which the notification interface never
 *  runs on two threads at once. */
extern std::multimap<std::string, CZMQAbstractPublishNotifier*> g_publishers_by_address;

/** Sends the frames as one multipart message; 0 when all went out, -1
 *  otherwise (frames already sent are not taken back). */
int SendMultipart(void* sock, std::initializer_list<std::span<const std::byte>> frames);

/** Whether `address` is a "tcp://" endpoint whose host is a numeric IPv6
 *  address (with or without square brackets); no name is looked up. */
bool IsIPv6TcpEndpoint(const std::string& address);

class CZMQAbstractPublishNotifier : public CZMQAbstractNotifier
{
public:
    bool Initialize(void* pcontext) override;
    void Shutdown() override;

    /** Sends topic, body and counter; the counter advances only when the
     *  whole message went out. Needs a socket (assertion "psocket"). */
    bool SendTopicMessage(const char* command, const void* data, size_t size);

private:
    //! Keeps the reason of a failed Initialize for the operator's error line.
    bool FailInitialize(const std::string& what);

    uint32_t m_sequence{0};
};

class CZMQPublishHashBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlock(const CBlockIndex* pindex) override;
};

class CZMQPublishHashTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;
};

class CZMQPublishRawBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    explicit CZMQPublishRawBlockNotifier(ZmqBlockBytesReader read_block_bytes)
        : m_read_block_bytes{std::move(read_block_bytes)}
    {}
    bool NotifyBlock(const CBlockIndex* pindex) override;

private:
    const ZmqBlockBytesReader m_read_block_bytes;
};

class CZMQPublishRawTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;

private:
    //! Reused for every transaction: only the delivering thread publishes,
    //! and a busy mempool would otherwise allocate for each one.
    std::vector<unsigned char> m_buffer;
};

class CZMQPublishSequenceNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlockConnect(const CBlockIndex* pindex) override;
    bool NotifyBlockDisconnect(const CBlockIndex* pindex) override;
    bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence) override;
    bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence) override;
};

/** The "sequence" body: the hash in display order, the label and, for 'A'
 *  and 'R', the mempool sequence; sent through SendTopicMessage. */
bool SendSequenceEvent(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                       std::optional<uint64_t> mempool_sequence = std::nullopt);

#endif // ZARNOCK_ZMQ_ZMQPUBLISHNOTIFIER_H
