// The connection manager's hot paths beside their anchors: one busy peer
// streaming 1 MiB messages with 0, 100 and 1,000 idle peers connected; one
// socket-handler pass with those idle peers; and a 32-byte PushMessage on an
// idle connection against a raw send of the same frame.
#include <bench/bench_dir.h>
#include <bench/bench_peerman_node.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <node/net/addrman.h>
#include <node/net/connect.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <node/net/transport.h>
#include <util/threads/scheduler.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_peerman::Loopback;
using bench_peerman::WriteAll;

// Runs CConnman over loopback TCP and times it beside plain socket work. BenchManager owns a
// manager with its options and event sink; BusyPeerWithIdlePeers starts its threads, writes frames
// from the timed thread and waits until CountingEvents has counted the payload. SocketHandlerPass
// and PushMessage32 never call Start: they apply the options, hand over accepted sockets and call
// the manager directly. DrainedPair gives both 32-byte send benchmarks the same kind of receiver,
// so their figures compare. Options have to be set before Start or ApplyOptions reads them.
constexpr size_t MESSAGE_BYTES{1 << 20};

/** Counts the payload bytes of every message it takes. */
class CountingEvents final : public NetEventsInterface
{
public:
    // Written by whichever thread runs ProcessMessages and polled by the benchmark thread, hence
    // atomic. It is a running total over the manager's life and is not reset between iterations.
    std::atomic<uint64_t> bytes{0};
    void InitializeNode(const CNode&, NodeServices) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServices(NodeServices) override { return true; }
    // Takes one message a call and hands back the flag paired with it; with nothing queued it
    // returns false.
    bool ProcessMessages(CNode& node, std::atomic<bool>&) override
    {
        auto next{node.TakeNextMessage()};
        if (!next) return false;
        bytes += next->first.payload_size;
        return next->second;
    }
    bool SendMessages(CNode&) override { return true; }
};

/** A connection manager in a scratch data directory, bound to an ephemeral
 *  loopback port. */
class BenchManager
{
public:
    BenchManager()
    {
        SelectChainParams(ChainType::Regtest);
        if (GetSigningContext() == nullptr) StartSigningContext();
        g_proxy_interrupt.clear();
        m_dir = UniqueBenchDir("zarnock_connman_bench_");
        std::filesystem::create_directories(m_dir);
        // gArgs is process-wide while each benchmark run builds its own manager, so the option is
        // registered only if an earlier run has not done it.
        if (!gArgs.LookupOptionFlags("-datadir")) {
            gArgs.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir));
        // Forgets a path cached under an earlier manager, whose directory its destructor has
        // removed.
        gArgs.ResetDataDirCache();
        std::filesystem::create_directories(gArgs.GetNetworkDataDir());
        connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroup, GetChainParams(), true,
                                             std::make_shared<CThreadInterrupt>());
        options.message_processor = &events;
        options.automatic_connections = 5000;
        options.send_buffer_limit = 1000 * 1000;
        // Holds about 61 of the 1 MiB payloads (64,000,000 / 1,048,576), far more than the single
        // message BusyPeerWithIdlePeers has in flight.
        options.receive_flood_bytes = 64 * 1000 * 1000;
        options.use_address_manager = false;
        options.binds = {Loopback(0)};
    }
    ~BenchManager()
    {
        connman->Interrupt();
        connman->JoinThreads();
        connman->StopNodes();
        // Members are destroyed in reverse order of declaration, so m_scheduler, m_addrman and
        // m_netgroup would go before connman. Resetting it here ends the manager while the objects
        // it was built on still exist.
        connman.reset();
        std::filesystem::remove_all(m_dir);
        gArgs.ResetDataDirCache();
    }

    void Start()
    {
        if (!connman->Start(m_scheduler, options)) throw std::runtime_error("start");
        // The bind asked for port 0, so the kernel chose the port; it can be read back only once
        // the listening socket exists. Until then `port` stays 0.
        port = GetBindAddress(*connman->ListenSockets()[0].sock).PortNumber();
    }

    CountingEvents events;
    CConnman::Options options;
    std::unique_ptr<CConnman> connman;
    uint16_t port{0};

private:
    std::filesystem::path m_dir;
    // Declared before m_addrman, whose constructor takes it.
    NetGroupManager m_netgroup{{}, {}};
    AddrMan m_addrman{m_netgroup, true, 0};
    CScheduler m_scheduler;
};

// Throws instead of returning null, so callers use the result unchecked. A connection can complete
// from the listen backlog, so returning does not mean that the other side has accepted it yet.
std::unique_ptr<Sock> Connect(uint16_t port)
{
    // A stopped manager leaves the process-wide proxy interrupt set, and
    // direct connections give up while it is.
    g_proxy_interrupt.clear();
    auto sock{ConnectDirectly(Loopback(port), true)};
    if (!sock) throw std::runtime_error("connect");
    return sock;
}

/** A framed message of `payload_bytes` filler bytes. */
std::vector<uint8_t> Frame(const std::string& type, size_t payload_bytes)
{
    return bench_peerman::Frame(type, std::vector<unsigned char>(payload_bytes, 0x5a));
}

// Polls with a sleep of 200 microseconds and gives up after 30 seconds. The condition is tested
// before the first sleep, so one that already holds costs no wait; otherwise the sleep is part of
// what a timed caller measures.
bool WaitUntil(const std::function<bool()>& cond)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

void BusyPeerWithIdlePeers(benchmark::State& state)
{
    BenchManager m;
    m.Start();
    std::vector<std::unique_ptr<Sock>> idle;
    for (int64_t i = 0; i < state.range(0); ++i)
        idle.push_back(Connect(m.port));
    auto busy{Connect(m.port)};
    // Keeps the accepting of peers out of the timing: with Arg(100) the loop starts once 101
    // inbound nodes are counted.
    if (!WaitUntil([&] { return m.connman->CountNodesByDirection(CONNECTIONS_IN) == idle.size() + 1; })) {
        state.SkipWithError("peers did not arrive");
        return;
    }
    const std::vector<uint8_t> frame{Frame("block", MESSAGE_BYTES)};
    uint64_t expected{0};
    for (auto _ : state) {
        WriteAll(*busy, frame);
        // The target is cumulative because the counter is: after the third iteration it is 3 *
        // 1,048,576 = 3,145,728 bytes. Only payload counts, not the framing around it.
        expected += MESSAGE_BYTES;
        if (!WaitUntil([&] { return m.events.bytes >= expected; })) {
            state.SkipWithError("message did not arrive");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MESSAGE_BYTES));
}
// Real time is used because the receiving work runs on the manager's threads, which the CPU time
// of the benchmark thread would leave out.
BENCHMARK(BusyPeerWithIdlePeers)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

/** One socket-handler pass, driven without the manager's threads, with a
 *  busy peer whose socket always holds unread data. */
void SocketHandlerPass(benchmark::State& state)
{
    BenchManager m;
    m.options.binds.clear();
    m.connman->ApplyOptions(m.options);
    uint16_t port{0};
    auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(sin)};
    // sin starts with port 0, so Bind takes a free port and GetSockName writes it back into sin
    // for the clients to connect to.
    if (listener->Bind(reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listener->Listen(4096) != 0 ||
        listener->GetSockName(reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        state.SkipWithError("listener");
        return;
    }
    port = ntohs(sin.sin_port);
    std::vector<std::unique_ptr<Sock>> clients;
    // Connects a client, accepts it here and gives the accepted end to the manager, which has no
    // listener of its own in this benchmark. The peer address is only a label that keeps nodes
    // distinct: the first client gets port 10001, the 1,001st 11001.
    const auto add_peer = [&] {
        clients.push_back(Connect(port));
        listener->WaitOne(std::chrono::seconds{5}, Sock::EV_RECV);
        auto accepted{listener->Accept(nullptr, nullptr)};
        if (!accepted) throw std::runtime_error("accept");
        m.connman->CreateNodeFromAcceptedSocket(std::move(accepted), NetPermissionFlags::None, Loopback(port),
                                                Loopback(static_cast<uint16_t>(10000 + clients.size())));
    };
    for (int64_t i = 0; i < state.range(0); ++i)
        add_peer();
    // The busy peer goes in last, because the draining loop below picks it as the last node of the
    // snapshot.
    add_peer();
    Sock& busy{*clients.back()};
    std::atomic<bool> stop{false};
    std::thread writer{[&] {
        const std::vector<uint8_t> frame{Frame("block", MESSAGE_BYTES)};
        while (!stop) {
            // Send may take only part of the frame, so `off` resumes where it stopped. Testing
            // `stop` here too, and waiting at most 10 ms for room, lets the thread end in the
            // middle of a frame once nobody reads any more.
            for (size_t off = 0; off < frame.size() && !stop;) {
                const ssize_t n{busy.Send(frame.data() + off, frame.size() - off, 0)};
                if (n > 0) {
                    off += static_cast<size_t>(n);
                } else {
                    busy.WaitOne(std::chrono::milliseconds{10}, Sock::EV_SEND);
                }
            }
        }
    }};
    // Let the busy socket fill before timing.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    for (auto _ : state) {
        m.connman->SocketHandlerRound();
        state.PauseTiming();
        // Messages completed by the pass are taken off outside the timing, so they do not pile up
        // on the node from one pass to the next.
        CConnman::NodeListSnapshot snapshot{*m.connman};
        while (snapshot.Nodes().back()->TakeNextMessage()) {
        }
        state.ResumeTiming();
    }
    // Has to come before the join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
}
BENCHMARK(SocketHandlerPass)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

/** A connected pair whose far end is drained by a thread. */
class DrainedPair
{
public:
    DrainedPair()
    {
        auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(sin)};
        listener->Bind(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listener->Listen(4);
        listener->GetSockName(reinterpret_cast<sockaddr*>(&sin), &len);
        m_far = Connect(ntohs(sin.sin_port));
        listener->WaitOne(std::chrono::seconds{5}, Sock::EV_RECV);
        near = listener->Accept(nullptr, nullptr);
        if (!near) throw std::runtime_error("accept");
        // Started last, when m_far is set and nothing after it can throw: unwinding with a
        // joinable std::thread would terminate the process.
        m_drain = std::thread{[this] {
            std::vector<uint8_t> buf(1 << 16);
            while (!m_stop) {
                if (m_far->Recv(buf.data(), buf.size(), 0) <= 0)
                    m_far->WaitOne(std::chrono::milliseconds{10}, Sock::EV_RECV);
            }
        }};
    }
    ~DrainedPair()
    {
        // The join happens in the destructor's body, before m_far is destroyed, as the thread
        // reads from it. The 10 ms wait bounds how long an idle thread takes to notice the flag.
        m_stop = true;
        m_drain.join();
    }
    // The sending end. PushMessage32 moves it into the manager and leaves this null; RawSend32
    // sends on it directly.
    std::unique_ptr<Sock> near;

private:
    std::unique_ptr<Sock> m_far;
    std::atomic<bool> m_stop{false};
    std::thread m_drain;
};

void PushMessage32(benchmark::State& state)
{
    BenchManager m;
    m.connman->ApplyOptions(m.options);
    DrainedPair pair;
    m.connman->CreateNodeFromAcceptedSocket(std::move(pair.near), NetPermissionFlags::None, Loopback(1),
                                            Loopback(2));
    CConnman::NodeListSnapshot snapshot{*m.connman};
    CNode* node{snapshot.Nodes().at(0)};
    for (auto _ : state) {
        // Built anew in each iteration because PushMessage is given it by move; its construction
        // is therefore part of the measured time.
        CSerializedNetMsg msg;
        msg.msg_type = "ping";
        msg.payload.assign(32, 0x11);
        m.connman->PushMessage(node, std::move(msg));
        // When the socket was full the message waits in the queue; finish
        // it here as the raw anchor finishes its frame.
        while (true) {
            std::lock_guard lock{node->m_send_queue_mutex};
            // Both places are checked: the queue can be empty while the transport still holds the
            // unsent rest of a frame. The lock covers the check and the send, and is released
            // after each turn.
            if (node->m_send_queue.empty() && node->m_transport_impl->PeekBytesToSend(false).bytes.empty())
                break;
            m.connman->SocketSendData(*node);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(PushMessage32);

// The frame is built once outside the loop, so an iteration pays for the send alone. A send that
// takes nothing is retried at once, without waiting for the socket.
void RawSend32(benchmark::State& state)
{
    DrainedPair pair;
    const std::vector<uint8_t> frame{Frame("ping", 32)};
    for (auto _ : state) {
        for (size_t off = 0; off < frame.size();) {
            const ssize_t n{pair.near->Send(frame.data() + off, frame.size() - off, 0)};
            if (n > 0) off += static_cast<size_t>(n);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(RawSend32);

} // namespace
