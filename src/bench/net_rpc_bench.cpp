// The network commands beside what they wrap, each run through its table
// entry as a request would be: getrawaddrman over filled address tables
// against ListEntries of both tables; listbanned of 10,000 bans against
// CopyBanMap; setban (a ban and its lifting) with 10,000 bans stored against
// the ban manager banning and lifting the same subnet, which writes the same
// file twice; getpeerinfo over 125 loopback peers of a running node against
// CollectNodeStats plus GetPeerStats of the same peers. (getconnectioncount
// and getnetworkinfo over 16 keep-alive connections sit beside uptime in the
// RPC server's benchmarks.)
#include <bench/bench_dir.h>
#include <bench/bench_peerman_node.h>
#include <bench/bench_rpc.h>
#include <common/chainparams/selection.h>
#include <common/net/subnet.h>
#include <common/rpc/request.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/warnings.h>
#include <node/mempool/mempool_options.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/rpc/server.h>
#include <util/names/chaintype.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int BANS{10000};

in_addr Ipv4(uint32_t v)
{
    in_addr ip{};
    ip.s_addr = htonl(v);
    return ip;
}

/** Runs one command through its table entry, as the dispatcher does. */
UniValue CallCommand(node::NodeContext& node, const std::string& method, UniValue params)
{
    JSONRPCRequest request;
    request.method_name = method;
    request.params = std::move(params);
    request.context = &node;
    UniValue result;
    const CRPCCommand& command{*g_rpc_table.Commands().at(method).front()};
    if (!command.handler(request, result, true)) throw std::runtime_error{"command declined"};
    return result;
}

/** A node context holding an address manager, a connection manager that is
 *  never started, and a ban manager on a scratch file. */
class NetCommandsNode
{
public:
    NetCommandsNode()
    {
        SelectChainParams(ChainType::Regtest);
        m_dir = UniqueBenchDir("zarnock_net_rpc_bench_");
        std::filesystem::create_directories(m_dir);
        node.netgroupman =
            std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, 0);
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, GetChainParams(),
                                                  true, std::make_shared<CThreadInterrupt>());
        node.banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 86400);
        StartBenchRpc();
    }
    ~NetCommandsNode()
    {
        // The connection manager refers to the address manager and both to
        // the groups, which the context would destroy first.
        node.banman.reset();
        node.connman.reset();
        node.addrman.reset();
        node.netgroupman.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    UniValue Call(const std::string& method, UniValue params)
    {
        return CallCommand(node, method, std::move(params));
    }

    void FillAddresses()
    {
        // Many sources over many groups spread the entries across the
        // buckets of both tables.
        for (uint32_t i = 0; i < (1u << 17); ++i) {
            const CService service{Ipv4(0x0B000000u + i * 2654435761u % 0x70000000u),
                                   static_cast<uint16_t>(8000 + i % 1000)};
            const CAddress address{service, NODE_NETWORK, NodeSeconds{std::chrono::seconds{1700000000}}};
            node.addrman->Add({address}, CNetAddr{Ipv4(0x50000000u + (i % 16384) * 4096u)});
            if (i % 4 == 0) node.addrman->Good(address);
        }
    }

    /** Stores 10,000 bans in the ban file at once and loads them into a
     *  fresh ban manager (banning one by one rewrites the file each time). */
    void FillBans()
    {
        banmap_t bans;
        const int64_t now{GetTimeSeconds()};
        for (int i = 0; i < BANS; ++i) {
            bans[CSubNet{CNetAddr{Ipv4(0x0A000000u + static_cast<uint32_t>(i) * 256u)}, 24}] =
                BanEntry{now, now + 86400};
        }
        node.banman.reset();
        if (!CBanDB{m_dir / "banlist"}.Write(bans)) throw std::runtime_error{"cannot write the ban file"};
        node.banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 86400);
    }

    node::NodeContext node;

private:
    std::filesystem::path m_dir;
};

UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::JARR};
    for (const UniValue& v : values)
        params.append(v);
    return params;
}

void NetRpcGetRawAddrman(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillAddresses();
    size_t slots{0};
    for (auto _ : state) {
        const UniValue result{net.Call("getrawaddrman", UniValue{UniValue::JARR})};
        slots = result["new"].size() + result["tried"].size();
        benchmark::DoNotOptimize(slots);
    }
    state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(NetRpcGetRawAddrman)->Unit(benchmark::kMillisecond);

void NetRpcListEntriesAnchor(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillAddresses();
    size_t slots{0};
    for (auto _ : state) {
        slots = net.node.addrman->ListEntries(false).size() + net.node.addrman->ListEntries(true).size();
        benchmark::DoNotOptimize(slots);
    }
    state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(NetRpcListEntriesAnchor)->Unit(benchmark::kMillisecond);

void NetRpcListBanned(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillBans();
    for (auto _ : state)
        benchmark::DoNotOptimize(net.Call("listbanned", UniValue{UniValue::JARR}).size());
}
BENCHMARK(NetRpcListBanned)->Unit(benchmark::kMillisecond);

void NetRpcCopyBanMapAnchor(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillBans();
    for (auto _ : state) {
        banmap_t bans;
        net.node.banman->CopyBanMap(bans);
        benchmark::DoNotOptimize(bans.size());
    }
}
BENCHMARK(NetRpcCopyBanMapAnchor)->Unit(benchmark::kMillisecond);

void NetRpcSetBan(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillBans();
    for (auto _ : state) {
        net.Call("setban", Params({"11.0.0.0/24", "add"}));
        net.Call("setban", Params({"11.0.0.0/24", "remove"}));
    }
}
BENCHMARK(NetRpcSetBan)->Unit(benchmark::kMillisecond);

void NetRpcBanManagerWriteAnchor(benchmark::State& state)
{
    NetCommandsNode net;
    net.FillBans();
    const CSubNet subnet{CNetAddr{Ipv4(0x0B000000u)}, 24};
    for (auto _ : state) {
        net.node.banman->BanSubnet(subnet);
        net.node.banman->LiftBan(subnet);
    }
}
BENCHMARK(NetRpcBanManagerWriteAnchor)->Unit(benchmark::kMillisecond);

/** A running node with `peers` inbound loopback peers that completed their
 *  handshake. The commands see its connection and peer managers through a
 *  node context that borrows them for its lifetime; the mempool, groups
 *  and warnings they read besides are the context's own, empty ones. */
class PeersNode
{
public:
    explicit PeersNode(int peers)
    {
        m_node.Start();
        for (int i = 0; i < peers; ++i)
            m_peers.push_back(m_node.HandshakenPeer());
        StartBenchRpc();
        context.connman = std::move(m_node.connman);
        context.peerman = std::move(m_node.peerman);
        context.netgroupman =
            std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        context.warnings = std::make_unique<node::Warnings>();
    }
    ~PeersNode()
    {
        m_node.connman = std::move(context.connman);
        m_node.peerman = std::move(context.peerman);
    }

    node::NodeContext context;

private:
    bench_peerman::BenchNode m_node;
    std::vector<std::unique_ptr<Sock>> m_peers;
};

constexpr int MANY_PEERS{125};

void NetRpcGetPeerInfo125(benchmark::State& state)
{
    PeersNode net{MANY_PEERS};
    size_t peers{0};
    for (auto _ : state) {
        peers = CallCommand(net.context, "getpeerinfo", UniValue{UniValue::JARR}).size();
        benchmark::DoNotOptimize(peers);
    }
    if (peers != MANY_PEERS) state.SkipWithError("a peer went missing");
}
BENCHMARK(NetRpcGetPeerInfo125)->Unit(benchmark::kMicrosecond);

void NetRpcPeerStatsAnchor125(benchmark::State& state)
{
    PeersNode net{MANY_PEERS};
    size_t peers{0};
    for (auto _ : state) {
        std::vector<PeerStats> records;
        net.context.connman->CollectNodeStats(records);
        peers = 0;
        for (const PeerStats& stats : records) {
            PeerProcessingStats processing;
            peers += net.context.peerman->GetPeerStats(stats.id, processing) ? 1 : 0;
        }
        benchmark::DoNotOptimize(peers);
    }
    if (peers != MANY_PEERS) state.SkipWithError("a peer went missing");
}
BENCHMARK(NetRpcPeerStatsAnchor125)->Unit(benchmark::kMicrosecond);

} // namespace
