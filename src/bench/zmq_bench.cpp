// One "rawtx" publication of a 250-byte transaction through the notifier
// (serialization, three frames, counter) against its anchor: a bare
// zmq_msg_send of the same three frames, prepared once, on the same socket.
// Argument 1: a subscriber thread in the same context drains the socket over
// inproc (a faster sender loses more messages at the mark, which costs it
// less); argument 0: no subscriber, so the publisher drops every message and
// only the work of making it counts.

#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <zmq/zmqpublishnotifier.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

namespace {

//! Gives the benchmark the socket the notifier made.
class BenchRawTxNotifier : public CZMQPublishRawTransactionNotifier
{
public:
    void* Socket() const { return psocket; }
};

CTransaction MakeTransaction(size_t size)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid{}, 0, CScript(std::vector<unsigned char>(107, 0x42)), 0xffffffff);
    tx.vout.emplace_back(5000, CScript(std::vector<unsigned char>(25, 0x76)));
    tx.vout.emplace_back(7000, CScript(std::vector<unsigned char>(25, 0xa9)));
    DataStream s;
    s << TX_FORM_WITNESS(tx);
    // Grow the input script to the wanted size (one byte of script, one
    // byte of length while it stays under 253).
    tx.vin[0].scriptSig = CScript(std::vector<unsigned char>(107 + (size - s.size()), 0x42));
    return CTransaction{tx};
}

/** A context with the notifier bound on inproc and a thread that reads every
 *  message from it until told to stop. */
class Publication
{
public:
    explicit Publication(bool with_subscriber)
    {
        m_notifier.SetType("pubrawtx");
        m_notifier.SetAddress("inproc://zmq-bench");
        m_notifier.Initialize(m_context);
        if (!with_subscriber) return;
        m_sub = zmq_socket(m_context, ZMQ_SUB);
        zmq_setsockopt(m_sub, ZMQ_SUBSCRIBE, "", 0);
        const int timeout{50};
        zmq_setsockopt(m_sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        zmq_connect(m_sub, "inproc://zmq-bench");
        m_reader = std::thread{[this] {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            while (!m_stop.load()) {
                if (zmq_msg_recv(&msg, m_sub, 0) >= 0) m_received.fetch_add(1, std::memory_order_relaxed);
            }
            zmq_msg_close(&msg);
        }};
    }
    ~Publication()
    {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_sub) zmq_close(m_sub);
        m_notifier.Shutdown();
        zmq_ctx_term(m_context);
    }
    BenchRawTxNotifier& Notifier() { return m_notifier; }

private:
    void* m_context{zmq_ctx_new()};
    BenchRawTxNotifier m_notifier;
    void* m_sub{nullptr};
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_received{0};
};

void ZmqRawTx_Notifier(benchmark::State& state)
{
    const CTransaction tx{MakeTransaction(250)};
    Publication publication{state.range(0) != 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(publication.Notifier().NotifyTransaction(tx));
    }
}
BENCHMARK(ZmqRawTx_Notifier)->Arg(0)->Arg(1);

void ZmqRawTx_BareMsgSend(benchmark::State& state)
{
    const CTransaction tx{MakeTransaction(250)};
    DataStream body;
    body << TX_FORM_WITNESS(tx);
    const std::string topic{"rawtx"};
    const std::array<unsigned char, 4> counter{0, 0, 0, 0};
    Publication publication{state.range(0) != 0};
    void* socket{publication.Notifier().Socket()};
    auto send{[socket](const void* data, size_t size, int flags) {
        zmq_msg_t msg;
        zmq_msg_init_size(&msg, size);
        std::memcpy(zmq_msg_data(&msg), data, size);
        const int rc{zmq_msg_send(&msg, socket, flags)};
        zmq_msg_close(&msg);
        return rc;
    }};
    for (auto _ : state) {
        send(topic.data(), topic.size(), ZMQ_SNDMORE);
        send(body.data(), body.size(), ZMQ_SNDMORE);
        benchmark::DoNotOptimize(send(counter.data(), counter.size(), 0));
    }
}
BENCHMARK(ZmqRawTx_BareMsgSend)->Arg(0)->Arg(1);

//! The part of the notifier's work that the anchor leaves out: writing the
//! transaction's bytes.
void ZmqRawTx_SerializeOnly(benchmark::State& state)
{
    const CTransaction tx{MakeTransaction(250)};
    std::vector<unsigned char> buffer;
    for (auto _ : state) {
        buffer.clear();
        ByteVectorWriter{buffer, 0} << TX_FORM_WITNESS(tx);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(ZmqRawTx_SerializeOnly);

} // namespace
