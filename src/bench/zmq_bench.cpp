// One "rawtx" publication of a 250-byte transaction through the notifier
// (serialization, three frames, counter) against its anchor: a bare
// zmq_msg_send of the same three frames, prepared once, on the same socket.
// Argument 1: a subscriber thread in the same context drains the socket over
// inproc (a faster sender loses more messages at the mark, which costs it
// less); argument 0: no subscriber, so the publisher drops every message and
// only the work of making it counts.
//
// The delivery of one connected block of 2,000 transactions on the
// scheduler thread: the validation signals' BlockConnected and
// UpdatedBlockTip, then a wait for the queue, with all five notifiers on one
// loopback TCP address read by a subscriber, against the same signals with
// no listener. Its goal is set against ConnectBlockColdSigCache (a block of
// 2,000 spends connected): delivery at most a quarter of that.

#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <node/init/daemon_options.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/signals.h>
#include <util/threads/scheduler.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

namespace {

//! Gives the benchmark the socket the notifier made.
class BenchRawTxNotifier : public CZMQPublishRawTransactionNotifier
{
public:
    void* Socket() const { return psocket; }
};

CTransaction MakeTransaction(size_t size, uint32_t n = 0)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid{}, n, CScript(std::vector<unsigned char>(107, 0x42)), 0xffffffff);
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

/** A loopback TCP port that was free a moment ago. */
int FreeLoopbackPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    const bool ok{fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0};
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error{"no free port"};
    return ntohs(addr.sin_port);
}

/** A subscriber thread in a context of its own that reads every message on
 *  `address` until destroyed. */
class DrainingSubscriber
{
public:
    explicit DrainingSubscriber(const std::string& address)
    {
        zmq_setsockopt(m_sub, ZMQ_SUBSCRIBE, "", 0);
        const int timeout{50};
        zmq_setsockopt(m_sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        zmq_connect(m_sub, address.c_str());
        m_reader = std::thread{[this] {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            while (!m_stop.load()) {
                if (zmq_msg_recv(&msg, m_sub, 0) >= 0) m_received.fetch_add(1, std::memory_order_relaxed);
            }
            zmq_msg_close(&msg);
        }};
    }
    ~DrainingSubscriber()
    {
        m_stop = true;
        m_reader.join();
        zmq_close(m_sub);
        zmq_ctx_term(m_context);
    }
    size_t Received() const { return m_received.load(); }

private:
    void* m_context{zmq_ctx_new()};
    void* m_sub{zmq_socket(m_context, ZMQ_SUB)};
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_received{0};
};

/** A block of 2,000 distinct transactions of about 250 bytes on a parent
 *  entry, with the validation signals on a scheduler thread as the node runs
 *  them. */
class BlockDelivery
{
public:
    static constexpr uint32_t TRANSACTIONS{2000};

    BlockDelivery()
    {
        auto block{std::make_shared<CBlock>()};
        for (uint32_t i = 0; i < TRANSACTIONS; ++i)
            block->vtx.push_back(std::make_shared<const CTransaction>(MakeTransaction(250, i)));
        block->nTime = 1700000000;
        m_block = block;
        m_parent_hash = uint256{1};
        m_parent.phashBlock = &m_parent_hash;
        m_parent.nHeight = 100;
        m_index = std::make_unique<CBlockIndex>(*m_block);
        m_hash = m_block->GetHash();
        m_index->phashBlock = &m_hash;
        m_index->pprev = &m_parent;
        m_index->nHeight = 101;
        DataStream bytes;
        bytes << TX_FORM_WITNESS(*m_block);
        m_block_bytes.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                             reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceLoop(); }};
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
    }
    ~BlockDelivery()
    {
        if (m_interface) m_signals->RemoveValidationInterface(m_interface.get());
        m_signals->SyncWithValidationInterfaceQueue();
        m_interface.reset();
        m_subscriber.reset();
        m_scheduler.stop();
        m_signals.reset();
    }

    /** All five notifiers on one loopback address, and its subscriber. */
    void Notify()
    {
        const std::string address{"tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort())};
        ArgsManager args;
        RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
        for (const char* option : {"-zmqpubhashblock", "-zmqpubhashtx", "-zmqpubrawblock", "-zmqpubrawtx",
                                   "-zmqpubsequence"}) {
            args.ForceSetOption(option, address);
        }
        // The node reads the block file; the bytes here were read once.
        m_interface = CZMQNotificationInterface::Create(
            [this](std::vector<std::byte>& out, const CBlockIndex&) {
                out = m_block_bytes;
                return true;
            },
            args);
        if (!m_interface) throw std::runtime_error{"notifiers"};
        m_signals->RegisterValidationInterface(m_interface.get());
        m_subscriber = std::make_unique<DrainingSubscriber>(address);
        // Past the subscription's hand-shake, so that messages are sent.
        while (m_subscriber->Received() == 0) {
            Deliver();
        }
    }

    void Deliver()
    {
        m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, m_index.get());
        m_signals->UpdatedBlockTip(m_index.get(), &m_parent, /*initial_download=*/false);
        m_signals->SyncWithValidationInterfaceQueue();
    }

private:
    std::shared_ptr<const CBlock> m_block;
    std::vector<std::byte> m_block_bytes;
    uint256 m_parent_hash;
    uint256 m_hash;
    CBlockIndex m_parent;
    std::unique_ptr<CBlockIndex> m_index;
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    std::unique_ptr<CZMQNotificationInterface> m_interface;
    std::unique_ptr<DrainingSubscriber> m_subscriber;
};

void ZmqBlockDelivery_FiveNotifiers(benchmark::State& state)
{
    BlockDelivery delivery;
    delivery.Notify();
    for (auto _ : state)
        delivery.Deliver();
}
BENCHMARK(ZmqBlockDelivery_FiveNotifiers)->Unit(benchmark::kMillisecond)->UseRealTime();

void ZmqBlockDelivery_NoNotifier(benchmark::State& state)
{
    BlockDelivery delivery;
    for (auto _ : state)
        delivery.Deliver();
}
BENCHMARK(ZmqBlockDelivery_NoNotifier)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
