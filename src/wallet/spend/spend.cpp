/*
 * Sums weight units and converts them to virtual size only at the end. An input weighs its fixed
 * parts plus the largest satisfaction of its descriptor; a transaction weighs its frame, its
 * outputs and its inputs, where a preset weight from the coin control goes before the estimate.
 * The other overloads first gather what these sums need: a signing provider, or the outputs being
 * spent. Whatever cannot be sized gives an empty or -1 result, which callers must check before
 * using it as a size.
 */
#include <wallet/spend/spend.h>

#include <common/keys/outputtype.h>
#include <common/policy/policy.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

namespace wallet {
namespace {

//! Weight units of the previous outpoint and the sequence.
constexpr int64_t OUTPOINT_AND_SEQUENCE_WEIGHT{4 * 40};

int64_t VirtualSize(int64_t weight) { return VirtualSizeFromWeight(weight, 0, 0); }

int64_t OutputWeight(const CTxOut& out)
{
    // Amount, length prefix and script are not witness data, so each byte weighs four units: a
    // 22-byte script gives 4 * (8 + 1 + 22) = 124.
    return 4 * (8 + int64_t{CompactSizeLength(out.scriptPubKey.size())} + int64_t(out.scriptPubKey.size()));
}

} // namespace

bool IsWitnessDescriptor(const Descriptor& desc)
{
    // A descriptor without an output type counts as non-witness, and EstimateInputWeight then
    // sizes it by the legacy rule.
    const std::optional<OutputType> type{desc.GetOutputType()};
    return type && *type != OutputType::LEGACY;
}

std::optional<int64_t> EstimateInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                           const CCoinControl* coin_control, bool tx_is_segwit,
                                           bool can_grind_r)
{
    // An external input is signed elsewhere, with signatures of any size.
    const bool use_max_sig{!can_grind_r ||
                           (coin_control && txin && coin_control->IsExternalPreset(txin->prevout))};
    const std::optional<int64_t> sat_weight{desc.MaxSatisfactionWeight(use_max_sig)};
    if (!sat_weight) return std::nullopt;
    const std::optional<int64_t> elems{desc.MaxSatisfactionElems()};
    if (!elems) return std::nullopt;

    // The two kinds differ in where the satisfaction goes. For a witness spend of 107 units in two
    // items the sum is 107 + 160 + 4 + 1 = 272, or 68 virtual bytes.
    if (IsWitnessDescriptor(desc)) {
        // The signature script of a witness spend is only its empty length
        // byte; the witness holds the item count and the items.
        return *sat_weight + OUTPOINT_AND_SEQUENCE_WEIGHT + 4 + CompactSizeLength(*elems);
    }
    // A legacy input's satisfaction is its signature script; in a transaction
    // with witness data it also carries an empty witness (one count byte).
    const int64_t script_len_prefix{CompactSizeLength(static_cast<uint64_t>(*sat_weight / 4))};
    // The satisfaction is already in weight units, so a quarter of it is the script's length in
    // bytes, which sets the size of the prefix. For 428 units the script has 107 bytes and a
    // one-byte prefix: 428 + 160 + 4 = 592, or 593 beside witness inputs.
    return *sat_weight + OUTPOINT_AND_SEQUENCE_WEIGHT + 4 * script_len_prefix + (tx_is_segwit ? 1 : 0);
}

int EstimateSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                            bool can_grind_r, const CCoinControl* coin_control)
{
    if (!provider) return -1;
    const std::unique_ptr<Descriptor> desc{InferDescriptorFromScript(txout.scriptPubKey, *provider)};
    if (!desc) return -1;
    // Only the outpoint matters here: it lets the estimate recognise an external preset and assume
    // the largest signatures.
    const CTxIn txin{outpoint, CScript{}, CTxIn::SEQUENCE_FINAL};
    const std::optional<int64_t> weight{EstimateInputWeight(*desc, txin, coin_control, true, can_grind_r)};
    if (!weight) return -1;
    return static_cast<int>(VirtualSize(*weight));
}

int EstimateSignedInputSize(const CTxOut& txout, const CWallet* wallet, const CCoinControl* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet->SolvingProviderForScript(txout.scriptPubKey)};
    // This overload is given no outpoint, so a default one is passed on.
    return EstimateSignedInputSize(txout, COutPoint{}, provider.get(), wallet->CanGrindSignatures(),
                                   coin_control);
}

std::unique_ptr<Descriptor> InferSpendingDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                    const CScript& script)
{
    // Several managers may know parts of the same script, so their public data is merged before
    // the descriptor is inferred.
    MultiSigningProvider providers;
    for (const ScriptPubKeyMan* manager : wallet.ManagersForScript(script)) {
        if (auto provider{manager->GetPublicProvider(script)}) providers.AddProvider(std::move(provider));
    }
    // The solving data is copied because the merged provider owns its parts; it can resolve
    // scripts that no manager of the wallet knows.
    if (coin_control)
        providers.AddProvider(std::make_unique<FlatSigningProvider>(coin_control->m_solving_data));
    return InferDescriptorFromScript(script, providers);
}

TxSizeEstimate EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                                    const std::vector<CTxOut>& prev_outputs, const CCoinControl* coin_control)
{
    // Version and lock time, then the two counts.
    int64_t weight{
        4 * (8 + int64_t{CompactSizeLength(tx.vin.size())} + int64_t{CompactSizeLength(tx.vout.size())})};

    // This must be settled before any input is weighed, since one witness input adds a count byte
    // to every legacy input. An output without a descriptor is passed over here; the loop below
    // decides whether that makes the estimate fail.
    bool is_segwit{false};
    for (const CTxOut& prev : prev_outputs) {
        const std::unique_ptr<Descriptor> desc{
            InferSpendingDescriptor(wallet, coin_control, prev.scriptPubKey)};
        if (desc && IsWitnessDescriptor(*desc)) {
            is_segwit = true;
            break;
        }
    }
    // The marker and flag bytes.
    if (is_segwit) weight += 2;

    for (const CTxOut& out : tx.vout) {
        weight += OutputWeight(out);
    }
    // With no spent outputs the result covers only the frame and the outputs.
    if (prev_outputs.empty()) return {VirtualSize(weight), weight};

    for (size_t i = 0; i < prev_outputs.size(); ++i) {
        // Position pairs each output with its input; a list longer than the inputs throws here.
        const CTxIn& txin{tx.vin.at(i)};
        std::optional<int64_t> input_weight;
        // A preset weight skips the descriptor altogether, so an input whose script cannot be
        // solved can still be sized.
        if (coin_control) input_weight = coin_control->GetPresetWeight(txin.prevout);
        if (!input_weight) {
            const std::unique_ptr<Descriptor> desc{
                InferSpendingDescriptor(wallet, coin_control, prev_outputs[i].scriptPubKey)};
            if (!desc) return {};
            input_weight =
                EstimateInputWeight(*desc, txin, coin_control, is_segwit, wallet.CanGrindSignatures());
            if (!input_weight) return {};
        }
        // The wallet's commands refuse caller weights below any real input.
        Assert(*input_weight >= 0);
        weight += *input_weight;
    }
    return {VirtualSize(weight), weight};
}

TxSizeEstimate EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                                    const CCoinControl* coin_control)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<CTxOut> prev_outputs;
    prev_outputs.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) {
        const auto it{wallet.mapWallet.find(txin.prevout.hash)};
        if (it != wallet.mapWallet.end()) {
            const CTransactionRef& prev_tx{it->second.GetTx()};
            // An outpoint past the end of a transaction the wallet itself holds is a broken
            // precondition, not an unknown size.
            Assert(txin.prevout.n < prev_tx->vout.size());
            prev_outputs.push_back(prev_tx->vout[txin.prevout.n]);
            continue;
        }
        // One input whose output is found nowhere fails the whole estimate, as a sum without it
        // would be too small.
        if (!coin_control) return {};
        const std::optional<CTxOut> external{coin_control->GetExternalTxOut(txin.prevout)};
        if (!external) return {};
        prev_outputs.push_back(*external);
    }
    return EstimateSignedTxSize(tx, wallet, prev_outputs, coin_control);
}

} // namespace wallet
