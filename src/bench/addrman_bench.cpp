// The address manager on its hot paths: adding an announced address, beside
// the three double SHA-256 hashes and the hash-map probe that one new address
// costs at least; and loading a peers file of full size.
#include <common/chainparams/selection.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>
#include <node/net/netgroup.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;
constexpr size_t ADDRESSES{1 << 16};

/** The IPv4 address of `v` (host order). */
in_addr Ipv4(uint32_t v)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    in_addr ip{};
    std::memcpy(&ip, bytes, sizeof(bytes));
    return ip;
}

CService Service(uint32_t i)
{
    // Routable and spread over many groups.
    return CService{Ipv4(0x0B000000u + i * 2654435761u % 0x70000000u), static_cast<uint16_t>(8000 + i % 1000)};
}

std::vector<CAddress> Addresses()
{
    std::vector<CAddress> out;
    for (uint32_t i = 0; i < ADDRESSES; ++i) {
        out.emplace_back(Service(i), NODE_NETWORK, NodeSeconds{std::chrono::seconds{1700000000}});
    }
    return out;
}

CNetAddr Source(uint32_t i)
{
    return CNetAddr{Ipv4(0x50000000u + (i % 4096) * 65536u)};
}

void AddrManAddNew(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const NetGroupManager groups{{}, {}};
    const std::vector<CAddress> addrs = Addresses();
    auto addrman = std::make_unique<AddrMan>(groups, true, 0);
    size_t next = 0;
    for (auto _ : state) {
        if (next == addrs.size()) {
            state.PauseTiming();
            addrman = std::make_unique<AddrMan>(groups, true, 0);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(addrman->Add({addrs[next]}, Source(static_cast<uint32_t>(next))));
        ++next;
    }
}
BENCHMARK(AddrManAddNew);

/** The anchor: the new-bucket and position hashes of one address (three
 *  double SHA-256 over the same inputs) and one probe of a hash map of
 *  services. */
void AddrManAddAnchorHashesAndProbe(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const NetGroupManager groups{{}, {}};
    const std::vector<CAddress> addrs = Addresses();
    const uint256 key = AddrManImpl::DeterministicKey();
    std::unordered_map<std::vector<unsigned char>, int64_t, SaltedSipKeys> map{0, SaltedSipKeys{1, 2}};
    for (size_t i = 0; i < addrs.size(); i += 2) map.emplace(addrs[i].KeyBytes(), int64_t(i));
    size_t next = 0;
    for (auto _ : state) {
        const CAddress& a = addrs[next];
        const std::vector<unsigned char> source_group = groups.NetGroupOf(Source(static_cast<uint32_t>(next)));
        const uint256 h1 = (HashWriter{} << key << groups.NetGroupOf(a) << source_group).GetHash();
        const uint256 h2 = (HashWriter{} << key << source_group << uint64_t{h1.data()[0] % 64u}).GetHash();
        const uint256 h3 = (HashWriter{} << key << uint8_t{'N'} << int32_t{h2.data()[0]} << a.KeyBytes()).GetHash();
        benchmark::DoNotOptimize(h3);
        benchmark::DoNotOptimize(map.find(a.KeyBytes()));
        next = (next + 1) % addrs.size();
    }
}
BENCHMARK(AddrManAddAnchorHashesAndProbe);

/** A peers body of 65536 new and 16384 tried records, each new record named
 *  by one bucket record. */
DataStream FullBody()
{
    DataStream s;
    WithParamsStream ps{s, CAddress::VIP155_DISK};
    const uint256 key = AddrManImpl::DeterministicKey();
    ps << uint8_t{4} << uint8_t{36} << key << int32_t{65536} << int32_t{16384} << int32_t{1024 ^ (1 << 30)};
    for (uint32_t i = 0; i < 65536 + 16384; ++i) {
        AddrInfo info{CAddress{Service(i), NODE_NETWORK, NodeSeconds{std::chrono::seconds{1700000000}}}, Source(i)};
        info.nLastSuccess = NodeSeconds{std::chrono::seconds{1700000000}};
        ps << info;
    }
    for (int32_t b = 0; b < 1024; ++b) {
        ps << int32_t{64};
        for (int32_t p = 0; p < 64; ++p) ps << int32_t{b * 64 + p};
    }
    ps << uint256{};
    return s;
}

void AddrManLoadFullPeersBody(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const NetGroupManager groups{{}, {}};
    const DataStream body = FullBody();
    for (auto _ : state) {
        DataStream copy{std::span<const std::byte>{body.data(), body.size()}};
        AddrMan addrman{groups, true, 0};
        addrman.Unserialize(copy);
        benchmark::DoNotOptimize(addrman.Count());
    }
}
BENCHMARK(AddrManLoadFullPeersBody)->Unit(benchmark::kMillisecond);

} // namespace
