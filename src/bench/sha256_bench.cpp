// SHA-256: bulk hashing, the 64-byte double hash of merkle trees, and the
// batch routines of each transform choice, beside OpenSSL's libcrypto.
#include <crypto/hash/sha256.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if defined(HAVE_OPENSSL)
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

namespace {

constexpr size_t MIB = 1 << 20;
constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;

std::vector<unsigned char> Input(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

/** Installs the choice of mask and names it in the benchmark's label. */
void UseChoice(benchmark::State& state, unsigned mask)
{
    state.SetLabel(SelectSha256Implementation(mask));
}

void Sha256OneMiB(benchmark::State& state)
{
    UseChoice(state, static_cast<unsigned>(state.range(0)));
    const std::vector<unsigned char> data = Input(MIB);
    unsigned char out[32];
    for (auto _ : state) {
        Sha256Hasher().Append(data.data(), data.size()).Digest(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
    SelectSha256Implementation(MASK_ALL);
}
BENCHMARK(Sha256OneMiB)->ArgName("mask")->Arg(0)->Arg(1)->Arg(7);

void Sha256DoubleHash64Hasher(benchmark::State& state)
{
    UseChoice(state, MASK_ALL);
    std::vector<unsigned char> data = Input(64);
    Sha256Hasher hasher;
    for (auto _ : state) {
        hasher.Restart().Append(data.data(), 64).Digest(data.data());
        hasher.Restart().Append(data.data(), 32).Digest(data.data());
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(Sha256DoubleHash64Hasher);

/** Per message: the batch of range(1) messages under the choice of range(0). */
void Sha256DoubleHash64Batch(benchmark::State& state)
{
    UseChoice(state, static_cast<unsigned>(state.range(0)));
    const size_t count = static_cast<size_t>(state.range(1));
    std::vector<unsigned char> data = Input(64 * count);
    for (auto _ : state) {
        DoubleHash64Batch(data.data(), data.data(), count);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    SelectSha256Implementation(MASK_ALL);
}
// Count 1 is the one-way path; 8 is a whole 8-way (or four 2-way) call; 1024 a merkle level.
BENCHMARK(Sha256DoubleHash64Batch)
    ->ArgNames({"mask", "count"})
    ->ArgsProduct({{0, 1, 3, 7}, {1, 8, 1024}});

#if defined(HAVE_OPENSSL)

/** A reused digest context with the algorithm fetched once, OpenSSL's fastest road. */
class OpenSslSha256
{
public:
    OpenSslSha256() : m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_ctx(EVP_MD_CTX_new()) {}
    ~OpenSslSha256()
    {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    OpenSslSha256(const OpenSslSha256&) = delete;
    OpenSslSha256& operator=(const OpenSslSha256&) = delete;

    void Hash(const unsigned char* data, size_t len, unsigned char* out)
    {
        EVP_DigestInit_ex2(m_ctx, m_md, nullptr);
        EVP_DigestUpdate(m_ctx, data, len);
        EVP_DigestFinal_ex(m_ctx, out, nullptr);
    }

private:
    EVP_MD* m_md;
    EVP_MD_CTX* m_ctx;
};

void OpenSslSha256OneMiB(benchmark::State& state)
{
    const std::vector<unsigned char> data = Input(MIB);
    OpenSslSha256 sha;
    unsigned char out[32];
    for (auto _ : state) {
        sha.Hash(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}
BENCHMARK(OpenSslSha256OneMiB)->Teardown(ClearUpperVectorState);

void OpenSslSha256DoubleHash64(benchmark::State& state)
{
    std::vector<unsigned char> data = Input(64);
    OpenSslSha256 sha;
    for (auto _ : state) {
        sha.Hash(data.data(), 64, data.data());
        sha.Hash(data.data(), 32, data.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(OpenSslSha256DoubleHash64)->Teardown(ClearUpperVectorState);

#endif

} // namespace
