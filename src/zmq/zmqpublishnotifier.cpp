#include <zmq/zmqpublishnotifier.h>

#include <common/net/lookup.h>
#include <common/net/netaddress.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <zmq/zmqutil.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <zmq.h>

std::multimap<std::string, CZMQAbstractPublishNotifier*> g_publishers_by_address;

namespace {

constexpr const char* MSG_HASHBLOCK{"hashblock"};
constexpr const char* MSG_HASHTX{"hashtx"};
constexpr const char* MSG_RAWBLOCK{"rawblock"};
constexpr const char* MSG_RAWTX{"rawtx"};
constexpr const char* MSG_SEQUENCE{"sequence"};

//! A hash in the order of its display text: its bytes reversed.
std::array<uint8_t, 32> DisplayOrder(const uint256& hash)
{
    std::array<uint8_t, 32> reversed;
    std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
    return reversed;
}

bool SetIntOption(void* socket, int option, int value)
{
    return zmq_setsockopt(socket, option, &value, sizeof(value)) == 0;
}

} // namespace

int SendMultipart(void* sock, std::initializer_list<std::span<const std::byte>> frames)
{
    size_t left{frames.size()};
    for (const std::span<const std::byte> frame : frames) {
        --left;
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, frame.size()) != 0) {
            zmqError("Unable to initialize ZMQ msg");
            return -1;
        }
        if (!frame.empty()) std::memcpy(zmq_msg_data(&msg), frame.data(), frame.size());
        if (zmq_msg_send(&msg, sock, left > 0 ? ZMQ_SNDMORE : 0) == -1) {
            zmqError("Unable to send ZMQ msg");
            zmq_msg_close(&msg);
            return -1;
        }
        zmq_msg_close(&msg);
    }
    return 0;
}

bool IsIPv6TcpEndpoint(const std::string& address)
{
    static constexpr std::string_view TCP_PREFIX{"tcp://"};
    const size_t tcp{address.rfind(TCP_PREFIX)};
    const size_t colon{address.rfind(':')};
    if (tcp != 0 || colon == std::string::npos) return false;
    // The last colon may be the one of "tcp://" itself: the host is then
    // everything after the prefix.
    const size_t host_end{colon < TCP_PREFIX.size() ? address.size() : colon};
    const std::string host{address.substr(TCP_PREFIX.size(), host_end - TCP_PREFIX.size())};
    const std::optional<CNetAddr> resolved{ResolveHostAddress(host, /*allow_lookup=*/false)};
    return resolved && resolved->IsIPv6();
}

bool CZMQAbstractPublishNotifier::FailInitialize(const std::string& what)
{
    m_init_error = what + ": " + ZmqErrnoText();
    zmqError(what);
    return false;
}

bool CZMQAbstractPublishNotifier::Initialize(void* pcontext)
{
    Assert(!psocket);
    m_init_error.clear();

    const auto shared{g_publishers_by_address.find(m_address)};
    if (shared != g_publishers_by_address.end()) {
        // The socket keeps the options of the notifier that made it.
        LogAtDebug(KzLog::ZMQ, "Reusing socket for address %s\n", m_address);
        LogAtDebug(KzLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type, m_address,
                   m_outbound_hwm);
        psocket = shared->second->psocket;
        g_publishers_by_address.emplace(m_address, this);
        return true;
    }

    void* socket{zmq_socket(pcontext, ZMQ_PUB)};
    if (!socket) return FailInitialize("Failed to create socket");

    LogAtDebug(KzLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type, m_address,
               m_outbound_hwm);
    const char* failure{nullptr};
    if (!SetIntOption(socket, ZMQ_SNDHWM, m_outbound_hwm)) {
        failure = "Failed to set outbound message high water mark";
    } else if (!SetIntOption(socket, ZMQ_TCP_KEEPALIVE, 1)) {
        failure = "Failed to set SO_KEEPALIVE";
    } else if (!SetIntOption(socket, ZMQ_IPV6, IsIPv6TcpEndpoint(m_address) ? 1 : 0)) {
        failure = "Failed to set ZMQ_IPV6";
    } else if (zmq_bind(socket, m_address.c_str()) != 0) {
        failure = "Failed to bind address";
    }
    if (failure) {
        FailInitialize(failure);
        zmq_close(socket);
        return false;
    }
    psocket = socket;
    g_publishers_by_address.emplace(m_address, this);
    return true;
}

void CZMQAbstractPublishNotifier::Shutdown()
{
    if (!psocket) return;
    const auto [first, last]{g_publishers_by_address.equal_range(m_address)};
    const auto users{std::distance(first, last)};
    for (auto it{first}; it != last; ++it) {
        if (it->second == this) {
            g_publishers_by_address.erase(it);
            break;
        }
    }
    if (users == 1) {
        LogAtDebug(KzLog::ZMQ, "Close socket at address %s\n", m_address);
        SetIntOption(psocket, ZMQ_LINGER, 0);
        zmq_close(psocket);
    }
    psocket = nullptr;
}

bool CZMQAbstractPublishNotifier::SendTopicMessage(const char* command, const void* data, size_t size)
{
    Assert(psocket);
    std::array<std::byte, 4> counter;
    for (size_t i{0}; i < counter.size(); ++i)
        counter[i] = std::byte(m_sequence >> (8 * i));
    const int rc{SendMultipart(psocket, {std::as_bytes(std::span{command, std::strlen(command)}),
                                         std::span{static_cast<const std::byte*>(data), size}, counter})};
    if (rc == -1) return false;
    ++m_sequence;
    return true;
}

bool CZMQPublishHashBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    const uint256& hash{pindex->GetBlockHash()};
    LogAtDebug(KzLog::ZMQ, "Publish hashblock %s to %s\n", hash.HexText(), m_address);
    const auto body{DisplayOrder(hash)};
    return SendTopicMessage(MSG_HASHBLOCK, body.data(), body.size());
}

bool CZMQPublishHashTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogAtDebug(KzLog::ZMQ, "Publish hashtx %s to %s\n", hash.HexText(), m_address);
    const auto body{DisplayOrder(hash)};
    return SendTopicMessage(MSG_HASHTX, body.data(), body.size());
}

bool CZMQPublishRawBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    LogAtDebug(KzLog::ZMQ, "Publish rawblock %s to %s\n", pindex->GetBlockHash().HexText(), m_address);
    std::vector<std::byte> block;
    if (!m_read_block_bytes(block, *pindex)) {
        zmqError("Can't read block from disk");
        return false;
    }
    return SendTopicMessage(MSG_RAWBLOCK, block.data(), block.size());
}

bool CZMQPublishRawTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    LogAtDebug(KzLog::ZMQ, "Publish rawtx %s to %s\n", transaction.GetHash().HexText(), m_address);
    m_buffer.clear();
    ByteVectorWriter{m_buffer, 0} << TX_FORM_WITNESS(transaction);
    return SendTopicMessage(MSG_RAWTX, m_buffer.data(), m_buffer.size());
}

bool SendSequenceEvent(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                       std::optional<uint64_t> mempool_sequence)
{
    std::array<uint8_t, 32 + 1 + 8> body;
    std::reverse_copy(hash.begin(), hash.end(), body.begin());
    body[32] = static_cast<uint8_t>(label);
    size_t size{33};
    if (mempool_sequence) {
        for (size_t i{0}; i < 8; ++i)
            body[33 + i] = static_cast<uint8_t>(*mempool_sequence >> (8 * i));
        size = body.size();
    }
    return notifier.SendTopicMessage(MSG_SEQUENCE, body.data(), size);
}

bool CZMQPublishSequenceNotifier::NotifyBlockConnect(const CBlockIndex* pindex)
{
    const uint256& hash{pindex->GetBlockHash()};
    LogAtDebug(KzLog::ZMQ, "Publish sequence block connect %s to %s\n", hash.HexText(), m_address);
    return SendSequenceEvent(*this, hash, 'C');
}

bool CZMQPublishSequenceNotifier::NotifyBlockDisconnect(const CBlockIndex* pindex)
{
    const uint256& hash{pindex->GetBlockHash()};
    LogAtDebug(KzLog::ZMQ, "Publish sequence block disconnect %s to %s\n", hash.HexText(), m_address);
    return SendSequenceEvent(*this, hash, 'D');
}

bool CZMQPublishSequenceNotifier::NotifyTransactionAcceptance(const CTransaction& transaction,
                                                              uint64_t mempool_sequence)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogAtDebug(KzLog::ZMQ, "Publish hashtx mempool acceptance %s to %s\n", hash.HexText(), m_address);
    return SendSequenceEvent(*this, hash, 'A', mempool_sequence);
}

bool CZMQPublishSequenceNotifier::NotifyTransactionRemoval(const CTransaction& transaction,
                                                           uint64_t mempool_sequence)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogAtDebug(KzLog::ZMQ, "Publish hashtx mempool removal %s to %s\n", hash.HexText(), m_address);
    return SendSequenceEvent(*this, hash, 'R', mempool_sequence);
}
