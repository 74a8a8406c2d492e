// What the ZeroMQ tests share: a real SUB socket that reads whole multipart
// messages, and a way to know that its subscription reached the publisher
// without losing or sleeping: a probe notifier on the same socket publishes
// until the subscriber sees a probe; the subscriber skips probes after.
#ifndef ZARNOCK_TEST_ZMQ_ZMQ_TEST_UTIL_H
#define ZARNOCK_TEST_ZMQ_ZMQ_TEST_UTIL_H

#include <consensus/arith/uint256.h>
#include <zmq/zmqpublishnotifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>
#include <zmq.h>

namespace zmqtest {

inline constexpr const char* PROBE_TOPIC{"probe"};

//! A hash's bytes in the order of its display text.
inline std::string Reversed(const uint256& hash)
{
    std::string bytes(reinterpret_cast<const char*>(hash.begin()), hash.size());
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

//! One received message: its frames as byte strings.
struct Message
{
    std::vector<std::string> frames;

    std::string Topic() const { return frames.at(0); }
    const std::string& Body() const { return frames.at(1); }
    uint32_t Counter() const
    {
        const std::string& c{frames.at(2)};
        uint32_t value{0};
        for (size_t i{0}; i < 4; ++i)
            value |= uint32_t{static_cast<uint8_t>(c.at(i))} << (8 * i);
        return value;
    }
};

class Subscriber
{
public:
    explicit Subscriber(const std::string& address)
    {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_SUB);
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, "", 0), 0);
        const int timeout_ms{100};
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms)), 0);
        const int ipv6{1};
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_IPV6, &ipv6, sizeof(ipv6)), 0);
        EXPECT_EQ(zmq_connect(m_socket, address.c_str()), 0) << zmq_strerror(errno);
    }
    ~Subscriber()
    {
        const int linger{0};
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    //! The next whole message, probes included; nothing within one timeout.
    std::optional<Message> ReceiveAny()
    {
        Message message;
        for (;;) {
            zmq_msg_t part;
            zmq_msg_init(&part);
            if (zmq_msg_recv(&part, m_socket, 0) < 0) {
                zmq_msg_close(&part);
                // Only the first frame may time out: the rest of a
                // multipart message arrives with it.
                EXPECT_TRUE(message.frames.empty());
                return std::nullopt;
            }
            message.frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            const bool more{zmq_msg_more(&part) != 0};
            zmq_msg_close(&part);
            if (!more) return message;
        }
    }

    //! The next message that is no probe, waiting up to `wait`.
    std::optional<Message> Receive(std::chrono::milliseconds wait = std::chrono::seconds{10})
    {
        const auto deadline{std::chrono::steady_clock::now() + wait};
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<Message> message{ReceiveAny()};
            if (message && message->Topic() != PROBE_TOPIC) return message;
        }
        return std::nullopt;
    }

    /** Publishes probes through `probe` (which shares the socket under test)
     *  until one arrives: from then on nothing published is lost to a
     *  subscription still on its way. */
    void SyncWith(CZMQAbstractPublishNotifier& probe)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{20}};
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(probe.SendTopicMessage(PROBE_TOPIC, "", 0));
            std::optional<Message> message{ReceiveAny()};
            if (message && message->Topic() == PROBE_TOPIC) return;
        }
        FAIL() << "the subscription never reached the publisher";
    }

private:
    void* m_context{nullptr};
    void* m_socket{nullptr};
};

//! A fresh ipc endpoint under the temporary directory, unique in the run;
//! its socket file is removed with the object.
class IpcEndpoint
{
public:
    IpcEndpoint()
    {
        static int count{0};
        m_path = (std::filesystem::temp_directory_path() /
                  ("zarnock-zmq-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count)))
                     .string();
    }
    ~IpcEndpoint() { std::filesystem::remove(m_path); }
    IpcEndpoint(const IpcEndpoint&) = delete;
    IpcEndpoint& operator=(const IpcEndpoint&) = delete;

    std::string Address() const { return "ipc://" + m_path; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

/** A loopback TCP port held by a PUB socket of its own context for as long
 *  as the object lives: an address that no notifier can bind. */
class TakenTcpEndpoint
{
public:
    TakenTcpEndpoint()
    {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_PUB);
        EXPECT_EQ(zmq_bind(m_socket, "tcp://127.0.0.1:*"), 0);
        char endpoint[256];
        size_t size{sizeof(endpoint)};
        EXPECT_EQ(zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, endpoint, &size), 0);
        m_endpoint = endpoint;
    }
    ~TakenTcpEndpoint()
    {
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }
    TakenTcpEndpoint(const TakenTcpEndpoint&) = delete;
    TakenTcpEndpoint& operator=(const TakenTcpEndpoint&) = delete;
    const std::string& Endpoint() const { return m_endpoint; }

private:
    void* m_context{nullptr};
    void* m_socket{nullptr};
    std::string m_endpoint;
};

} // namespace zmqtest

#endif // ZARNOCK_TEST_ZMQ_ZMQ_TEST_UTIL_H
