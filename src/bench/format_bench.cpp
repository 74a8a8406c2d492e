// FormatToString against the C library's snprintf on typical log-line formats.
// Both produce a std::string, so the snprintf side includes the copy of its
// buffer into one.

#include <util/format/tinyformat.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Times pairs of benchmarks that build the same text twice, once with FormatToString and once with
// the Snprintf wrapper below. Both halves of a pair use one format string and equal arguments, so
// a change to one has to be made in the other or their times stop being comparable. The pairs go
// from plain integers through strings, hex and floats to a long log line mixing them.
// DoNotOptimize takes the finished string, which keeps the compiler from dropping the work.
template<typename... Args> std::string Snprintf(const char* fmt, Args... args)
{
    char buf[512];
    // snprintf returns the length the whole text needs, so n is a valid length for buf only while
    // the text fits in it. The longest line built here, in LogLine_Snprintf, stays under 200
    // characters.
    const int n = std::snprintf(buf, sizeof(buf), fmt, args...);
    return std::string(buf, n);
}

const std::string g_hash = "000000000000000000021d3e5b1a4e8c9f6d2b7a3c4e5f60718293a4b5c6d7e8";
const std::string g_name = "wallet.dat";

void Ints_Format(benchmark::State& state)
{
    int height = 812345, peers = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tinyformat::FormatToString("height=%d peers=%d txs=%d", height, peers, 2417));
    }
}

void Ints_Snprintf(benchmark::State& state)
{
    int height = 812345, peers = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Snprintf("height=%d peers=%d txs=%d", height, peers, 2417));
    }
}

void Strings_Format(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tinyformat::FormatToString("Loading %s from %s: %s", g_name, "/data/wallets", g_hash));
    }
}

void Strings_Snprintf(benchmark::State& state)
{
    for (auto _ : state) {
        // C varargs cannot carry a std::string, hence the c_str() calls; the FormatToString side
        // gets the string objects themselves.
        benchmark::DoNotOptimize(
            Snprintf("Loading %s from %s: %s", g_name.c_str(), "/data/wallets", g_hash.c_str()));
    }
}

void Hex_Format(benchmark::State& state)
{
    uint32_t version = 0x20000000, bits = 0x1703a30c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tinyformat::FormatToString("version=0x%08x bits=%08x", version, bits));
    }
}

void Hex_Snprintf(benchmark::State& state)
{
    uint32_t version = 0x20000000, bits = 0x1703a30c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Snprintf("version=0x%08x bits=%08x", version, bits));
    }
}

void Floats_Format(benchmark::State& state)
{
    double progress = 0.9987654321, cache = 287.53;
    for (auto _ : state) {
        // Both conversions round: %f prints six decimals, giving 0.998765, and %.1f gives 287.5.
        benchmark::DoNotOptimize(tinyformat::FormatToString("progress=%f cache=%.1fMiB", progress, cache));
    }
}

void Floats_Snprintf(benchmark::State& state)
{
    double progress = 0.9987654321, cache = 287.53;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Snprintf("progress=%f cache=%.1fMiB", progress, cache));
    }
}

void LogLine_Format(benchmark::State& state)
{
    int height = 812345;
    int64_t tx = 912345678;
    double progress = 0.9987654321, cache = 287.53;
    for (auto _ : state) {
        // In %utxo the conversion is %u and "txo" is literal text, so the line ends in (51234txo).
        benchmark::DoNotOptimize(tinyformat::FormatToString(
            "UpdateTip: new best=%s height=%d version=0x%08x tx=%lu progress=%f cache=%.1fMiB(%utxo)", g_hash,
            height, 0x20000000, tx, progress, cache, 51234u));
    }
}

void LogLine_Snprintf(benchmark::State& state)
{
    int height = 812345;
    int64_t tx = 912345678;
    double progress = 0.9987654321, cache = 287.53;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Snprintf(
            "UpdateTip: new best=%s height=%d version=0x%08x tx=%lu progress=%f cache=%.1fMiB(%utxo)",
            g_hash.c_str(), height, 0x20000000, tx, progress, cache, 51234u));
    }
}

} // namespace

BENCHMARK(Ints_Format);
BENCHMARK(Ints_Snprintf);
BENCHMARK(Strings_Format);
BENCHMARK(Strings_Snprintf);
BENCHMARK(Hex_Format);
BENCHMARK(Hex_Snprintf);
BENCHMARK(Floats_Format);
BENCHMARK(Floats_Snprintf);
BENCHMARK(LogLine_Format);
BENCHMARK(LogLine_Snprintf);
