// The address commands through their rows of the wallet command table,
// each beside its anchor: getnewaddress beside one descriptor derivation and
// the SQLite writes of its records through the SQLite C API; keypoolrefill
// 10000 on a fresh wallet beside deriving the same scripts from the
// wallet's descriptors in a loop; getaddressinfo of an owned address beside
// IsMine and InferDescriptorFromScript alone.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <bench/bench_rpc_wallet.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** One descriptor wallet with the eight default managers of `window`
 *  scripts each, registered in a wallet context of its own. */
class AddressBench : public RpcWalletBench
{
public:
    explicit AddressBench(int64_t window) : RpcWalletBench{"zarnock_address_bench_", {.keypool = window}} {}

    //! The active receiving manager's descriptor of the default type.
    wallet::WalletDescriptor ReceiveDescriptor() const
    {
        auto* manager{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(
            wallet->ActiveManagerFor(OutputType::BECH32, /*internal=*/false))};
        return manager->GetWalletDescriptor();
    }
};

UniValue NoParams() { return UniValue{UniValue::JARR}; }

void GetNewAddressThroughTable(benchmark::State& state)
{
    AddressBench bench{1000};
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.Call("getnewaddress", NoParams()));
}
BENCHMARK(GetNewAddressThroughTable)->Unit(benchmark::kMicrosecond);

//! The records a new receiving address writes: the descriptor's record
//! (its next index), the derived key of the index moved into the window, the
//! descriptor's record again (its new end), and the address book's purpose
//! and name, each committed on its own as the wallet's batches do.
void GetNewAddressAnchor(benchmark::State& state)
{
    AddressBench bench{1000};
    const wallet::WalletDescriptor desc{bench.ReceiveDescriptor()};
    const std::filesystem::path file{bench.Dir() / "anchor.sqlite"};
    sqlite3* db{nullptr};
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA locking_mode = exclusive; PRAGMA fullfsync = true", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert{nullptr};
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main VALUES(?, ?)", -1, &insert, nullptr);
    const std::vector<std::pair<size_t, size_t>> records{{40, 180}, {120, 80}, {40, 180}, {60, 8}, {60, 2}};
    int index{1000};
    for (auto _ : state) {
        // Beyond the window: derived from the cached account key, as the
        // top-up derives the index it moves into the window.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!desc.descriptor->ExpandFromCache(index, desc.key_cache, scripts, out) || scripts.empty()) {
            state.SkipWithError("the cache does not expand the index");
            break;
        }
        benchmark::DoNotOptimize(scripts);
        for (const auto& [key_size, value_size] : records) {
            std::vector<unsigned char> key(key_size, static_cast<unsigned char>(index));
            key[0] = static_cast<unsigned char>(key_size);
            const std::vector<unsigned char> value(value_size, 7);
            sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        ++index;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(GetNewAddressAnchor)->Unit(benchmark::kMicrosecond);

void KeypoolRefillThroughTable(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto bench{std::make_unique<AddressBench>(1)};
        UniValue params{UniValue::JARR};
        params.append(10000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bench->Call("keypoolrefill", std::move(params)));
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(KeypoolRefillThroughTable)->Unit(benchmark::kMillisecond)->Iterations(1);

//! The same 8 x 10,000 scripts from the eight descriptors, through each
//! descriptor's cached account key as the top-up derives them.
void KeypoolRefillAnchor(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto bench{std::make_unique<AddressBench>(1)};
        std::vector<wallet::WalletDescriptor> descs;
        for (wallet::ScriptPubKeyMan* manager : bench->wallet->ActiveManagers()) {
            descs.push_back(dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(manager)->GetWalletDescriptor());
        }
        state.ResumeTiming();
        size_t count{0};
        for (const wallet::WalletDescriptor& desc : descs) {
            for (int i = 1; i < 10001; ++i) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                desc.descriptor->ExpandFromCache(i, desc.key_cache, scripts, out);
                count += scripts.size();
            }
        }
        benchmark::DoNotOptimize(count);
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(KeypoolRefillAnchor)->Unit(benchmark::kMillisecond)->Iterations(1);

void GetAddressInfoThroughTable(benchmark::State& state)
{
    AddressBench bench{100};
    UniValue params{UniValue::JARR};
    params.append(bench.Call("getnewaddress", NoParams()).get_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.Call("getaddressinfo", params));
}
BENCHMARK(GetAddressInfoThroughTable)->Unit(benchmark::kMicrosecond);

void GetAddressInfoAnchor(benchmark::State& state)
{
    AddressBench bench{100};
    const CScript script{
        ScriptForDestination(ParseDestination(bench.Call("getnewaddress", NoParams()).get_str()))};
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        benchmark::DoNotOptimize(wallet.IsMine(script));
        const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderForScript(script)};
        benchmark::DoNotOptimize(InferDescriptorFromScript(script, *provider));
    }
}
BENCHMARK(GetAddressInfoAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
