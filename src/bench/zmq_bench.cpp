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
//
// Latency from a transaction submission's return to the subscriber's
// receipt of its "rawtx" over loopback TCP, against a bare PUB to SUB message
// of the same size; p50 and p99 in microseconds. The submission is a
// sendrawtransaction call, which replies after the validation queue has
// delivered the transaction's events.

#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_mining_node.h>
#include <bench/bench_peerman_node.h>
#include <bench/bench_rpc_call.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/init/daemon_options.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_options.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/p2p/peerman.h>
#include <node/rpc/mempool_commands.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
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

/** A subscriber thread that reads every message on `address` until
 *  destroyed, in `context` (inproc needs the publisher's) or, when null, in
 *  a context of its own. */
class DrainingSubscriber
{
public:
    DrainingSubscriber(void* context, const std::string& address)
        : m_own_context{context ? nullptr : zmq_ctx_new()}, m_sub{zmq_socket(
                                                                context ? context : m_own_context, ZMQ_SUB)}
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
        if (m_own_context) zmq_ctx_term(m_own_context);
    }
    size_t Received() const { return m_received.load(); }

private:
    void* m_own_context;
    void* m_sub;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_received{0};
};

/** A context with the notifier bound on inproc and, when asked, a thread
 *  that reads every message from it. */
class Publication
{
public:
    explicit Publication(bool with_subscriber)
    {
        m_notifier.SetType("pubrawtx");
        m_notifier.SetAddress("inproc://zmq-bench");
        m_notifier.Initialize(m_context);
        if (with_subscriber)
            m_subscriber = std::make_unique<DrainingSubscriber>(m_context, "inproc://zmq-bench");
    }
    ~Publication()
    {
        m_subscriber.reset();
        m_notifier.Shutdown();
        zmq_ctx_term(m_context);
    }
    BenchRawTxNotifier& Notifier() { return m_notifier; }

private:
    void* m_context{zmq_ctx_new()};
    BenchRawTxNotifier m_notifier;
    std::unique_ptr<DrainingSubscriber> m_subscriber;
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
        const std::string address{"tcp://127.0.0.1:" + std::to_string(bench_peerman::FreeLoopbackPort())};
        ArgsManager args;
        RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
        for (const char* option :
             {"-zmqpubhashblock", "-zmqpubhashtx", "-zmqpubrawblock", "-zmqpubrawtx", "-zmqpubsequence"}) {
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
        m_subscriber = std::make_unique<DrainingSubscriber>(nullptr, address);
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

/** The output script of the latency spends: a witness program's shape, so
 *  that the transactions reach the smallest size the mempool takes. */
CScript SpendOutputScript() { return CScript{} << OP_0 << std::vector<unsigned char>(32, 0x51); }

/** A regtest node context as the node runs it for a submission: chainstate,
 *  mempool (standardness off, so the coinbases' OP_1 outputs are spent with
 *  an empty scriptSig), validation signals on a scheduler thread, a peer
 *  manager over a connection manager that is never started; with `spendable`
 *  mature coinbases. */
class SubmissionNode
{
public:
    explicit SubmissionNode(int spendable) : m_dir{UniqueBenchDir("zarnock_zmq_bench_")}
    {
        SelectChainParams(ChainType::Regtest);
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_kernel_notifications));
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceLoop(); }};
        context.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{
                .check_block_index = 0, .datadir = m_dir, .signals = context.validation_signals.get()});
        kernel::MemPoolOptions mempool_options;
        mempool_options.standard_only = false;
        mempool_options.signals = context.validation_signals.get();
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(mempool_options, error);
        LoadGenesisChainstate(context, 64 << 20);
        context.warnings = std::make_unique<node::Warnings>();
        context.netgroupman =
            std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        context.addrman = std::make_unique<AddrMan>(*context.netgroupman, /*deterministic=*/true, 0);
        context.connman =
            std::make_unique<CConnman>(1, 2, *context.addrman, *context.netgroupman, GetChainParams(), true,
                                       std::make_shared<CThreadInterrupt>());
        context.peerman = PeerManager::make(*context.connman, *context.addrman, nullptr, *context.chainman,
                                            *context.mempool, *context.warnings, {});
        // A coinbase matures after 100 more blocks; each pays one coin, below
        // every height's subsidy.
        for (int height = 1; height <= spendable + 100; ++height) {
            const CBlockIndex* tip{[&] {
                MainLock lock{cs_main};
                return context.chainman->ActiveTip();
            }()};
            auto block{SolvedBlockOn(*tip, CoinbaseAt(height, COIN), context.chainman->GetConsensus())};
            if (!context.chainman->ProcessNewBlock(block, true, true, nullptr))
                throw std::runtime_error("block");
            if (height <= spendable) m_coinbases.push_back(block->vtx[0]);
        }
        context.validation_signals->SyncWithValidationInterfaceQueue();
    }
    ~SubmissionNode()
    {
        context.validation_signals->SyncWithValidationInterfaceQueue();
        context.peerman.reset();
        context.connman.reset();
        context.addrman.reset();
        TearDownBenchNode(context, m_blockman, m_dir);
        m_scheduler.stop();
        context.validation_signals.reset();
    }

    /** A spend of the next mature coinbase. */
    CTransactionRef NextSpend()
    {
        const CTransactionRef& coinbase{m_coinbases.at(m_next++)};
        CMutableTransaction tx;
        tx.vin.emplace_back(coinbase->GetHash(), 0);
        tx.vout.emplace_back(coinbase->vout[0].nValue - 10000, SpendOutputScript());
        return MakeTransactionRef(std::move(tx));
    }

    node::NodeContext context;

private:
    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_kernel_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
    CScheduler m_scheduler;
    std::vector<CTransactionRef> m_coinbases;
    size_t m_next{0};
};

/** A SUB socket of its own context on `address`, for "rawtx" only. */
class RawTxSubscriber
{
public:
    explicit RawTxSubscriber(const std::string& address)
    {
        zmq_setsockopt(m_sub, ZMQ_SUBSCRIBE, "rawtx", 5);
        const int timeout{5000};
        zmq_setsockopt(m_sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        zmq_connect(m_sub, address.c_str());
    }
    ~RawTxSubscriber()
    {
        zmq_close(m_sub);
        zmq_ctx_term(m_context);
    }
    /** Reads one whole message (every frame); false on a time-out. */
    bool ReceiveOne()
    {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        bool ok{true};
        do {
            if (zmq_msg_recv(&msg, m_sub, 0) < 0) {
                ok = false;
                break;
            }
        } while (zmq_msg_more(&msg));
        zmq_msg_close(&msg);
        return ok;
    }
    /** Waits until a probe sent by `send` arrives: the subscription took. */
    template<typename Send> void SyncWith(const Send& send)
    {
        const int short_wait{20};
        zmq_setsockopt(m_sub, ZMQ_RCVTIMEO, &short_wait, sizeof(short_wait));
        do {
            send();
        } while (!ReceiveOne());
        // Probes still on their way would be taken for measured messages.
        while (ReceiveOne()) {
        }
        const int timeout{5000};
        zmq_setsockopt(m_sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    }

private:
    void* m_context{zmq_ctx_new()};
    void* m_sub{zmq_socket(m_context, ZMQ_SUB)};
};

using Micros = std::chrono::duration<double, std::micro>;

void ReportPercentiles(benchmark::State& state, std::vector<double>& latencies)
{
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

constexpr int LATENCY_SAMPLES{400};

void ZmqRawTxLatency_Submission(benchmark::State& state)
{
    SubmissionNode node{LATENCY_SAMPLES};
    const std::string address{"tcp://127.0.0.1:" + std::to_string(bench_peerman::FreeLoopbackPort())};
    ArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    args.ForceSetOption("-zmqpubrawtx", address);
    auto interface {
        CZMQNotificationInterface::Create([](std::vector<std::byte>&, const CBlockIndex&) { return false; },
                                          args)
    };
    if (!interface) throw std::runtime_error{"notifier"};
    node.context.validation_signals->RegisterValidationInterface(interface.get());
    std::vector<double> latencies;
    {
        RawTxSubscriber subscriber{address};
        auto submit{[&] {
            UniValue params{UniValue::JARR};
            params.append(TransactionToHex(*node.NextSpend()));
            CallBenchRPC(&sendrawtransaction, std::move(params), node.context);
        }};
        subscriber.SyncWith(submit);
        for (auto _ : state) {
            submit();
            const auto replied{std::chrono::steady_clock::now()};
            if (!subscriber.ReceiveOne()) {
                state.SkipWithError("no rawtx message");
                break;
            }
            latencies.push_back(Micros{std::chrono::steady_clock::now() - replied}.count());
        }
    }
    node.context.validation_signals->SyncWithValidationInterfaceQueue();
    node.context.validation_signals->RemoveValidationInterface(interface.get());
    interface.reset();
    ReportPercentiles(state, latencies);
}
BENCHMARK(ZmqRawTxLatency_Submission)
    ->Iterations(LATENCY_SAMPLES - 100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void ZmqRawTxLatency_BarePubSub(benchmark::State& state)
{
    // The same three frames as the submission's "rawtx": topic, the
    // spend's bytes, the counter.
    CMutableTransaction spend;
    spend.vin.emplace_back(Txid{}, 0);
    spend.vout.emplace_back(COIN - 10000, SpendOutputScript());
    DataStream body;
    body << TX_FORM_WITNESS(CTransaction{spend});
    const std::string address{"tcp://127.0.0.1:" + std::to_string(bench_peerman::FreeLoopbackPort())};
    void* context{zmq_ctx_new()};
    void* pub{zmq_socket(context, ZMQ_PUB)};
    zmq_bind(pub, address.c_str());
    auto send{[pub](const void* data, size_t size, int flags) {
        zmq_msg_t msg;
        zmq_msg_init_size(&msg, size);
        std::memcpy(zmq_msg_data(&msg), data, size);
        zmq_msg_send(&msg, pub, flags);
        zmq_msg_close(&msg);
    }};
    const std::array<unsigned char, 4> counter{0, 0, 0, 0};
    auto publish{[&] {
        send("rawtx", 5, ZMQ_SNDMORE);
        send(body.data(), body.size(), ZMQ_SNDMORE);
        send(counter.data(), counter.size(), 0);
    }};
    std::vector<double> latencies;
    {
        RawTxSubscriber subscriber{address};
        subscriber.SyncWith(publish);
        for (auto _ : state) {
            const auto sent{std::chrono::steady_clock::now()};
            publish();
            if (!subscriber.ReceiveOne()) {
                state.SkipWithError("no message");
                break;
            }
            latencies.push_back(Micros{std::chrono::steady_clock::now() - sent}.count());
        }
    }
    zmq_close(pub);
    zmq_ctx_term(context);
    ReportPercentiles(state, latencies);
}
BENCHMARK(ZmqRawTxLatency_BarePubSub)
    ->Iterations(LATENCY_SAMPLES - 100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
