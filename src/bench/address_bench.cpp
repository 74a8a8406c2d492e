// The text forms users type, on the paths of every RPC call that takes an
// address or key: Base58Check and Bech32 both ways and the address parser,
// beside the double SHA-256 that a Base58Check checksum costs at least.
#include <common/chainparams/selection.h>
#include <common/keys/base58.h>
#include <common/keys/bech32.h>
#include <common/keys/key_io.h>
#include <crypto/hash/sha256.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;

/** A key-hash address payload: the version byte and 20 bytes. */
std::vector<unsigned char> Payload()
{
    std::vector<unsigned char> payload(21);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(17 * i + 5);
    return payload;
}

/** A witness v0 key-hash address's five-bit values: the version and 32 values. */
std::vector<uint8_t> WitnessValues()
{
    std::vector<uint8_t> values{0};
    for (int i = 0; i < 32; ++i) values.push_back(static_cast<uint8_t>((7 * i + 3) % 32));
    return values;
}

void Base58CheckEncodeAddress(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const std::vector<unsigned char> payload = Payload();
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckEncode(payload));
}
BENCHMARK(Base58CheckEncodeAddress);

void Base58CheckDecodeAddress(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const std::string text = Base58CheckEncode(Payload());
    std::vector<unsigned char> out;
    for (auto _ : state) {
        if (!Base58CheckDecode(text, out, 21)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Base58CheckDecodeAddress);

void Bech32EncodeAddress(benchmark::State& state)
{
    const std::vector<uint8_t> values = WitnessValues();
    for (auto _ : state) benchmark::DoNotOptimize(bech32::Bech32Encode(bech32::Encoding::BECH32, "qmtx", values));
}
BENCHMARK(Bech32EncodeAddress);

void Bech32DecodeAddress(benchmark::State& state)
{
    const std::string text = bech32::Bech32Encode(bech32::Encoding::BECH32, "qmtx", WitnessValues());
    for (auto _ : state) {
        const bech32::Bech32DecodeResult result = bech32::Bech32Decode(text);
        if (result.encoding != bech32::Encoding::BECH32) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(result.data.data());
    }
}
BENCHMARK(Bech32DecodeAddress);

/** The full parser on a key-hash and a witness address of the main network. */
void ParseDestinationAddresses(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    SelectChainParams(ChainType::Main);
    const std::vector<unsigned char> payload = Payload();
    const std::vector<unsigned char> hash(payload.begin() + 1, payload.end());
    const std::vector<std::string> texts{FormatDestination(PKHash{uint160{hash}}),
                                         FormatDestination(WitnessV0KeyHash{uint160{hash}})};
    for (auto _ : state) {
        for (const std::string& text : texts) {
            std::string error;
            const CTxDestination dest = ParseDestination(text, error);
            if (!error.empty()) state.SkipWithError(error.c_str());
            benchmark::DoNotOptimize(dest);
        }
    }
}
BENCHMARK(ParseDestinationAddresses);

/** The checksum's floor: double SHA-256 of the 21 payload bytes. */
void DoubleSha256OfPayload(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const std::vector<unsigned char> payload = Payload();
    unsigned char out[32];
    for (auto _ : state) {
        Sha256Hasher sha;
        sha.Append(payload.data(), payload.size()).Digest(out);
        sha.Restart().Append(out, sizeof(out)).Digest(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(DoubleSha256OfPayload);

} // namespace
