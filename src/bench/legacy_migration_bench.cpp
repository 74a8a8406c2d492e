// Migrating legacy key data of 2,000 loose keys and an HD chain to
// descriptor managers, against its anchor: setting up the same descriptors
// with the same keys in a fresh wallet in one database transaction. Each
// run writes into a wallet file of its own, made while the clock is paused.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <test/fixtures/legacy_keys.h>
#include <test/fixtures/wallet_storage.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

using namespace wallet;

namespace {

constexpr uint32_t LOOSE_KEYS = 2000;
constexpr uint32_t CHAIN_KEYS = 100; // on each branch
// The top bit of a child index marks hardened derivation in BIP32; H | 5 is hardened child 5.
constexpr uint32_t H{0x80000000};

/** The legacy data: keys with their metadata and the active chain. */
struct LegacyContent
{
    std::vector<std::pair<CKey, std::optional<KeyMetadata>>> keys;
    HDChain chain;

    LegacyContent()
    {
        // Runs before any key is made here.
        bench_keys::SetUp();
        for (uint32_t i = 0; i < LOOSE_KEYS; ++i) {
            // The counter overwrites the first four bytes and the other 28 stay 0x11, so the
            // secrets are distinct and even i = 0 gives a nonzero, valid one.
            std::vector<unsigned char> secret(32, 0x11);
            std::memcpy(secret.data(), &i, sizeof(i));
            CKey key;
            key.Set(std::span<const unsigned char>{secret}, true);
            keys.emplace_back(key, std::nullopt);
        }
        const CKey seed = wallet_test::LegacyKey(0xee);
        CExtKey master;
        master.SetSeed(std::span<const std::byte>{seed.begin(), seed.size()});
        const CKeyID seed_id = seed.DerivePubKey().ComputeKeyID();
        KeyMetadata seed_meta;
        seed_meta.hdKeypath = "s";
        // The seed's metadata names the seed's own key ID, the same ID that the derived keys and
        // the chain carry below.
        seed_meta.hd_seed_id = seed_id;
        keys.emplace_back(seed, seed_meta);
        for (uint32_t branch = 0; branch < 2; ++branch) {
            for (uint32_t i = 0; i < CHAIN_KEYS; ++i) {
                // Every step is hardened, and the path text below has to spell the same steps:
                // branch 1 and i = 7 derive {H, H | 1, H | 7} and read m/0'/1'/7'.
                const auto derived = DeriveExtKeyWithOrigin(master, {H, H | branch, H | i});
                KeyMetadata meta;
                meta.hd_seed_id = seed_id;
                meta.hdKeypath = "m/0'/" + std::to_string(branch) + "'/" + std::to_string(i) + "'";
                meta.key_origin = derived->second;
                meta.has_key_origin = true;
                keys.emplace_back(derived->first.key, meta);
            }
        }
        chain.seed_id = seed_id;
        // The keys use indexes 0 to 99 on each branch, so the counters stand at 100, the next
        // index to use.
        chain.nExternalChainCounter = CHAIN_KEYS;
        chain.nInternalChainCounter = CHAIN_KEYS;
    }

    // Builds a fresh manager from the shared content: 2,000 loose keys, the seed and 200 derived
    // keys, 2,201 in all. Loose keys have no metadata and skip that call. The manager is given the
    // storage by reference, so the storage must outlive it.
    std::unique_ptr<LegacyDataSPKM> Load(WalletStorage& storage) const
    {
        auto legacy = std::make_unique<LegacyDataSPKM>(storage);
        for (const auto& [key, meta] : keys) {
            legacy->LoadKey(key, key.DerivePubKey());
            if (meta) legacy->LoadKeyMeta(key.DerivePubKey().ComputeKeyID(), *meta);
        }
        legacy->LoadActiveHDChain(chain);
        return legacy;
    }
};

/** A wallet file of its own for each run. */
class RunWallets
{
public:
    RunWallets() : m_dir{UniqueBenchDir("zarnock_bench_migration_")} {}
    ~RunWallets()
    {
        // The wallet is closed before its directory is deleted.
        m_storage.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Destroys the previous storage, so the reference returned earlier, and every manager built on
    // it, must no longer be in use when this is called again.
    wallet_test::TestWalletStorage& Next()
    {
        m_storage.reset();
        const auto folder = m_dir / std::to_string(m_count++);
        std::filesystem::create_directories(folder);
        m_storage = std::make_unique<wallet_test::TestWalletStorage>(folder / "wallet.dat");
        return *m_storage;
    }

private:
    std::filesystem::path m_dir;
    size_t m_count{0};
    std::unique_ptr<wallet_test::TestWalletStorage> m_storage;
};

const LegacyContent& Content()
{
    static const LegacyContent content;
    return content;
}

void LegacyMigrateToDescriptors(benchmark::State& state)
{
    const auto& content = Content();
    RunWallets wallets;
    for (auto _ : state) {
        state.PauseTiming();
        // Setup is kept off the clock. The manager is local to the pass, so it is gone before the
        // next call replaces its storage.
        auto legacy = content.Load(wallets.Next());
        state.ResumeTiming();
        auto data = legacy->MigrateToDescriptor();
        // Expects 2,003 managers; beyond the loose keys, the content holds one seed and two chain
        // branches.
        if (!data || data->spendable_managers.size() != LOOSE_KEYS + 3)
            state.SkipWithError("migration failed");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(LegacyMigrateToDescriptors)->Unit(benchmark::kMillisecond);

void LegacyMigrateToDescriptorsAnchor(benchmark::State& state)
{
    const auto& content = Content();
    // The descriptors a migration makes, with their ends and keys.
    struct Made
    {
        std::string text;
        int32_t end;
        FlatSigningProvider keys;
    };
    // Filled by one untimed migration, so that the anchor works from the very descriptors, range
    // ends and keys that a migration yields.
    std::vector<Made> made;
    RunWallets wallets;
    {
        // The enclosing block ends the life of the manager and its result before the loop asks for
        // a new wallet and destroys this one.
        auto legacy = content.Load(wallets.Next());
        const auto data = legacy->MigrateToDescriptor();
        if (!data) {
            state.SkipWithError("migration failed");
            return;
        }
        for (const auto& manager : data->spendable_managers) {
            const WalletDescriptor w_desc = manager->GetWalletDescriptor();
            Made m{w_desc.descriptor->ToString(), w_desc.GetEnd(), {}};
            m.keys.keys = manager->GetKeys();
            made.push_back(std::move(m));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto& storage = wallets.Next();
        state.ResumeTiming();
        // Declared before the managers, so it is destroyed after them at the end of the pass.
        WalletBatch batch{storage.Database()};
        // One transaction spans all the managers, and its commit is inside the timed part.
        if (!batch.TxnBegin()) state.SkipWithError("begin failed");
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
        for (const auto& m : made) {
            FlatSigningProvider parsed_keys;
            std::string error;
            auto descs = ParseDescriptorString(m.text, parsed_keys, error, true);
            // at() throws if parsing gave no descriptor, so a bad text cannot pass unnoticed.
            WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(descs.at(0))}, 0};
            // Carries over the end that the migrated manager reported, so both sides cover the
            // same range.
            w_desc.SetEnd(m.end);
            // The keys come from the migration result in m.keys; parsed_keys only serves the
            // parser.
            managers.push_back(
                DescriptorScriptPubKeyMan::CreateFromDescriptor(storage, batch, w_desc, 0, m.keys));
        }
        if (!batch.TxnCommit()) state.SkipWithError("commit failed");
        benchmark::DoNotOptimize(managers);
    }
}
BENCHMARK(LegacyMigrateToDescriptorsAnchor)->Unit(benchmark::kMillisecond);

} // namespace
