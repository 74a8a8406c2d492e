// REST endpoints over loopback keep-alive connections to the node's HTTP
// server, each beside its anchor, over a regtest node holding a block of
// about 1 MB and more than 2,000 blocks:
// - /rest/block/<hash>.bin against ReadRawBlock with the bytes sent over a
//   loopback socket, and against getblock <hash> 0 over JSON-RPC;
// - /rest/block/<hash>.json against getblock <hash> 2 over JSON-RPC, and
//   against getblock <hash> 3, whose JSON is the endpoint's;
// - /rest/headers/<hash>.bin?count=2000 against the chain walk and the
//   2,000 header serialisations in process;
// - /rest/getutxos of 15 outpoints against 15 gettxout calls over JSON-RPC.
#include <bench/bench_http.h>
#include <bench/bench_rpc_node.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstddef>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

//! Blocks mined after the large one, so that 2,000 headers follow the
//! genesis block on the active chain.
constexpr int EXTRA_BLOCKS{1900};
constexpr uint32_t HEADERS{2000};
constexpr size_t OUTPOINTS{15};

/** The node: the RPC benchmark node with a block of about 1 MB (3,000
 *  padded spends) and EXTRA_BLOCKS empty blocks above it. */
struct RestNode
{
    RestNode()
    {
        const auto fanouts{node.MineFanout(0)};
        node.SpendFanout(fanouts);
        big = node.MineDirect(/*use_mempool=*/true);
        for (int i = 0; i < EXTRA_BLOCKS; ++i)
            node.MineDirect();
        for (size_t i = 1; i <= OUTPOINTS; ++i)
            outpoints.emplace_back(big->vtx.at(i)->GetHash(), 0);
        MainLock lock{cs_main};
        genesis = node.context.chainman->GetCurrentChainstate().m_chain[0]->GetBlockHash();
        if (node.context.chainman->GetCurrentChainstate().m_chain.Height() < static_cast<int>(HEADERS)) {
            throw std::runtime_error("chain too short");
        }
    }

    bench_rpc::RpcBenchNode node;
    std::shared_ptr<const CBlock> big;
    uint256 genesis;
    std::vector<COutPoint> outpoints;
};

RestNode& Node()
{
    static RestNode node;
    return node;
}

using bench_http::Server;

/** Runs `request` on one keep-alive connection per iteration; counts
 *  requests and body bytes. */
void Exchanges(benchmark::State& state, const std::string& request)
{
    RestNode& node{Node()};
    const Server server{node.node.context};
    bench_http::Connection connection{server.Port()};
    size_t bytes{0};
    for (auto _ : state)
        bytes += connection.Exchange(request);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

std::string BlockHash() { return Node().big->GetHash().HexText(); }

void RestBlockBin(benchmark::State& state)
{
    Exchanges(state, bench_http::GetRequest("/rest/block/" + BlockHash() + ".bin"));
}

void RpcGetBlockRaw(benchmark::State& state)
{
    Exchanges(state,
              bench_http::PostRequest("/", bench_http::RpcBody("getblock", "[\"" + BlockHash() + "\",0]")));
}

void RestBlockJson(benchmark::State& state)
{
    Exchanges(state, bench_http::GetRequest("/rest/block/" + BlockHash() + ".json"));
}

void RpcGetBlockVerbose(benchmark::State& state)
{
    Exchanges(state,
              bench_http::PostRequest("/", bench_http::RpcBody("getblock", "[\"" + BlockHash() + "\",2]")));
}

//! The same JSON as the endpoint's: each transaction with the outputs it
//! spends.
void RpcGetBlockPrevouts(benchmark::State& state)
{
    Exchanges(state,
              bench_http::PostRequest("/", bench_http::RpcBody("getblock", "[\"" + BlockHash() + "\",3]")));
}

/** Answers each request on one accepted loopback connection with the
 *  stored bytes of one block, read by ReadRawBlock, in a minimal reply
 *  the benchmark client reads as it reads the server's. */
class RawBlockServer
{
public:
    explicit RawBlockServer(const node::BlockManager& blockman, FlatFilePos pos)
        : m_listener{socket(AF_INET, SOCK_STREAM, 0)}
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(sin)};
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
            listen(m_listener, 1) != 0) {
            throw std::runtime_error("cannot listen");
        }
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread{[this, &blockman, pos] { Serve(blockman, pos); }};
    }
    ~RawBlockServer()
    {
        m_thread.join();
        close(m_listener);
    }
    RawBlockServer(const RawBlockServer&) = delete;
    RawBlockServer& operator=(const RawBlockServer&) = delete;
    uint16_t Port() const { return m_port; }

private:
    int m_listener;
    uint16_t m_port{0};
    std::thread m_thread;

    void Serve(const node::BlockManager& blockman, FlatFilePos pos)
    {
        const int fd{accept(m_listener, nullptr, nullptr)};
        if (fd < 0) return;
        std::string pending;
        std::vector<char> chunk(4096);
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t got{recv(fd, chunk.data(), chunk.size(), 0)};
                if (got <= 0) {
                    close(fd);
                    return;
                }
                pending.append(chunk.data(), static_cast<size_t>(got));
            }
            pending.erase(0, end + 4);
            const auto bytes{blockman.ReadRawBlock(pos)};
            if (!bytes) break;
            const std::string head{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes->size()) +
                                   "\r\n\r\n"};
            if (!SendAll(fd, head.data(), head.size()) || !SendAll(fd, bytes->data(), bytes->size())) break;
        }
        close(fd);
    }

    static bool SendAll(int fd, const void* data, size_t size)
    {
        const char* at{static_cast<const char*>(data)};
        while (size > 0) {
            const ssize_t sent{send(fd, at, size, MSG_NOSIGNAL)};
            if (sent <= 0) return false;
            at += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
};

void RawBlockLoopback(benchmark::State& state)
{
    RestNode& node{Node()};
    FlatFilePos pos;
    {
        MainLock lock{cs_main};
        const CBlockIndex* entry{
            node.node.context.chainman->m_blockman.LookupBlockIndex(node.big->GetHash())};
        pos = FlatFilePos{entry->nFile, entry->nDataPos};
    }
    const RawBlockServer server{node.node.context.chainman->m_blockman, pos};
    size_t bytes{0};
    {
        bench_http::Connection connection{server.Port()};
        const std::string request{bench_http::GetRequest("/")};
        for (auto _ : state)
            bytes += connection.Exchange(request);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void RestHeaders2000(benchmark::State& state)
{
    Exchanges(state, bench_http::GetRequest("/rest/headers/" + Node().genesis.HexText() + ".bin?count=2000"));
}

//! The work the endpoint cannot avoid: the walk along the active chain
//! under the main lock and the headers' serialisation, without HTTP.
void HeadersInProcess(benchmark::State& state)
{
    RestNode& node{Node()};
    ChainstateManager& chainman{*node.node.context.chainman};
    size_t bytes{0};
    for (auto _ : state) {
        std::vector<const CBlockIndex*> entries;
        {
            MainLock lock{cs_main};
            const CChain& chain{chainman.GetCurrentChainstate().m_chain};
            for (const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(node.genesis)};
                 entry != nullptr && chain.Contains(entry) && entries.size() < HEADERS;
                 entry = chain[entry->nHeight + 1]) {
                entries.push_back(entry);
            }
        }
        DataStream stream;
        for (const CBlockIndex* entry : entries)
            stream << entry->ToBlockHeader();
        bytes += stream.size();
        benchmark::DoNotOptimize(stream);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void RestGetUtxos15(benchmark::State& state)
{
    std::string path{"/rest/getutxos/checkmempool"};
    for (const COutPoint& outpoint : Node().outpoints)
        path += "/" + outpoint.hash.HexText() + "-" + std::to_string(outpoint.n);
    Exchanges(state, bench_http::GetRequest(path + ".bin"));
}

//! The same 15 outpoints one gettxout call each (the mempool consulted, as
//! checkmempool asks), in sequence on one connection.
void RpcGetTxOut15(benchmark::State& state)
{
    RestNode& node{Node()};
    const Server server{node.node.context};
    std::vector<std::string> requests;
    for (const COutPoint& outpoint : node.outpoints) {
        requests.push_back(bench_http::PostRequest(
            "/", bench_http::RpcBody("gettxout", "[\"" + outpoint.hash.HexText() + "\"," +
                                                     std::to_string(outpoint.n) + "]")));
    }
    bench_http::Connection connection{server.Port()};
    for (auto _ : state) {
        for (const std::string& request : requests)
            connection.Exchange(request);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(RestBlockBin)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawBlockLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetBlockRaw)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RestBlockJson)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetBlockVerbose)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetBlockPrevouts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RestHeaders2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(HeadersInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RestGetUtxos15)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetTxOut15)->UseRealTime()->Unit(benchmark::kMicrosecond);
