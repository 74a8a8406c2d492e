// Obfuscation of a block-file sized buffer beside plain memcpy of the same
// bytes: both read and write every byte once.
#include <util/files/obfuscation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Times applying an 8-byte key to 1 MiB of memory at two alignments, then a memcpy of the same
// size. Both report bytes per second, so their rates compare directly.
constexpr size_t MIB = 1 << 20;

void ObfuscationApply(benchmark::State& state)
{
    const size_t misalign = static_cast<size_t>(state.range(0));
    const uint8_t key_bytes[8] = {0x9d, 0x3e, 0x11, 0xa7, 0x5c, 0x02, 0xf4, 0x68};
    const Obfuscation key{std::span<const std::byte, 8>{reinterpret_cast<const std::byte*>(key_bytes), 8}};
    // Eight spare bytes leave room to shift the target: with misalign 3 it covers bytes 3 to MIB +
    // 2, still a full MiB.
    std::vector<std::byte> buf(MIB + 8, std::byte{0x5a});
    const std::span<std::byte> target{buf.data() + misalign, MIB};
    size_t offset = 0;
    for (auto _ : state) {
        // The offset grows by one each pass, so the timing is not tied to a single offset.
        key.Apply(target, offset++);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}
BENCHMARK(ObfuscationApply)->ArgName("misalign")->Arg(0)->Arg(3);

void ObfuscationMemcpyBaseline(benchmark::State& state)
{
    std::vector<std::byte> src(MIB, std::byte{0x5a});
    std::vector<std::byte> dst(MIB);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), MIB);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}
BENCHMARK(ObfuscationMemcpyBaseline);

} // namespace
