// The byte form of typical records: writing and reading a batch of
// hash/script/amount records through a DataStream, and counting their size.
#include <consensus/serialize/prevector.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <consensus/arith/uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Times writing, reading and size counting over one generated batch of 1,000 records, plus a round
// trip of single compact sizes. The one field list in the record drives all three passes, so its
// order fixes the byte layout. Batches are built before the timed loops, which leaves only
// serialization work inside them.
struct OutputRecord {
    uint256 hash;
    uint32_t index{0};
    int64_t amount{0};
    CScript script;
    uint32_t height{0};

    SERIALIZE_FIELDS(OutputRecord, obj) { SER_FIELDS(obj.hash, obj.index, obj.amount, obj.script, AsVarInt(obj.height)); }
};

std::vector<OutputRecord> Records(size_t n)
{
    std::vector<OutputRecord> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].hash.data()[0] = static_cast<uint8_t>(i);
        v[i].index = static_cast<uint32_t>(i % 7);
        v[i].amount = static_cast<int64_t>(i) * 1000;
        // Mixes two script lengths: records 0, 3 and 6 get 71 bytes, records 1 and 2 get 25.
        v[i].script.resize(i % 3 == 0 ? 71 : 25);
        v[i].height = static_cast<uint32_t>(i * 13);
    }
    return v;
}

void SerializeRecords(benchmark::State& state)
{
    const auto records = Records(1000);
    DataStream s;
    for (auto _ : state) {
        s << records;
        benchmark::DoNotOptimize(s.data());
        // Without this the stream would grow by a whole batch per iteration.
        s.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(SerializeRecords);

void UnserializeRecords(benchmark::State& state)
{
    const auto records = Records(1000);
    DataStream bytes;
    bytes << records;
    std::vector<OutputRecord> back;
    for (auto _ : state) {
        // Reading uses up a reader, so each iteration starts a new one over the same bytes.
        SpanReader r{std::span<const std::byte>{bytes.data(), bytes.size()}};
        r >> back;
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(UnserializeRecords);

void SerializedSizeOfRecords(benchmark::State& state)
{
    const auto records = Records(1000);
    for (auto _ : state) benchmark::DoNotOptimize(GetSerializeSize(records));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(SerializedSizeOfRecords);

void CompactSizeRoundTrip(benchmark::State& state)
{
    DataStream s;
    s.reserve(64);
    uint64_t n = 0;
    for (auto _ : state) {
        // The mask wraps values at 1048575, which covers three encoded lengths: 252 takes one
        // byte, 253 takes three, 65536 takes five.
        PutCompactSize(s, n & 0xFFFFF);
        benchmark::DoNotOptimize(ReadCompactSize(s));
        ++n;
    }
}
BENCHMARK(CompactSizeRoundTrip);

} // namespace
