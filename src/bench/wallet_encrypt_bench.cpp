// walletpassphrase through its row of the wallet command table beside one
// derivation of the passphrase at the wallet's own iteration count (the
// derivation should dominate the command), and signmessage through its row
// beside one recoverable signature of the same message hash.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/keys/signmessage.h>
#include <common/rpc/request.h>
#include <crypto/memory/secure.h>
#include <node/rpc/server.h>
#include <util/threads/scheduler.h>
#include <util/threads/sync.h>
#include <wallet/crypter/crypter.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string PASSPHRASE{"a passphrase for the benchmarks"};
const std::string MESSAGE{"the message that the benchmarks sign"};

/** An encrypted descriptor wallet over its own SQLite file, without a node,
 *  registered in a wallet context whose scheduler nobody runs (the relock
 *  tasks only queue), and the command rows. */
class EncryptedWalletBench
{
public:
    // Builds the wallet in the order its parts need: file, wallet, descriptor keys, encryption and
    // then registration, so that the context is only ever given an encrypted wallet.
    EncryptedWalletBench() : m_dir{UniqueBenchDir("zarnock_wallet_encrypt_bench_")}
    {
        bench_keys::SetUp();
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::OpenSQLiteDatabase(m_dir, wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error(error.untranslated);
        // The wallet takes over the database, so the file stays in use until the wallet is
        // released. The custom deleter runs when the last shared pointer goes.
        wallet.reset(new wallet::CWallet(nullptr, "bench", std::move(db)), wallet::ReleaseWalletInstance);
        // Has to come before the descriptor managers are set up, since they fill their key ranges
        // to this size. A small pool keeps the set-up short.
        wallet->m_keypool_size = 10;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        if (!wallet->EncryptWallet(SecureString{PASSPHRASE.begin(), PASSPHRASE.end()})) {
            throw std::runtime_error("encryption failed");
        }
        m_context.scheduler = &m_scheduler;
        wallet::RegisterLoadedWallet(m_context, wallet);
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            // The rows are found once here, so the timed calls do not include the search. The
            // pointers rely on the command table staying in place.
            if (row.name == "walletpassphrase") walletpassphrase = &row;
            if (row.name == "signmessage") signmessage = &row;
        }
        if (!walletpassphrase || !signmessage) throw std::runtime_error("missing command rows");
    }
    ~EncryptedWalletBench()
    {
        {
            // The context's share of the wallet goes first, and the inner scope frees the mutex
            // before the wallet is released. The reset that follows then drops this object's own
            // share, and the directory is removed last, once the database is no longer needed.
            LockGuard lock{m_context.loaded_wallets_mutex};
            m_context.loaded_wallets.clear();
        }
        wallet.reset();
        std::filesystem::remove_all(m_dir);
    }

    UniValue Run(const CRPCCommand& row, const std::string& name, UniValue params)
    {
        JSONRPCRequest request;
        request.method_name = name;
        request.params = std::move(params);
        // The last part of the path selects the wallet and must match the name given to it in the
        // constructor.
        request.uri = "/wallet/bench";
        request.context = &m_context;
        UniValue result;
        ExecuteRPCCommand(row, request, result, true);
        return result;
    }
    UniValue Unlock()
    {
        UniValue params{UniValue::JARR};
        params.append(PASSPHRASE);
        // The timeout in seconds, about 1,157 days. It is a required argument of the command, but
        // no relock comes of it here because the scheduler is not run.
        params.append(100000000);
        return Run(*walletpassphrase, "walletpassphrase", std::move(params));
    }

private:
    std::filesystem::path m_dir;
    CScheduler m_scheduler;
    wallet::WalletContext m_context;

public:
    std::shared_ptr<wallet::CWallet> wallet;
    const CRPCCommand* walletpassphrase{nullptr};
    const CRPCCommand* signmessage{nullptr};
};

void WalletPassphraseThroughTable(benchmark::State& state)
{
    EncryptedWalletBench bench;
    for (auto _ : state) {
        // Nothing locks the wallet between rounds, so from the second round on the command meets a
        // wallet that is already unlocked.
        benchmark::DoNotOptimize(bench.Unlock());
    }
}
BENCHMARK(WalletPassphraseThroughTable)->Unit(benchmark::kMillisecond);

void PassphraseDerivationAnchor(benchmark::State& state)
{
    EncryptedWalletBench bench;
    // Encryption has stored a master key record, so the map is not empty. The copy supplies the
    // salt, iteration count and method that this wallet's own unlocking would use.
    const wallet::CMasterKey record{bench.wallet->m_master_keys.begin()->second};
    const SecureString passphrase{PASSPHRASE.begin(), PASSPHRASE.end()};
    for (auto _ : state) {
        wallet::KeyCrypter crypter;
        benchmark::DoNotOptimize(crypter.DeriveKeyFromPassphrase(
            passphrase, record.vchSalt, record.nDeriveIterations, record.nDerivationMethod));
    }
}
BENCHMARK(PassphraseDerivationAnchor)->Unit(benchmark::kMillisecond);

//! The bench wallet unlocked, with a key-hash address of its own.
struct SigningSetup
{
    EncryptedWalletBench bench;
    std::string address;

    SigningSetup()
    {
        bench.Unlock();
        // signmessage works only with key-hash addresses, hence the legacy type; a witness address
        // would be refused.
        const auto dest{bench.wallet->NewReceiveDestination(OutputType::LEGACY, "")};
        if (!dest) throw std::runtime_error("no address");
        address = FormatDestination(*dest);
    }
};

void SignMessageThroughTable(benchmark::State& state)
{
    SigningSetup setup;
    for (auto _ : state) {
        // Rebuilt each round because Run takes the parameters over by move, so this small cost is
        // part of the timing.
        UniValue params{UniValue::JARR};
        params.append(setup.address);
        params.append(MESSAGE);
        benchmark::DoNotOptimize(setup.bench.Run(*setup.bench.signmessage, "signmessage", std::move(params)));
    }
}
BENCHMARK(SignMessageThroughTable)->Unit(benchmark::kMicrosecond);

void CompactSignatureAnchor(benchmark::State& state)
{
    // A compressed key like the wallet's: the signature costs the same
    // whichever key makes it.
    bench_keys::SetUp();
    const CKey key{CKey::GenerateRandom(true)};
    // Hashed once outside the loop, so that the rounds time the signature alone, while the command
    // hashes the message on each call.
    const uint256 digest{ComputeMessageHash(MESSAGE)};
    for (auto _ : state) {
        std::vector<unsigned char> signature;
        benchmark::DoNotOptimize(key.SignRecoverable(digest, signature));
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK(CompactSignatureAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
