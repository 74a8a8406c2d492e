// The funding, PSBT and fee-bumping commands through their rows of the
// wallet command table, on a wallet of 1,000 confirmed coins over an
// in-process regtest node, each beside its anchor:
//
// FundRawTransaction1000: fundrawtransaction of one 500,000-pel payment
// (change to a fixed address, 2 pel/vB), beside FundChooseInputs1000, the
// coin selection alone on the same coins (gathered once) and target.
//
// WalletProcessPsbt100: walletprocesspsbt (fill, sign, finalise) of a bare
// PSBT spending 100 of the coins, beside SignPsbtInputs100, signing the same
// 100 inputs alone with the wallet's keys.
//
// SendAll1000: sendall of every coin to one address, returning the signed
// transaction without adding it to the wallet (so that every run sweeps the
// same coins), beside SignSweepInputs1000, signing the same transaction's
// 1,000 inputs alone.
//
// BumpFee: bumpfee of an unconfirmed one-input payment with the default
// new rate (each run bumps the replacement of the run before, so that
// there is always an unbumped transaction), beside CreateAndSignBump,
// creating and signing the replacement of another such payment with the
// fee bumper directly. CreateSignAndCommitBump adds the fee bumper's commit
// of the replacement into the wallet file (bumping its own chain of
// replacements, as BumpFee does), for the split between the command and the
// commit.
//
// SyncedBumpRecords: the database transaction alone that a bump's commit
// makes, one synced transaction through a new batch rewriting the records
// it writes (the order counter, a replacement's record with its variant,
// the original's record with its replaced mark) with the content they
// already hold. It is the part of BumpFee that is the file's durability
// rather than wallet work: with the wallet file's journal and sync
// settings one such transaction syncs the file four times.
#include <bench/bench_spend_node.h>
#include <common/keys/key_io.h>
#include <common/rpc/request.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/feebumper/feebumper.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace bench_spend;

constexpr int COINS{1000};
constexpr CAmount PAYMENT{500000};

/** A wallet of 1,000 coins, borrowed by a wallet context for the command
 *  rows. */
class FundingBench
{
public:
    FundingBench() : m_bench{COINS}
    {
        m_context.chain = &m_bench.Chain();
        if (!wallet::RegisterLoadedWallet(
                m_context, std::shared_ptr<wallet::CWallet>(&Wallet(), [](wallet::CWallet*) {}))) {
            throw std::runtime_error("register");
        }
    }
    ~FundingBench()
    {
        LockGuard lock{m_context.loaded_wallets_mutex};
        m_context.loaded_wallets.clear();
    }

    SpendBench& Spend() { return m_bench; }
    wallet::CWallet& Wallet() { return m_bench.Wallet(); }
    //! The row of `name`.
    static const CRPCCommand& Row(const std::string& name)
    {
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == name) return row;
        }
        throw std::runtime_error("no row " + name);
    }
    //! The request of `name` with `params` to the wallet.
    JSONRPCRequest Request(const std::string& name, UniValue params)
    {
        JSONRPCRequest request;
        request.method_name = name;
        request.uri = "/wallet/bench";
        request.context = std::any{&m_context};
        request.params = std::move(params);
        return request;
    }
    //! Runs the request as the server does; a command error is thrown as text.
    static UniValue Run(const CRPCCommand& row, const JSONRPCRequest& request)
    {
        UniValue result;
        try {
            ExecuteRPCCommand(row, request, result, true);
        } catch (const UniValue& error) {
            throw std::runtime_error(request.method_name + ": " + error.to_json());
        }
        return result;
    }
    /** The first `count` made-up coins of the wallet (not its coinbases),
     *  in outpoint order, and their total value. */
    std::vector<COutPoint> Coins(size_t count, CAmount& total)
    {
        std::vector<std::pair<COutPoint, CAmount>> coins;
        {
            LockGuard lock{Wallet().m_wallet_mutex};
            for (const auto& [outpoint, output] : Wallet().m_wallet_outputs) {
                if (output.txout.get().nValue < COIN) coins.emplace_back(outpoint, output.txout.get().nValue);
            }
        }
        std::sort(coins.begin(), coins.end());
        if (coins.size() < count) throw std::runtime_error("too few coins");
        std::vector<COutPoint> out;
        total = 0;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(coins[i].first);
            total += coins[i].second;
        }
        return out;
    }

private:
    SpendBench m_bench;
    wallet::WalletContext m_context;
};

FundingBench& Bench()
{
    static FundingBench bench;
    return bench;
}

//! The bumps get a wallet of their own: their replacements' change would
//! otherwise join the sweep.
FundingBench& BumpBench()
{
    static FundingBench bench;
    return bench;
}

//! The transaction of `hex` with its scripts and witnesses cleared.
CMutableTransaction Unsigned(const std::string& hex)
{
    CMutableTransaction tx;
    if (!TransactionFromHex(tx, hex, /*try_no_witness=*/false, /*try_witness=*/true))
        throw std::runtime_error("decode");
    for (CTxIn& in : tx.vin) {
        in.scriptSig.clear();
        in.scriptWitness.SetNull();
    }
    return tx;
}

void SignAlone(benchmark::State& state, const wallet::CWallet& wallet, const CMutableTransaction& unsigned_tx)
{
    for (auto _ : state) {
        CMutableTransaction tx{unsigned_tx};
        LockGuard lock{wallet.m_wallet_mutex};
        if (!wallet.SignWalletInputs(tx)) return state.SkipWithError("sign");
        benchmark::DoNotOptimize(tx);
    }
}

// ---- fundrawtransaction ----

void FundRawTransaction1000(benchmark::State& state)
{
    FundingBench& bench{Bench()};
    CMutableTransaction sketch;
    sketch.version = 2;
    sketch.vout.emplace_back(PAYMENT, ScriptForDestination(bench.Spend().payee));
    UniValue options{UniValue::JOBJ};
    options.append_pair("changeAddress", FormatDestination(bench.Spend().change));
    options.append_pair("fee_rate", RATE / 1000);
    UniValue params{UniValue::JARR};
    params.append(TransactionToHex(CTransaction{sketch}));
    params.append(std::move(options));
    const CRPCCommand& row{FundingBench::Row("fundrawtransaction")};
    const JSONRPCRequest request{bench.Request("fundrawtransaction", std::move(params))};
    for (auto _ : state) {
        UniValue result{FundingBench::Run(row, request)};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(FundRawTransaction1000)->Unit(benchmark::kMillisecond);

void FundChooseInputs1000(benchmark::State& state) { RunPaymentSelection(state, Bench().Spend(), PAYMENT); }
BENCHMARK(FundChooseInputs1000)->Unit(benchmark::kMillisecond);

// ---- walletprocesspsbt ----

//! An unsigned transaction spending the first 100 coins to the payee.
const CMutableTransaction& HundredInputs()
{
    static const CMutableTransaction tx{[] {
        FundingBench& bench{Bench()};
        CAmount total{0};
        CMutableTransaction out;
        out.version = 2;
        for (const COutPoint& coin : bench.Coins(100, total))
            out.vin.emplace_back(coin, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        out.vout.emplace_back(total - 100000, ScriptForDestination(bench.Spend().payee));
        return out;
    }()};
    return tx;
}

void WalletProcessPsbt100(benchmark::State& state)
{
    FundingBench& bench{Bench()};
    UniValue params{UniValue::JARR};
    params.append(EncodePSBTToBase64(PartiallySignedTransaction{HundredInputs(), /*version=*/2}));
    const CRPCCommand& row{FundingBench::Row("walletprocesspsbt")};
    const JSONRPCRequest request{bench.Request("walletprocesspsbt", std::move(params))};
    for (auto _ : state) {
        UniValue result{FundingBench::Run(row, request)};
        if (!result["complete"].read_bool()) return state.SkipWithError("incomplete");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(WalletProcessPsbt100)->Unit(benchmark::kMillisecond);

void SignPsbtInputs100(benchmark::State& state) { SignAlone(state, Bench().Wallet(), HundredInputs()); }
BENCHMARK(SignPsbtInputs100)->Unit(benchmark::kMillisecond);

// ---- sendall ----

JSONRPCRequest SweepRequest(FundingBench& bench)
{
    UniValue recipients{UniValue::JARR};
    recipients.append(FormatDestination(bench.Spend().payee));
    UniValue options{UniValue::JOBJ};
    options.append_pair("add_to_wallet", false);
    UniValue params{UniValue::JARR};
    params.append(std::move(recipients));
    params.append(UniValue{});
    params.append(UniValue{});
    params.append(RATE / 1000);
    params.append(std::move(options));
    return bench.Request("sendall", std::move(params));
}

void SendAll1000(benchmark::State& state)
{
    FundingBench& bench{Bench()};
    const CRPCCommand& row{FundingBench::Row("sendall")};
    const JSONRPCRequest request{SweepRequest(bench)};
    for (auto _ : state) {
        UniValue result{FundingBench::Run(row, request)};
        if (!result["complete"].read_bool()) return state.SkipWithError("incomplete");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(SendAll1000)->Unit(benchmark::kMillisecond);

void SignSweepInputs1000(benchmark::State& state)
{
    FundingBench& bench{Bench()};
    static const CMutableTransaction sweep{
        Unsigned(FundingBench::Run(FundingBench::Row("sendall"), SweepRequest(bench))["hex"].get_str())};
    if (sweep.vin.size() != COINS) return state.SkipWithError("the sweep does not spend every coin");
    SignAlone(state, bench.Wallet(), sweep);
}
BENCHMARK(SignSweepInputs1000)->Unit(benchmark::kMillisecond);

// ---- bumpfee ----

/** An unconfirmed one-input payment of the bump wallet spending the
 *  coinbase of `height`, as the wallet records a transaction it sent. */
Txid UnconfirmedPayment(FundingBench& bench, int height)
{
    wallet::CCoinControl control{bench.Spend().Control()};
    control.AddPresetInput(bench.Spend().RealCoin(height));
    control.m_add_inputs = false;
    auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.Spend().payee, COIN / 2, false}},
                                                   std::nullopt, control, /*sign=*/true);
    if (!created) throw std::runtime_error(util::ResultErrorMessage(created).untranslated);
    LockGuard lock{bench.Wallet().m_wallet_mutex};
    bench.Spend().Insert(created->tx, wallet::TxStateInMempool{});
    return created->tx->GetHash();
}

/** Removes a transaction that a bump replaced from the wallet, outside the
 *  timing. Each bump spends the input of the one before, so without this
 *  every bump would find one more spender of that input than the last, and
 *  the cost of an iteration would grow with the number run before it. */
void DropReplaced(benchmark::State& state, FundingBench& bench, const Txid& replaced)
{
    state.PauseTiming();
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    if (!w.RemoveTxs({replaced})) throw std::runtime_error("removing the replaced transaction");
    state.ResumeTiming();
}

void BumpFee(benchmark::State& state)
{
    FundingBench& bench{BumpBench()};
    static Txid latest{UnconfirmedPayment(bench, 1)};
    const CRPCCommand& row{FundingBench::Row("bumpfee")};
    for (auto _ : state) {
        UniValue params{UniValue::JARR};
        params.append(latest.HexText());
        UniValue result{FundingBench::Run(row, bench.Request("bumpfee", std::move(params)))};
        benchmark::DoNotOptimize(result);
        DropReplaced(state, bench, latest);
        latest = Txid::FromUint256(HashFromHex(result["txid"].get_str()).value());
    }
}
BENCHMARK(BumpFee)->Unit(benchmark::kMillisecond);

void CreateAndSignBump(benchmark::State& state)
{
    FundingBench& bench{BumpBench()};
    static const Txid old{UnconfirmedPayment(bench, 2)};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction mtx;
        const auto result =
            wallet::feebumper::CreateFeeBumpTransaction(bench.Wallet(), old, wallet::CCoinControl{}, errors,
                                                        old_fee, new_fee, mtx, /*require_mine=*/true, {});
        if (result != wallet::feebumper::Result::Ok)
            return state.SkipWithError(errors.at(0).untranslated.c_str());
        if (!wallet::feebumper::SignBumpTransaction(bench.Wallet(), mtx)) return state.SkipWithError("sign");
        benchmark::DoNotOptimize(mtx);
    }
}
BENCHMARK(CreateAndSignBump)->Unit(benchmark::kMillisecond);

void CreateSignAndCommitBump(benchmark::State& state)
{
    FundingBench& bench{BumpBench()};
    static Txid latest{UnconfirmedPayment(bench, 3)};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction mtx;
        wallet::CCoinControl control;
        control.m_replaceable = true;
        const auto result = wallet::feebumper::CreateFeeBumpTransaction(
            bench.Wallet(), latest, control, errors, old_fee, new_fee, mtx, /*require_mine=*/true, {});
        if (result != wallet::feebumper::Result::Ok)
            return state.SkipWithError(errors.at(0).untranslated.c_str());
        if (!wallet::feebumper::SignBumpTransaction(bench.Wallet(), mtx)) return state.SkipWithError("sign");
        Txid bumped;
        if (wallet::feebumper::CommitBumpTransaction(bench.Wallet(), latest, std::move(mtx), errors,
                                                     bumped) != wallet::feebumper::Result::Ok) {
            return state.SkipWithError("commit");
        }
        DropReplaced(state, bench, latest);
        latest = bumped;
    }
}
BENCHMARK(CreateSignAndCommitBump)->Unit(benchmark::kMillisecond);

/** A payment of the bump wallet (spending the coinbase of `height`)
 *  bumped once by the fee bumper: the original, marked replaced, and its
 *  replacement. */
std::pair<Txid, Txid> BumpedPair(FundingBench& bench, int height)
{
    const Txid old{UnconfirmedPayment(bench, height)};
    std::vector<bilingual_str> errors;
    CAmount old_fee{0}, new_fee{0};
    CMutableTransaction mtx;
    if (wallet::feebumper::CreateFeeBumpTransaction(bench.Wallet(), old, wallet::CCoinControl{}, errors, old_fee,
                                                    new_fee, mtx, /*require_mine=*/true,
                                                    {}) != wallet::feebumper::Result::Ok ||
        !wallet::feebumper::SignBumpTransaction(bench.Wallet(), mtx)) {
        throw std::runtime_error("bumping the payment");
    }
    Txid bumped;
    if (wallet::feebumper::CommitBumpTransaction(bench.Wallet(), old, std::move(mtx), errors, bumped) !=
            wallet::feebumper::Result::Ok ||
        !errors.empty()) {
        throw std::runtime_error("committing the bump");
    }
    return {old, bumped};
}

void SyncedBumpRecords(benchmark::State& state)
{
    FundingBench& bench{BumpBench()};
    static const std::pair<Txid, Txid> pair{BumpedPair(bench, 4)};
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    const wallet::CWalletTx& original{*w.GetWalletTx(pair.first)};
    const wallet::CWalletTx& replacement{*w.GetWalletTx(pair.second)};
    for (auto _ : state) {
        wallet::WalletBatch batch{w.Database()};
        if (!batch.TxnBegin() || !batch.WriteOrderPosNext(w.m_next_order_pos) ||
            !batch.WriteTxWithVariants(replacement) || !batch.WriteTx(original) || !batch.TxnCommit()) {
            return state.SkipWithError("write");
        }
    }
}
BENCHMARK(SyncedBumpRecords)->Unit(benchmark::kMillisecond);

} // namespace
