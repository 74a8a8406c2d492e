// Message handling through the peer manager beside its anchor: 100 inbound
// peers on loopback each send rounds of one "ping" and one "inv" of 10
// transaction announcements (by txid, as the peers do not ask for wtxid
// relay) to a node outside initial block download; a round ends when every peer has its pongs
// back, which the node sends only after the messages before them were
// handled. The anchor frames and parses the same messages without the
// manager. A third benchmark reports the memory one idle connected peer
// costs the node.
#include <bench/bench_peerman_node.h>
#include <common/net/inventory.h>
#include <consensus/serialize/streams.h>
#include <util/random/random.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace bench_peerman;

constexpr int PEERS{100};
constexpr int ROUNDS{10};
constexpr int INV_ITEMS{10};

std::vector<unsigned char> PingPayload(uint64_t nonce)
{
    std::vector<unsigned char> out;
    ByteVectorWriter{out, 0} << nonce;
    return out;
}

std::vector<unsigned char> InvPayload(FastRandomContext& rng)
{
    std::vector<CInv> items;
    for (int i = 0; i < INV_ITEMS; ++i) {
        uint256 hash;
        rng.FillBytes(hash);
        items.emplace_back(INV_TX, hash);
    }
    std::vector<unsigned char> out;
    ByteVectorWriter{out, 0} << items;
    return out;
}

/** The bytes one peer sends in one benchmark iteration. */
std::vector<uint8_t> PeerRounds(FastRandomContext& rng)
{
    std::vector<uint8_t> out;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto ping{Frame("ping", PingPayload(rng.Next64() | 1))};
        const auto inv{Frame("inv", InvPayload(rng))};
        out.insert(out.end(), ping.begin(), ping.end());
        out.insert(out.end(), inv.begin(), inv.end());
    }
    return out;
}

/** Reads one peer's stream and counts the "pong" messages in it. */
class PongCounter
{
public:
    explicit PongCounter(const Sock& sock) : m_sock{sock} {}

    /** Reads what is there; false when the connection failed. */
    bool Poll()
    {
        std::array<uint8_t, 65536> buf;
        Sock::Event ready{0};
        if (!m_sock.WaitOne(std::chrono::milliseconds{0}, Sock::EV_RECV, &ready) || !(ready & Sock::EV_RECV)) {
            return true;
        }
        const ssize_t n{m_sock.Recv(buf.data(), buf.size(), 0)};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        std::span<const uint8_t> bytes{buf.data(), static_cast<size_t>(n)};
        while (!bytes.empty()) {
            if (!m_transport.ProcessReceivedBytes(bytes)) return false;
            if (m_transport.HasCompleteMessage()) {
                bool reject{false};
                const CNetMessage msg{m_transport.GetReceivedMessage(NodeClock::now(), reject)};
                if (!reject && msg.msg_type == "pong") ++pongs;
            }
        }
        return true;
    }

    uint64_t pongs{0};

private:
    const Sock& m_sock;
    V1Transport m_transport{0};
};

/** The genesis block counts as a recent tip, so that announcements are
 *  handled as outside initial block download. */
constexpr std::chrono::seconds ANY_TIP_AGE{std::chrono::hours{24 * 365 * 100}};

void PeerManagerPingsAndInvs100Peers(benchmark::State& state)
{
    BenchNode node{ANY_TIP_AGE};
    node.Start();
    // Each peer's stream is read from its first byte, so that the counter
    // stays in step with the node's messages.
    std::vector<std::unique_ptr<Sock>> peers;
    std::vector<std::unique_ptr<PongCounter>> counters;
    for (int i = 0; i < PEERS; ++i) {
        const size_t before{node.HandshakenCount()};
        peers.push_back(ConnectDirectly(Loopback(node.port), true));
        if (!peers.back()) {
            state.SkipWithError("connect");
            return;
        }
        counters.push_back(std::make_unique<PongCounter>(*peers.back()));
        WriteAll(*peers.back(), Frame("version", VersionPayload()));
        WriteAll(*peers.back(), Frame("verack", {}));
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (node.HandshakenCount() <= before) {
            if (!counters.back()->Poll() || std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("handshake");
                return;
            }
        }
    }
    FastRandomContext rng{/*deterministic=*/true};
    uint64_t expected{0};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<uint8_t>> streams;
        for (int i = 0; i < PEERS; ++i)
            streams.push_back(PeerRounds(rng));
        state.ResumeTiming();
        for (int i = 0; i < PEERS; ++i)
            WriteAll(*peers[i], streams[i]);
        expected += ROUNDS;
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        bool done{false};
        while (!done) {
            done = true;
            for (const auto& counter : counters) {
                if (!counter->Poll()) {
                    state.SkipWithError("a peer lost its connection");
                    return;
                }
                done = done && counter->pongs >= expected;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the pongs did not arrive");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * PEERS * ROUNDS * 2);
}
BENCHMARK(PeerManagerPingsAndInvs100Peers)->Unit(benchmark::kMillisecond)->UseRealTime();

void PeerManagerPingsAndInvsAnchorParseOnly(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<uint8_t>> streams;
        for (int i = 0; i < PEERS; ++i)
            streams.push_back(PeerRounds(rng));
        state.ResumeTiming();
        for (const auto& stream : streams) {
            V1Transport transport{0};
            std::span<const uint8_t> bytes{stream};
            while (!bytes.empty()) {
                if (!transport.ProcessReceivedBytes(bytes)) {
                    state.SkipWithError("framing");
                    return;
                }
                if (!transport.HasCompleteMessage()) continue;
                bool reject{false};
                CNetMessage msg{transport.GetReceivedMessage(NodeClock::now(), reject)};
                if (msg.msg_type == "ping") {
                    uint64_t nonce{0};
                    msg.payload >> nonce;
                    benchmark::DoNotOptimize(nonce);
                } else {
                    std::vector<CInv> items;
                    msg.payload >> items;
                    benchmark::DoNotOptimize(items.data());
                }
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * PEERS * ROUNDS * 2);
}
BENCHMARK(PeerManagerPingsAndInvsAnchorParseOnly)->Unit(benchmark::kMillisecond);

/** Heap bytes in use by this process: what the allocator handed out and
 *  was not freed, whether or not its pages were touched yet (the resident
 *  size would miss untouched filters and count heap that earlier
 *  benchmarks freed as nothing new). */
uint64_t HeapInUse()
{
    const struct mallinfo2 info{mallinfo2()};
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

void PeerManagerMemoryPerIdlePeer(benchmark::State& state)
{
    BenchNode node;
    node.Start();
    // One peer first, so that one-time allocations are not counted.
    std::vector<std::unique_ptr<Sock>> peers;
    peers.push_back(node.HandshakenPeer());
    const uint64_t before{HeapInUse()};
    for (auto _ : state) {
        for (int i = 0; i < PEERS; ++i)
            peers.push_back(node.HandshakenPeer());
    }
    const uint64_t after{HeapInUse()};
    const double added{static_cast<double>(peers.size() - 1)};
    state.counters["bytes_per_peer"] = static_cast<double>(after > before ? after - before : 0) / added;
}
BENCHMARK(PeerManagerMemoryPerIdlePeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
