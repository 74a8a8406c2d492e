// "uptime" calls per second through the JSON-RPC endpoint at 16 keep-alive
// connections, side by side with the bare HTTP server answering the same
// requests from a handler that echoes the body, and with "getblockcount",
// which takes the main lock to read the chain, with "getblockheader",
// which also builds the header object, "gettxout", "validateaddress",
// "getindexinfo", and the network commands "getconnectioncount" and
// "getnetworkinfo" over a connection and a peer manager that are never
// started; and the median latency of one call on one connection for both.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <bench/bench_rpc.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/http/httpserver.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/kernel/warnings.h>
#include <node/mempool/mempool_options.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/p2p/peerman.h>
#include <node/rest/rest.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/names/chaintype.h>
#include <util/strings/strencodings.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <any>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One iteration of Throughput sends 16 * 250 = 4000 requests. The server options below allow for
// this: 16 worker threads and a limit of 64 connections.
constexpr int CONNECTIONS{16};
constexpr int CALLS_PER_CONNECTION{250};
constexpr int LATENCY_SAMPLES{400};

const std::string UPTIME{R"({"jsonrpc":"2.0","method":"uptime","id":1})"};
const std::string BLOCKCOUNT{R"({"jsonrpc":"2.0","method":"getblockcount","id":1})"};
const std::string CONNECTIONCOUNT{R"({"jsonrpc":"2.0","method":"getconnectioncount","id":1})"};
const std::string NETWORKINFO{R"({"jsonrpc":"2.0","method":"getnetworkinfo","id":1})"};

//! getblockheader of the regtest genesis block, the one block of the node.
std::string BlockHeaderBody()
{
    // Built from the same default regtest options as the params of GenesisNode, so the hash names
    // the block which that node holds.
    const std::string hash{CChainParams::MakeRegTest({})->GenesisBlock().GetHash().HexText()};
    return R"({"jsonrpc":"2.0","method":"getblockheader","params":[")" + hash + R"("],"id":1})";
}

//! gettxout of the genesis coinbase's output, which is no coin, from the
//! coins views alone: each call is a cache miss read from the database.
std::string TxOutBody()
{
    const std::string txid{CChainParams::MakeRegTest({})->GenesisBlock().vtx[0]->GetHash().HexText()};
    return R"({"jsonrpc":"2.0","method":"gettxout","params":[")" + txid + R"(",0,false],"id":1})";
}
const std::string VALIDATEADDRESS{
    R"({"jsonrpc":"2.0","method":"validateaddress","params":["zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj"],"id":1})"};
const std::string GETINDEXINFO{R"({"jsonrpc":"2.0","method":"getindexinfo","id":1})"};

// Builds the complete request text once, before any timing. The credentials must equal the user
// and password that Server passes on its command line. No "Connection: close" is sent, so under
// HTTP/1.1 the connection stays open for the next request.
std::string Request(const std::string& path, const std::string& body = UPTIME)
{
    const std::string credentials{"bench:benchpass"};
    return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " +
           Base64Encode(
               std::span{reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()}) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The port in the address is left at zero, which makes the kernel choose an unused one.
// getsockname then writes the choice back into the same struct, in network byte order.
uint16_t FreePort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(sin)};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        throw std::runtime_error("no port");
    }
    close(fd);
    return ntohs(sin.sin_port);
}

/** The node context the endpoint hands its commands: a regtest chainstate
 *  holding the genesis block, for the chain queries, and the network side
 *  (address, connection and peer managers, mempool, warnings) that the
 *  network commands read. */
struct GenesisNode
{
    // Builds the parts in the order of their dependencies: the block manager before the chainstate
    // manager, and the address manager, connection manager and mempool before the peer manager. A
    // chainstate that cannot be set up throws, so the benchmarks never run against a half-built
    // node.
    GenesisNode()
    {
        // The blocks directory, and with it its parent, has to exist before the managers are given
        // paths inside it.
        std::filesystem::create_directories(dir / "blocks");
        blockman = std::make_unique<node::BlockManager>(
            interrupt, BenchBlockManagerOptions(*params, dir, notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *blockman, validation_cache, ChainstateManager::Options{.check_block_index = 0, .datadir = dir});
        const auto [status, message]{node::LoadChainstate(
            *context.chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20},
            node::ChainstateLoadOptions{})};
        // The steps run left to right and stop at the first failure: the chainstate is loaded, the
        // genesis block stored, then the chain activated to make it the tip.
        if (status != node::ChainstateLoadStatus::OK || !context.chainman->LoadGenesisBlock() ||
            !context.chainman->ActivateEveryChainstate()) {
            throw std::runtime_error("chainstate");
        }
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        context.warnings = std::make_unique<node::Warnings>();
        context.netgroupman =
            std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        context.addrman = std::make_unique<AddrMan>(*context.netgroupman, /*deterministic=*/true, 0);
        context.connman = std::make_unique<CConnman>(1, 2, *context.addrman, *context.netgroupman, *params,
                                                     true, std::make_shared<CThreadInterrupt>());
        context.peerman = PeerManager::make(*context.connman, *context.addrman, nullptr, *context.chainman,
                                            *context.mempool, *context.warnings, {});
    }
    ~GenesisNode()
    {
        // Takes the parts down in reverse, users before what they were built from. The directory
        // goes last, once the managers that work in it are gone.
        context.peerman.reset();
        context.connman.reset();
        context.addrman.reset();
        context.mempool.reset();
        context.chainman.reset();
        blockman.reset();
        std::filesystem::remove_all(dir);
    }

    // The member order matters. The directory and params are ready before the constructor body
    // uses them, and the notifications, interrupt and validation cache outlive the block manager
    // and the context, because members are destroyed from last to first.
    std::filesystem::path dir{UniqueBenchDir("zarnock_rpcserver_bench_")};
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> blockman;
    node::NodeContext context;
};

/** The HTTP server with the JSON-RPC endpoint and an echo handler; the RPC
 *  server starts once per process and keeps running, with the blockchain
 *  commands registered over a node that lives as long. */
class Server
{
public:
    Server() : m_port{FreePort()}
    {
        static std::once_flag once;
        // gArgs is shared by the whole process while each benchmark run makes a new Server, so the
        // option names are registered once and only their values are parsed again.
        std::call_once(once, [] {
            for (const char* name : {"-rpcport", "-rpcthreads", "-rpcworkqueue", "-rpcmaxconnections",
                                     "-rpcuser", "-rpcpassword"}) {
                gArgs.AddArg(std::string{name} + "=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
            }
        });
        const std::string port{"-rpcport=" + std::to_string(m_port)};
        // The first entry stands in for the program name. The count given to ParseCommandLine must
        // follow this list: one name and six options make 7.
        const char* argv[]{"bench",
                           port.c_str(),
                           "-rpcthreads=16",
                           "-rpcworkqueue=256",
                           "-rpcmaxconnections=64",
                           "-rpcuser=bench",
                           "-rpcpassword=benchpass"};
        std::string error;
        if (!gArgs.ParseCommandLine(7, argv, error)) throw std::runtime_error(error);
        SelectBaseChainParams(ChainType::Regtest);
        // The server reports a setup problem through this callback, which turns it into an
        // exception carrying the message. A plain false return is caught separately.
        if (!InitHTTPServer(gArgs,
                            [](const bilingual_str& m) { throw std::runtime_error(m.untranslated); })) {
            throw std::runtime_error("cannot start the HTTP server");
        }
        static std::once_flag rpc_once;
        std::call_once(rpc_once, [] {
            // Static, because the handlers registered below receive a pointer to its context and
            // stay in use for later Servers. A node owned by one Server would leave them with a
            // dangling pointer.
            static GenesisNode node;
            // validateaddress encodes for the selected network.
            SelectChainParams(ChainType::Regtest);
            StartBenchRpc();
            SetRPCWarmupFinished();
            // The context travels as a pointer inside std::any, so the handlers must ask for
            // exactly this pointer type to get it back.
            if (!StartHTTPRPC(std::any{&node.context})) throw std::runtime_error("cannot start the endpoint");
            StartREST(std::any{&node.context});
        });
        // Registered anew for each Server and removed by its destructor, unlike the RPC and REST
        // handlers, which are set up once. The flag given when unregistering must match the one
        // given here.
        RegisterHTTPHandler("/echo", true, [](HTTPRequest* req, const std::string&) {
            req->SendReply(HTTP_OK, req->GetBody());
        });
        // Comes last, so that the first client already finds its handler registered.
        StartHTTPServer();
    }
    ~Server()
    {
        // First interrupt, then stop, and only then drop the echo handler, so its registration
        // outlasts the running server.
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterHTTPHandler("/echo", true);
    }
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
};

// One blocking client socket on the loopback interface, used for many exchanges in turn. The
// object owns the descriptor, so copying is disabled: two copies would close it twice. Not meant
// for sharing between threads, since m_buffer has no lock; Throughput gives each thread its own.
class Connection
{
public:
    explicit Connection(uint16_t port) : m_fd{socket(AF_INET, SOCK_STREAM, 0)}
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one{1};
        // Turns off Nagle's algorithm, which may hold back a small write until earlier data is
        // acknowledged and would add that wait to the measured time.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~Connection() { close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /** Sends the request and reads one 200 reply by its Content-Length. */
    void Exchange(const std::string& request)
    {
        // A partial send counts as a failure and is not continued. MSG_NOSIGNAL makes a closed
        // peer show up as an error return here instead of a SIGPIPE that ends the process.
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("send");
        }
        size_t head_end;
        // The header may arrive in pieces, so data is added until the blank line that ends it is
        // in the buffer.
        while ((head_end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            Fill();
        // The 12 compared characters cover the protocol version and the status code. Any other
        // status stops the benchmark, so fast error replies are not counted as calls.
        if (m_buffer.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("status " + m_buffer.substr(0, 12));
        const size_t at{m_buffer.find("Content-Length: ")};
        // The prefix "Content-Length: " is 16 characters long, and stoul stops at the line end
        // behind the digits.
        const size_t length{std::stoul(m_buffer.substr(at + 16))};
        // A reply takes head_end + 4 + length bytes, where 4 is the blank-line marker. With
        // head_end at 80 and a length of 40, it is complete at 124 bytes.
        while (m_buffer.size() < head_end + 4 + length)
            Fill();
        // Removes just this reply. Bytes read beyond it stay in the buffer and are looked at first
        // by the next call.
        m_buffer.erase(0, head_end + 4 + length);
    }

private:
    int m_fd;
    std::string m_buffer;

    void Fill()
    {
        char chunk[8192];
        const ssize_t got{recv(m_fd, chunk, sizeof(chunk), 0)};
        // recv returns 0 when the peer has closed in an orderly way and -1 on an error. Both end
        // the exchange, as the reply can no longer be completed.
        if (got <= 0) throw std::runtime_error("connection closed");
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
};

// Measures how long 16 parallel clients need for 250 calls each. The server starts before the loop
// and is not timed. Starting the threads and connecting are timed, but are spread over 4000 calls
// per iteration.
void Throughput(benchmark::State& state, const std::string& path, const std::string& body = UPTIME)
{
    const Server server;
    const std::string request{Request(path, body)};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < CONNECTIONS; ++c) {
            clients.emplace_back([&] {
                Connection connection{server.Port()};
                for (int i = 0; i < CALLS_PER_CONNECTION; ++i)
                    connection.Exchange(request);
            });
        }
        // All clients are joined inside the iteration, so its time runs until the slowest one is
        // done. The joins also keep the references to the server and the request valid for the
        // threads.
        for (std::thread& t : clients)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS * CALLS_PER_CONNECTION);
}

// Sends one request at a time over a single connection, so a sample holds a full round trip
// without waiting behind other clients.
void Latency(benchmark::State& state, const std::string& path)
{
    const Server server;
    const std::string request{Request(path)};
    Connection connection{server.Port()};
    std::vector<double> samples;
    for (auto _ : state) {
        // Samples start afresh on each iteration, so the reported median comes from the last
        // iteration alone.
        samples.clear();
        for (int i = 0; i < LATENCY_SAMPLES; ++i) {
            const auto start{std::chrono::steady_clock::now()};
            connection.Exchange(request);
            samples.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    // Only the middle element has to be in its sorted place, which is cheaper than a full sort.
    // With 400 samples that is index 200, the upper of the two middle values.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
}

void RpcUptime16(benchmark::State& state) { Throughput(state, "/"); }
// Sends the same body and login as RpcUptime16 and differs only in the path, so the gap between
// the two is the cost of the JSON-RPC layer and the command.
void HttpEcho16(benchmark::State& state) { Throughput(state, "/echo"); }
void RpcGetBlockCount16(benchmark::State& state) { Throughput(state, "/", BLOCKCOUNT); }
void RpcGetConnectionCount16(benchmark::State& state) { Throughput(state, "/", CONNECTIONCOUNT); }
void RpcGetNetworkInfo16(benchmark::State& state) { Throughput(state, "/", NETWORKINFO); }
void RpcGetBlockHeader16(benchmark::State& state) { Throughput(state, "/", BlockHeaderBody()); }
void RpcGetTxOut16(benchmark::State& state) { Throughput(state, "/", TxOutBody()); }
void RpcValidateAddress16(benchmark::State& state) { Throughput(state, "/", VALIDATEADDRESS); }
void RpcGetIndexInfo16(benchmark::State& state) { Throughput(state, "/", GETINDEXINFO); }
void RpcUptimeLatency(benchmark::State& state) { Latency(state, "/"); }
void HttpEchoLatency(benchmark::State& state) { Latency(state, "/echo"); }

//! The chain summary, built under the main lock, beside "uptime".
void RpcGetBlockchainInfo16(benchmark::State& state)
{
    Throughput(state, "/", R"({"jsonrpc":"2.0","method":"getblockchaininfo","id":1})");
}

//! The same summary over REST, which takes no login and no JSON-RPC
//! envelope; the method and body of the request are ignored.
void RestChainInfo16(benchmark::State& state) { Throughput(state, "/rest/chaininfo.json"); }

} // namespace

// Real time is used here and below because the main thread mostly waits while clients and server
// threads work. Its CPU time would make the calls look far cheaper than they are.
BENCHMARK(RpcUptime16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HttpEcho16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockCount16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetConnectionCount16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetNetworkInfo16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockHeader16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetTxOut16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcValidateAddress16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetIndexInfo16)->UseRealTime()->Unit(benchmark::kMillisecond);
// The reported time is for an iteration of 400 calls. The latency of one call is in the p50_us
// counter.
BENCHMARK(RpcUptimeLatency)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HttpEchoLatency)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockchainInfo16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RestChainInfo16)->UseRealTime()->Unit(benchmark::kMillisecond);
