// The key managers against the code under them: a top-up of 1,000 indexes of
// a wpkh() descriptor on a real wallet file against expanding the same
// indexes with the descriptor code alone; ownership over a 10,000-script
// window against a plain hash-set lookup; and the passphrase derivation at
// 25,000 iterations against a bare SHA-512 loop.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <common/chainparams/selection.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_cache.h>
#include <crypto/hash/sha512.h>
#include <wallet/crypter/crypter.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

using namespace wallet;

namespace {

constexpr int TOPUP_INDEXES = 1000;
constexpr int WINDOW = 10000;
constexpr uint32_t ROUNDS = 25000;

const std::string XPUB =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD"
    "265TMg7usUDFdp6W1EGMcet8";

std::shared_ptr<Descriptor> ParseWpkh()
{
    FlatSigningProvider out;
    std::string error;
    auto descs = ParseDescriptorString("wpkh(" + XPUB + "/0/*)", out, error, false);
    if (descs.size() != 1) std::abort();
    return std::shared_ptr<Descriptor>(std::move(descs[0]));
}

/** An unencrypted watch-only wallet over a real SQLite file. */
class BenchWalletStorage : public WalletStorage
{
public:
    BenchWalletStorage()
    {
        SelectChainParams(ChainType::Main);
        DatabaseStatus status;
        bilingual_str error;
        m_db = OpenSQLiteDatabase(m_dir, DatabaseOptions{}, status, error);
        if (!m_db) throw std::runtime_error(error.untranslated);
    }
    ~BenchWalletStorage() override
    {
        m_db.reset();
        std::filesystem::remove_all(m_dir);
    }
    std::string DisplayName() const override { return "bench"; }
    WalletDatabase& Database() const override { return *m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (flag & WALLET_FLAG_DESCRIPTORS) != 0; }
    void ClearBlankFlag(WalletBatch&) override {}
    bool WithMasterKey(const std::function<bool(const CKeyingMaterial&)>&) const override { return false; }
    bool HasMasterKeys() const override { return false; }
    bool IsWalletLocked() const override { return false; }
    void RegisterManagerScripts(const std::set<CScript>&, ScriptPubKeyMan*) override {}

private:
    std::filesystem::path m_dir{UniqueBenchDir("zarnock_bench_walletkeys_")};
    std::unique_ptr<WalletDatabase> m_db;
};

/** A new manager's first top-up: 1,000 indexes derived, indexed, their
 *  cache entries and the record written and committed. */
void WalletTopUpWpkh1000(benchmark::State& state)
{
    bench_keys::SetUp();
    BenchWalletStorage storage;
    const std::shared_ptr<Descriptor> desc = ParseWpkh();
    for (auto _ : state) {
        WalletDescriptor record(desc, 1000);
        DescriptorScriptPubKeyMan spkm(storage, record, TOPUP_INDEXES);
        if (!spkm.TopUpKeys()) state.SkipWithError("top-up failed");
        benchmark::DoNotOptimize(spkm.CachedRangeEnd());
    }
}
BENCHMARK(WalletTopUpWpkh1000)->Unit(benchmark::kMillisecond);

/** The anchor: the descriptor alone expands the same indexes, the first
 *  into a fresh cache and the others from it, as cheaply as it can. */
void DescriptorExpandWpkhFresh1000(benchmark::State& state)
{
    bench_keys::SetUp();
    SelectChainParams(ChainType::Main);
    const std::shared_ptr<Descriptor> desc = ParseWpkh();
    for (auto _ : state) {
        DescriptorCache cache;
        std::vector<CScript> first;
        FlatSigningProvider first_out;
        if (!desc->Expand(0, EMPTY_SIGNING_PROVIDER, first, first_out, &cache)) state.SkipWithError("expand");
        for (int pos = 1; pos < TOPUP_INDEXES; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc->ExpandFromCache(pos, cache, scripts, out)) state.SkipWithError("expand");
            benchmark::DoNotOptimize(scripts.data());
        }
    }
}
BENCHMARK(DescriptorExpandWpkhFresh1000)->Unit(benchmark::kMillisecond);

/** The window's scripts, in derivation order. */
std::vector<CScript> WindowScripts(const DescriptorScriptPubKeyMan& spkm)
{
    const WalletDescriptor record = spkm.GetWalletDescriptor();
    std::vector<CScript> scripts;
    for (int32_t pos = 0; pos < record.GetEnd(); ++pos) {
        std::vector<CScript> at_pos;
        FlatSigningProvider out;
        if (!record.descriptor->ExpandFromCache(pos, record.key_cache, at_pos, out)) std::abort();
        scripts.insert(scripts.end(), at_pos.begin(), at_pos.end());
    }
    return scripts;
}

/** IsMine of every script of a 10,000-script window. */
void WalletIsMine10000(benchmark::State& state)
{
    bench_keys::SetUp();
    BenchWalletStorage storage;
    WalletDescriptor record(ParseWpkh(), 1000);
    DescriptorScriptPubKeyMan spkm(storage, record, WINDOW);
    if (!spkm.TopUpKeys()) std::abort();
    const std::vector<CScript> scripts = WindowScripts(spkm);
    for (auto _ : state) {
        size_t mine = 0;
        for (const CScript& script : scripts)
            mine += spkm.IsMine(script);
        if (mine != scripts.size()) state.SkipWithError("not mine");
        benchmark::DoNotOptimize(mine);
    }
    state.counters["scripts"] = static_cast<double>(scripts.size());
}
BENCHMARK(WalletIsMine10000)->Unit(benchmark::kMicrosecond);

/** The anchor: the same lookups in a plain salted hash set of the scripts. */
void ScriptHashSetLookup10000(benchmark::State& state)
{
    bench_keys::SetUp();
    BenchWalletStorage storage;
    WalletDescriptor record(ParseWpkh(), 1000);
    DescriptorScriptPubKeyMan spkm(storage, record, WINDOW);
    if (!spkm.TopUpKeys()) std::abort();
    const std::vector<CScript> scripts = WindowScripts(spkm);
    const std::unordered_set<CScript, SaltedScriptHasher> set(scripts.begin(), scripts.end());
    for (auto _ : state) {
        size_t mine = 0;
        for (const CScript& script : scripts)
            mine += set.count(script);
        if (mine != scripts.size()) state.SkipWithError("not found");
        benchmark::DoNotOptimize(mine);
    }
    state.counters["scripts"] = static_cast<double>(scripts.size());
}
BENCHMARK(ScriptHashSetLookup10000)->Unit(benchmark::kMicrosecond);

const SecureString PASSPHRASE{"correct horse battery staple"};
const std::vector<unsigned char> SALT{1, 2, 3, 4, 5, 6, 7, 8};

/** Key and IV from a passphrase at 25,000 iterations. */
void CrypterDerive25000(benchmark::State& state)
{
    for (auto _ : state) {
        KeyCrypter crypter;
        if (!crypter.DeriveKeyFromPassphrase(PASSPHRASE, SALT, ROUNDS, DERIVATION_METHOD_SHA512)) {
            state.SkipWithError("derivation failed");
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CrypterDerive25000)->Unit(benchmark::kMillisecond);

/** The anchor: the same SHA-512 chain, bare. */
void Sha512Chain25000(benchmark::State& state)
{
    unsigned char digest[CSHA512::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA512()
            .Append(reinterpret_cast<const unsigned char*>(PASSPHRASE.data()), PASSPHRASE.size())
            .Append(SALT.data(), SALT.size())
            .Digest(digest);
        for (uint32_t i = 1; i < ROUNDS; ++i)
            CSHA512().Append(digest, sizeof(digest)).Digest(digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(Sha512Chain25000)->Unit(benchmark::kMillisecond);

} // namespace
