// Reading a legacy wallet file of 100,000 records against its anchor:
// reading the same file's bytes and inserting the same pairs into an
// ordered map of wiped byte buffers.
#include <bench/bench_dir.h>
#include <test/fixtures/legacy_file_writer.h>
#include <wallet/migrate/reader.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <vector>

using namespace wallet;

namespace {

constexpr size_t RECORDS = 100000;

// Builds the file and the matching pairs once for both benchmarks. The member order counts: file
// is initialised from dir.
struct LegacyFileSetup
{
    std::filesystem::path dir{UniqueBenchDir("zarnock_bench_legacy_")};
    std::filesystem::path file{dir / "wallet.dat"};
    std::vector<std::pair<SerializeData, SerializeData>> pairs;

    LegacyFileSetup()
    {
        std::filesystem::create_directories(dir);
        std::vector<test::LegacyRecord> records;
        records.reserve(RECORDS);
        pairs.reserve(RECORDS);
        for (size_t i = 0; i < RECORDS; ++i) {
            // Shaped like a "key" record: type, 33-byte public key; a
            // 250-byte DER key and hash as value.
            test::Bytes key{3, 'k', 'e', 'y', 33, 2};
            // Spreads the low 32 bits of the product over the bytes, four at a time. The
            // multiplier is odd, so different i give different products and hence different keys;
            // duplicates would collapse in the map and fail the record count.
            for (size_t b = 0; b < 32; ++b)
                key.push_back(uint8_t((i * 2654435761u) >> (b % 4 * 8)) ^ uint8_t(b));
            test::Bytes value(250, uint8_t(i));
            // The pairs copy the bytes, and must do so before key and value are moved into the
            // record below.
            pairs.emplace_back(
                SerializeData(reinterpret_cast<const std::byte*>(key.data()),
                              reinterpret_cast<const std::byte*>(key.data()) + key.size()),
                SerializeData(reinterpret_cast<const std::byte*>(value.data()),
                              reinterpret_cast<const std::byte*>(value.data()) + value.size()));
            records.push_back({std::move(key), std::move(value)});
        }
        test::LegacyFileLayout layout;
        layout.page_size = 4096;
        test::LegacyFileWriter{layout, records}.WriteTo(file);
    }
    ~LegacyFileSetup()
    {
        std::error_code ec;
        // The error_code overload reports failure without throwing, as a destructor should not
        // throw.
        std::filesystem::remove_all(dir, ec);
    }
};

// The static is built on first use, ahead of the timed loops, and removes its directory at program
// exit.
LegacyFileSetup& Setup()
{
    static LegacyFileSetup setup;
    return setup;
}

void LegacyFileRead(benchmark::State& state)
{
    auto& setup = Setup();
    for (auto _ : state) {
        BerkeleyROData records;
        ReadBerkeleyFile(setup.file, records);
        // Guards against timing a read that dropped records: all 100,000 keys are distinct, so the
        // map must hold exactly that many.
        if (records.size() != RECORDS) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(LegacyFileRead)->Unit(benchmark::kMillisecond);

void LegacyFileReadAnchor(benchmark::State& state)
{
    auto& setup = Setup();
    const auto size = std::filesystem::file_size(setup.file);
    for (auto _ : state) {
        // The buffer is allocated on every pass, so its allocation and release count towards the
        // anchor.
        SerializeData bytes(size);
        std::FILE* f = std::fopen(setup.file.c_str(), "rb");
        if (f == nullptr || std::fread(bytes.data(), 1, size, f) != size) state.SkipWithError("read failed");
        if (f != nullptr) std::fclose(f);
        benchmark::DoNotOptimize(bytes);
        BerkeleyROData records;
        // Inserts in order of creation, not of key, and copies both buffers so that the pairs
        // survive for the next pass.
        for (const auto& [k, v] : setup.pairs)
            records.emplace(k, v);
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(LegacyFileReadAnchor)->Unit(benchmark::kMillisecond);

} // namespace
