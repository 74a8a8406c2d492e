#include <wallet/spend/available.h>

#include <common/keys/addresstype.h>
#include <consensus/script/solver.h>
#include <crypto/bytes/common.h>
#include <util/base/check.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/spend/spend.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/output_walk.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

namespace wallet {

void CoinsResult::Append(OutputType type, const COutput& coin) { Append(type, COutput{coin}); }

void CoinsResult::Append(OutputType type, COutput&& coin)
{
    total_value += coin.txout.nValue;
    if (coin.effective_value) {
        total_effective_value = total_effective_value.value_or(0) + *coin.effective_value;
    }
    coins_by_type[type].push_back(std::move(coin));
}

size_t CoinsResult::CoinCount() const
{
    size_t count{0};
    for (const auto& [type, coins] : coins_by_type)
        count += coins.size();
    return count;
}

std::vector<COutput> CoinsResult::Flatten() const
{
    std::vector<COutput> all;
    all.reserve(CoinCount());
    for (const auto& [type, coins] : coins_by_type)
        all.insert(all.end(), coins.begin(), coins.end());
    return all;
}

void CoinsResult::RemoveCoins(const std::unordered_set<COutPoint, SaltedSipHasherState>& outpoints)
{
    for (auto& [type, coins] : coins_by_type) {
        auto removed = std::stable_partition(coins.begin(), coins.end(), [&](const COutput& coin) {
            return !outpoints.contains(coin.outpoint);
        });
        for (auto it = removed; it != coins.end(); ++it) {
            total_value -= it->txout.nValue;
            if (it->effective_value && total_effective_value) *total_effective_value -= *it->effective_value;
        }
        coins.erase(removed, coins.end());
    }
}

void CoinsResult::ShuffleCoins(FastRandomContext& rng)
{
    for (auto& [type, coins] : coins_by_type)
        ShuffleRange(coins, rng);
}

namespace {

/** The search settings that follow from the wallet and the coin control. */
struct SearchSettings
{
    bool allow_used_addresses;
    int min_depth;
    int max_depth;
    bool only_safe;
    bool can_grind;
    TxExpiryTest expired;
};

SearchSettings SettingsFor(const CWallet& wallet, const CCoinControl* coin_control)
{
    return SearchSettings{
        .allow_used_addresses = !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                                (coin_control && !coin_control->m_skip_reused),
        .min_depth = coin_control ? coin_control->m_min_conf : 0,
        .max_depth = coin_control ? coin_control->m_max_conf : 9999999,
        .only_safe = coin_control ? !coin_control->m_include_unsafe : true,
        .can_grind = wallet.CanGrindSignatures(),
        .expired = TxExpiryTest{wallet},
    };
}

/** Whether a transaction's coins may be used at all, and whether they are
 *  safe: decided once per transaction. */
struct TxVerdict
{
    bool passes{false};
    bool safe{false};
    //! Confirmed deeper than the chain's output lifetime.
    bool expired{false};
    // What every coin of a passing transaction copies from it, read once so
    // that its other coins need not visit the transaction again.
    int depth{0};
    bool from_wallet{false};
    int64_t time{0};
    //! An unconfirmed version-3 transaction under the version-3 rules.
    bool truc{false};
};

TxVerdict DecideTx(const CWallet& wallet, const CWalletTx& wtx, int depth, const CCoinControl* coin_control,
                   const SpendableCoinFilter& filter, const SearchSettings& settings,
                   std::set<Txid>& trusted_parents) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (wallet.IsImmatureCoinbaseTx(wtx) && !filter.allow_immature_coinbase) return {};
    if (depth < 0) return {};
    bool safe{false};
    if (depth > 0) {
        safe = IsWalletTxTrusted(wallet, wtx, trusted_parents);
    } else {
        if (!wtx.InMempool()) return {};
        safe = IsWalletTxTrusted(wallet, wtx, trusted_parents);
        // A replacement, or a replaced transaction, may still be undone by
        // the other one.
        if (wtx.Extras().m_replaces_txid || wtx.Extras().m_replaced_by_txid) safe = false;
        if (filter.enforce_truc_rules) {
            const uint32_t wanted{coin_control ? coin_control->m_tx_version : 2};
            const uint32_t version{static_cast<uint32_t>(wtx.GetTx()->version)};
            if (wanted == 3) {
                if (version != 3) return {};
                if (wtx.Extras().m_truc_child) return {};
                size_t ancestors{0}, cluster{0};
                wallet.chain().getMempoolAncestry(wtx.GetHash(), ancestors, cluster);
                if (ancestors > 1) return {};
            } else if (version == 3) {
                return {};
            }
        }
    }
    if (settings.only_safe && !safe) return {};
    if (depth < settings.min_depth || depth > settings.max_depth) return {};
    return {true, safe, settings.expired(wtx, depth)};
}

/** The bucket of an output script; empty when it is a script hash whose
 *  redeem script the provider cannot give although the size is known. */
std::optional<OutputType> BucketOf(const CScript& script, const SigningProvider* provider, bool solvable)
{
    std::vector<std::vector<unsigned char>> solutions;
    OutputScriptType kind{ClassifyScript(script, solutions)};
    bool from_script_hash{false};
    if (solvable && kind == OutputScriptType::SCRIPTHASH) {
        CScript redeem;
        if (!provider || !provider->LookupScript(ScriptId{uint160{solutions[0]}}, redeem))
            return std::nullopt;
        kind = ClassifyScript(redeem, solutions);
        from_script_hash = true;
    }
    switch (kind) {
    case OutputScriptType::WITNESS_V1_TAPROOT:
        return OutputType::BECH32M;
    case OutputScriptType::WITNESS_V0_KEYHASH:
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
        return from_script_hash ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::SCRIPTHASH:
        return OutputType::LEGACY;
    default:
        return OutputType::UNKNOWN;
    }
}

/** Sets the bump fee of every coin from the chain's answer for the
 *  outpoints met. Only unconfirmed parents can need a bump: the chain
 *  answers 0 for every other outpoint, so those are not asked about. */
void ApplyBumpFees(const CWallet& wallet, CoinsResult& result, const std::vector<COutPoint>& unconfirmed,
                   const CFeeRate& feerate)
{
    // A bump of 0 leaves a coin as it is, so only unconfirmed coins are
    // visited.
    if (unconfirmed.empty()) return;
    const std::map<COutPoint, CAmount> bump_fees{
        wallet.chain().computeOutpointBumpFees(unconfirmed, feerate)};
    for (auto& [type, coins] : result.coins_by_type) {
        for (COutput& coin : coins) {
            if (coin.depth <= 0) coin.AddAncestorBump(bump_fees.at(coin.outpoint));
        }
    }
}

/**
 * The hash of the per-search script table. Its keys are scripts of the
 * wallet's own outputs, which only the wallet's derivations and imports
 * make, so a multiply-mix under a random salt spreads them well enough; the
 * search hashes the script of every wallet output, where the full keyed hash
 * of the wallet's other script tables costs several times as much.
 */
class OwnScriptHasher
{
public:
    OwnScriptHasher() : m_salt{FastRandomContext{}.Next64()} {}
    size_t operator()(const CScript& script) const noexcept
    {
        constexpr uint64_t MUL{0x9e3779b97f4a7c15ULL};
        const unsigned char* bytes{script.data()};
        size_t left{script.size()};
        uint64_t hash{m_salt ^ (uint64_t{left} * MUL)};
        for (; left >= 8; left -= 8, bytes += 8)
            hash = Mix(hash ^ ReadLE64(bytes));
        uint64_t tail{0};
        if (left > 0) std::memcpy(&tail, bytes, left);
        return static_cast<size_t>(Mix(hash ^ tail));
    }

private:
    static uint64_t Mix(uint64_t value)
    {
        value *= 0xd6e8feb86659fd93ULL;
        return value ^ (value >> 32);
    }

    uint64_t m_salt;
};

/** What the wallet's solving data says of one output script: the signed
 *  input size and the bucket (empty: skip the coin). The same for every
 *  output paying the script, so one search works it out once. */
struct ScriptFacts
{
    int input_size;
    std::optional<OutputType> type;
};

} // namespace

CoinsResult FindSpendableCoins(const CWallet& wallet, const CCoinControl* coin_control,
                               const std::optional<CFeeRate>& feerate, const SpendableCoinFilter& filter)
{
    CoinsResult result;
    const SearchSettings settings{SettingsFor(wallet, coin_control)};
    // Keyed by the wallet's own record, which outlives the search.
    std::unordered_map<const CWalletTx*, TxVerdict> verdicts;
    std::set<Txid> trusted_parents;
    //! Outpoints met of unconfirmed transactions, whose parents may need a bump.
    std::vector<COutPoint> unconfirmed;
    std::unordered_map<CScript, ScriptFacts, OwnScriptHasher> script_facts;
    // Unconfirmed version-3 coins: only those of one parent may be spent
    // together, so they wait until the best parent is known.
    std::vector<std::pair<OutputType, COutput>> truc_coins;
    std::unordered_map<Txid, CAmount, SaltedSipHasherState> truc_sums;
    SpendExpiryCache expiry_cache;
    const KeptSpendFilter& spends{wallet.m_spends_filter};

    const auto end{wallet.m_wallet_outputs.end()};
    for (auto entry = wallet.m_wallet_outputs.begin(); entry != end; ++entry) {
        PrefetchOutputsAhead(entry, end);
        const auto& [outpoint, output] = *entry;
        const CWalletTx& wtx{output.tx.get()};
        const CTxOut& txout{output.txout.get()};
        auto known = verdicts.find(&wtx);
        if (known != verdicts.end() && !known->second.passes) continue;
        if (known == verdicts.end()) {
            const int depth{wallet.TxConfirmationDepth(wtx)};
            known = verdicts
                        .emplace(&wtx, DecideTx(wallet, wtx, depth, coin_control, filter, settings,
                                                trusted_parents))
                        .first;
            TxVerdict& verdict{known->second};
            if (!verdict.passes) continue;
            verdict.depth = depth;
            verdict.from_wallet = WalletTxSpendsOwnOutputs(wallet, wtx);
            verdict.time = static_cast<int64_t>(wtx.GetEffectiveTime());
            verdict.truc = wtx.GetTx()->version == 3 && depth == 0 && filter.enforce_truc_rules;
        }
        const int depth{known->second.depth};

        if (txout.nValue < filter.min_value || txout.nValue > filter.max_value) continue;
        if (coin_control && coin_control->HasPresetInputs() && coin_control->IsPreset(outpoint)) continue;
        if (filter.skip_locked_coins &&
            (wallet.IsCoinLocked(outpoint) || wallet.IsCoinHeldForPayment(outpoint)))
            continue;
        if (spends.MayHave(outpoint) && wallet.IsOutputSpent(outpoint, &expiry_cache)) continue;
        if (known->second.expired) continue;
        if (!settings.allow_used_addresses && wallet.IsScriptMarkedUsed(txout.scriptPubKey)) continue;

        auto facts = script_facts.find(txout.scriptPubKey);
        if (facts == script_facts.end()) {
            const std::unique_ptr<SigningProvider> provider{
                wallet.SolvingProviderForScript(txout.scriptPubKey)};
            const int size{EstimateSignedInputSize(txout, COutPoint{}, provider.get(), settings.can_grind,
                                                   coin_control)};
            facts = script_facts
                        .emplace(txout.scriptPubKey,
                                 ScriptFacts{size, BucketOf(txout.scriptPubKey, provider.get(), size >= 0)})
                        .first;
        }
        const int input_size{facts->second.input_size};
        const bool solvable{input_size >= 0};
        const std::optional<OutputType> type{facts->second.type};
        if (!type) continue;

        COutput coin{outpoint,
                     txout,
                     depth,
                     input_size,
                     solvable,
                     known->second.safe,
                     known->second.time,
                     known->second.from_wallet,
                     feerate};
        if (known->second.truc) {
            truc_sums[outpoint.hash] += txout.nValue;
            truc_coins.emplace_back(*type, std::move(coin));
        } else {
            std::vector<COutput>& bucket{result.coins_by_type[*type]};
            // Room for every wallet output at the first coin of a type: a
            // large block is only address space until coins fill it, and the
            // vector is never moved as it grows.
            if (bucket.capacity() == 0) bucket.reserve(wallet.m_wallet_outputs.size());
            result.Append(*type, std::move(coin));
        }
        if (depth <= 0) unconfirmed.push_back(outpoint);

        if (filter.stop_at_total != SPENDABLE_NO_LIMIT && result.total_value >= filter.stop_at_total) {
            return result;
        }
        if (filter.max_coins != 0 && result.CoinCount() >= filter.max_coins) return result;
    }

    if (!truc_coins.empty()) {
        std::optional<std::pair<Txid, CAmount>> best;
        for (const auto& [txid, sum] : truc_sums) {
            if (!best || sum > best->second) best = std::make_pair(txid, sum);
        }
        for (const auto& [type, coin] : truc_coins) {
            if (coin.outpoint.hash == best->first) result.Append(type, coin);
        }
    }
    if (feerate) ApplyBumpFees(wallet, result, unconfirmed, *feerate);
    return result;
}

const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash)};
    Assert(wtx);
    const CTransaction* tx{wtx->GetTx().get()};
    uint32_t n{outpoint.n};
    while (IsChangeOutput(wallet, tx->vout.at(n)) && !tx->vin.empty()) {
        const COutPoint& prev{tx->vin[0].prevout};
        const CWalletTx* parent{wallet.GetWalletTx(prev.hash)};
        if (!parent || prev.n >= parent->GetTx()->vout.size()) break;
        if (!wallet.IsMineTxOut(parent->GetTx()->vout[prev.n])) break;
        tx = parent->GetTx().get();
        n = prev.n;
    }
    return tx->vout.at(n);
}

std::map<CTxDestination, std::vector<COutput>> ListCoinsByDestination(const CWallet& wallet)
{
    std::map<CTxDestination, std::vector<COutput>> by_dest;
    SpendableCoinFilter filter;
    filter.skip_locked_coins = false;
    const CCoinControl coin_control;
    for (const COutput& coin : FindSpendableCoins(wallet, &coin_control, std::nullopt, filter).Flatten()) {
        CTxDestination dest;
        const CTxOut& origin{FindNonChangeParentOutput(wallet, coin.outpoint)};
        if (!DestinationFromScript(origin.scriptPubKey, dest)) {
            const auto* key = std::get_if<PubKeyDestination>(&dest);
            if (!key) continue;
            dest = PKHash{key->GetPubKey()};
        }
        by_dest[dest].push_back(coin);
    }
    return by_dest;
}

} // namespace wallet
