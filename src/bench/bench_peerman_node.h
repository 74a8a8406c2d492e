// A whole node for the peer manager benchmarks: a regtest chainstate over a
// fresh directory, a mempool, and the peer manager behind a running
// connection manager on an ephemeral loopback port, with the framing and
// socket helpers of the benchmarks' peers.
#ifndef ZARNOCK_BENCH_BENCH_PEERMAN_NODE_H
#define ZARNOCK_BENCH_BENCH_PEERMAN_NODE_H

#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <common/pow/pow.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/mempool_options.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/connect.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <node/net/transport.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace bench_peerman {

/** What a chainstate has beyond a bare one: the daemon's receiver of
 *  validation events, its mempool, a coins cache that holds a busy
 *  network's recent outputs, and script-check workers. */
struct ChainExtras
{
    ValidationSignals* signals{nullptr};
    CTxMemPool* mempool{nullptr};
    size_t coins_cache_bytes{1 << 20};
    //! Of each of the script-execution and signature caches.
    size_t validation_cache_bytes{1 << 20};
    int script_check_workers{0};
};

/** A loaded chainstate (genesis as tip) over a fresh directory. */
struct Chain
{
    /** `tip_age_limit`: how old the tip may be for the chain to count as
     *  synchronised. */
    explicit Chain(const std::filesystem::path& datadir, std::chrono::seconds tip_age_limit = std::chrono::hours{24},
                   const ChainExtras& extras = {})
        : validation_cache{extras.validation_cache_bytes, extras.validation_cache_bytes}, dir{datadir},
          blockman{interrupt, BenchBlockManagerOptions(*params, dir, notifications)},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = 0,
                                              .tip_age_limit = tip_age_limit,
                                              .script_check_workers = extras.script_check_workers,
                                              .datadir = dir,
                                              .signals = extras.signals}}
    {
        const auto [status, message]{node::LoadChainstate(
            chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = extras.coins_cache_bytes},
            node::ChainstateLoadOptions{.mempool = extras.mempool})};
        if (status != node::ChainstateLoadStatus::OK) throw std::runtime_error("chainstate");
        if (!chainman.ActivateEveryChainstate()) throw std::runtime_error("activation");
    }
    int BestHeaderHeight()
    {
        MainLock lock{cs_main};
        return chainman.m_best_header ? chainman.m_best_header->nHeight : -1;
    }

    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache;
    std::filesystem::path dir;
    node::BlockManager blockman;
    ChainstateManager chainman;
    int TipHeight()
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{chainman.ActiveTip()};
        return tip ? tip->nHeight : -1;
    }
};

/** Blocks 1 to `blocks` on the regtest genesis block, each made by `make`
 *  from the tip, its height and the blocks made so far, and mined once
 *  through validation in a scratch directory, so every block is known to be
 *  valid. */
using BlockMaker = std::function<std::shared_ptr<CBlock>(
    const CBlockIndex& tip, int height, const Consensus::Params& consensus,
    const std::vector<std::shared_ptr<const CBlock>>& made)>;
inline std::vector<std::shared_ptr<const CBlock>> MineChain(const std::string& dir_prefix, int blocks,
                                                            const BlockMaker& make)
{
    const auto dir{FreshBenchDir(dir_prefix)};
    std::vector<std::shared_ptr<const CBlock>> out;
    {
        Chain chain{dir};
        const Consensus::Params& consensus{chain.params->GetConsensus()};
        for (int height = 1; height <= blocks; ++height) {
            auto block{make(*chain.chainman.ActiveTip(), height, consensus, out)};
            if (!chain.chainman.ProcessNewBlock(block, true, true, nullptr) || chain.TipHeight() != height) {
                throw std::runtime_error("mining");
            }
            out.push_back(std::move(block));
        }
    }
    std::filesystem::remove_all(dir);
    return out;
}

inline CService Loopback(uint16_t port) { return CService{in_addr{htonl(INADDR_LOOPBACK)}, port}; }

/** A loopback port that was free a moment ago, for a node program to bind. */
inline uint16_t FreeLoopbackPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    const bool ok{fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0};
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(addr.sin_port);
}

inline std::vector<uint8_t> Frame(const std::string& type, std::vector<unsigned char> payload)
{
    V1Transport transport{-1};
    CSerializedNetMsg msg;
    msg.msg_type = type;
    msg.payload = std::move(payload);
    transport.TakeMessageToSend(msg);
    std::vector<uint8_t> out;
    while (true) {
        const SendableBytes peek{transport.PeekBytesToSend(false)};
        if (peek.bytes.empty()) break;
        out.insert(out.end(), peek.bytes.begin(), peek.bytes.end());
        transport.MarkBytesSent(peek.bytes.size());
    }
    return out;
}

inline void WriteAll(const Sock& sock, std::span<const uint8_t> data)
{
    while (!data.empty()) {
        const ssize_t n{sock.Send(data.data(), data.size(), 0)};
        if (n > 0) {
            data = data.subspan(static_cast<size_t>(n));
        } else {
            sock.WaitOne(std::chrono::milliseconds{50}, Sock::EV_SEND);
        }
    }
}

/** Reads and drops what the node sends, until `done` holds (30 s at most). */
inline bool DrainUntil(const Sock& sock, const std::function<bool()>& done)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    std::array<uint8_t, 65536> buf;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sock::Event ready{0};
        if (sock.WaitOne(std::chrono::milliseconds{1}, Sock::EV_RECV, &ready) && (ready & Sock::EV_RECV)) {
            sock.Recv(buf.data(), buf.size(), 0);
        }
    }
    return true;
}

/** `relay`: whether the node may announce its transactions to the peer. */
inline std::vector<unsigned char> VersionPayload(bool relay = true)
{
    std::vector<unsigned char> out;
    ByteVectorWriter w{out, 0};
    const std::array<uint8_t, 16> zero_addr{};
    const std::array<uint8_t, 2> zero_port{};
    const uint64_t services{NODE_NETWORK | NODE_WITNESS};
    w << int32_t{PROTOCOL_VERSION} << services << GetTimeSeconds() << uint64_t{0} << zero_addr << zero_port
      << uint64_t{0} << zero_addr << zero_port << uint64_t{0x5eed} << std::string{"/bench:1.0/"} << int32_t{0}
      << uint8_t{relay};
    return out;
}

/** A whole node: chainstate, mempool, managers, and the peer manager behind
 *  a running connection manager on an ephemeral loopback port. */
class BenchNode
{
public:
    /** Everything but the network threads: see Start(). `tip_age_limit`:
     *  how old the tip may be for the chain to count as synchronised. With
     *  `as_daemon`, wired as the daemon wires it: validation events
     *  delivered on a scheduler thread to the peer manager, the mempool
     *  attached to the chainstate, a 256 MiB coins cache, 16 MiB
     *  script-execution and signature caches and three script-check
     *  workers. */
    explicit BenchNode(std::chrono::seconds tip_age_limit = std::chrono::hours{24}, bool as_daemon = false)
        : m_dir{FreshBenchDir("zarnock_peerman_bench_")}
    {
        // The selected parameters are global and read by the network
        // threads of every live node: a second node keeps them.
        if (s_live_nodes++ == 0) SelectChainParams(ChainType::Regtest);
        if (GetSigningContext() == nullptr) StartSigningContext();
        g_proxy_interrupt.clear();
        if (!gArgs.LookupOptionFlags("-datadir")) {
            gArgs.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir));
        gArgs.ResetDataDirCache();
        std::filesystem::create_directories(gArgs.GetNetworkDataDir());
        ChainExtras extras;
        kernel::MemPoolOptions pool_options;
        if (as_daemon) {
            signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
            m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceLoop(); }};
            pool_options.signals = signals.get();
        }
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(pool_options, error);
        if (as_daemon) {
            extras = ChainExtras{.signals = signals.get(), .mempool = m_pool.get(), .coins_cache_bytes = 256 << 20,
                                 .validation_cache_bytes = 16 << 20, .script_check_workers = 3};
        }
        chain = std::make_unique<Chain>(m_dir / "chain", tip_age_limit, extras);
        connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroup, GetChainParams(), true,
                                             std::make_shared<CThreadInterrupt>());
        peerman = PeerManager::make(*connman, m_addrman, nullptr, chain->chainman, *m_pool, m_warnings, {});
        if (signals) signals->RegisterValidationInterface(peerman.get());
    }

    /** Listens on an ephemeral loopback port and connects to each of
     *  `connect_targets` ("host:port"). */
    void Start(const std::vector<std::string>& connect_targets = {})
    {
        CConnman::Options options;
        options.message_processor = peerman.get();
        options.send_buffer_limit = 1000 * 1000;
        options.receive_flood_bytes = 64 * 1000 * 1000;
        options.use_address_manager = false;
        options.local_services = static_cast<NodeServices>(NODE_NETWORK | NODE_WITNESS);
        options.binds = {Loopback(0)};
        // Every inbound slot may relay transactions: the benchmarks' peers
        // all ask for relay, and more of them than the default share.
        options.inbound_relay_percent = 100;
        options.connect_targets = connect_targets;
        if (!connman->Start(m_scheduler, options)) throw std::runtime_error("start");
        port = GetBindAddress(*connman->ListenSockets()[0].sock).PortNumber();
    }

    /** Hands `blocks` (a chain on the genesis block) to validation. */
    void Load(const std::vector<std::shared_ptr<const CBlock>>& blocks)
    {
        for (const auto& block : blocks) {
            if (!chain->chainman.ProcessNewBlock(block, true, true, nullptr))
                throw std::runtime_error("block");
        }
        if (chain->TipHeight() != static_cast<int>(blocks.size())) throw std::runtime_error("chain");
    }
    ~BenchNode()
    {
        connman->Interrupt();
        connman->JoinThreads();
        connman->StopNodes();
        if (signals) {
            signals->RemoveValidationInterface(peerman.get());
            m_scheduler.stop();
        }
        peerman.reset();
        connman.reset();
        chain.reset();
        m_pool.reset();
        signals.reset();
        std::filesystem::remove_all(m_dir);
        gArgs.ResetDataDirCache();
        --s_live_nodes;
    }

    /** Connections whose handshake is complete. */
    size_t HandshakenCount()
    {
        size_t count{0};
        connman->ForEachNode([&](CNode* node) { count += node->m_handshake_done ? 1 : 0; });
        return count;
    }

    /** One more inbound peer that completed the handshake; `relay`: whether
     *  it asked for transaction announcements. */
    std::unique_ptr<Sock> HandshakenPeer(bool relay = true)
    {
        g_proxy_interrupt.clear();
        const size_t before{HandshakenCount()};
        auto sock{ConnectDirectly(Loopback(port), true)};
        if (!sock) throw std::runtime_error("connect");
        WriteAll(*sock, Frame("version", VersionPayload(relay)));
        WriteAll(*sock, Frame("verack", {}));
        if (!DrainUntil(*sock, [&] { return HandshakenCount() > before; })) throw std::runtime_error("handshake");
        return sock;
    }

    CTxMemPool& Mempool() { return *m_pool; }

    //! Set only for a node wired as the daemon.
    std::unique_ptr<ValidationSignals> signals;
    std::unique_ptr<Chain> chain;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    uint16_t port{0};

private:
    static inline int s_live_nodes{0};
    std::filesystem::path m_dir;
    NetGroupManager m_netgroup{{}, {}};
    AddrMan m_addrman{m_netgroup, true, 0};
    CScheduler m_scheduler;
    node::Warnings m_warnings;
    std::unique_ptr<CTxMemPool> m_pool;
};

} // namespace bench_peerman

#endif // ZARNOCK_BENCH_BENCH_PEERMAN_NODE_H
