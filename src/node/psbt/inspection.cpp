/*
 * Works out, without any keys, how far a PSBT has come. Each input is checked for its spent output
 * and for valid final data, and is otherwise trial-signed with the empty provider to learn what is
 * missing. The least advanced input then sets the role for the whole. When every spent output is
 * known, the fee follows, and a second pass finalises the inputs to size the transaction. The PSBT
 * is taken by value, so the signing works on a local copy.
 */
#include <node/psbt/inspection.h>

#include <common/policy/policy.h>
#include <common/script/psbt.h>
#include <common/script/psbt_sign.h>
#include <common/script/sign.h>
#include <common/script/signingprovider.h>
#include <consensus/chain/coins.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>
#include <node/coins/tx_verify.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>

// An error can surface after some inputs are already reported, so everything gathered is dropped
// and only the message and the CREATOR role remain.
void PSBTInspection::MarkInvalid(const std::string& message)
{
    estimated_vsize.reset();
    estimated_feerate.reset();
    fee.reset();
    inputs.clear();
    next = PSBTRole::CREATOR;
    error = message;
}

namespace {

//! No signature-hash type and finalising on: what the analysis asks of the
//! empty provider, once to find what is missing and once to size the result.
common::PSBTFillOptions InspectionFillOptions()
{
    return common::PSBTFillOptions{
        .sign = true, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = true};
}

/** The role an input that is not final goes to next, from what signing it
 *  with no keys found missing. */
PSBTRole RoleForMissing(const PSBTInputInspection& input)
{
    // Missing keys or scripts outweigh missing signatures: an input lacking both goes to the
    // UPDATER first. An input for which nothing is reported missing goes there too.
    const bool needs_data{!input.missing_pubkeys.empty() || !input.missing_redeem_script.IsNull() ||
                          !input.missing_witness_script.IsNull()};
    if (!needs_data && !input.missing_signatures.empty()) return PSBTRole::SIGNER;
    return PSBTRole::UPDATER;
}

/** The output amounts' sum, or none when an amount or the running sum leaves
 *  the money range. */
std::optional<CAmount> SumOutputs(const PartiallySignedTransaction& psbt)
{
    CAmount sum{0};
    for (const PSBTOutput& output : psbt.outputs) {
        // The amount is tested before it is added, so both operands lie in the money range and the
        // sum cannot overflow.
        if (!MoneyRange(output.m_amount) || !MoneyRange(sum + output.m_amount)) return std::nullopt;
        sum += output.m_amount;
    }
    return sum;
}

/** The virtual size of the transaction once every input is finalised with
 *  no keys; none when an input cannot be. Works on `psbt` in place. */
std::optional<uint64_t> EstimateFinalVsize(PartiallySignedTransaction& psbt, CMutableTransaction mtx,
                                          const std::function<void()>& interruption_point)
{
    // The cache sits on an empty view and holds only the spent outputs inserted below, which the
    // sigop count looks up.
    CCoinsViewCache view{&CoinsViewEmpty::Instance()};
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        if (interruption_point) interruption_point();
        if (!SignPartiallySignedInput(EMPTY_SIGNING_PROVIDER, psbt, i, nullptr, InspectionFillOptions())) {
            return std::nullopt;
        }
        const PSBTInput& input{psbt.inputs[i]};
        CTxOut spent;
        if (!input.GetSpentOutput(spent)) return std::nullopt;
        const PSBTInputDetails& details{input.Details()};
        mtx.vin[i].scriptSig = details.m_final_script_sig;
        mtx.vin[i].scriptWitness = details.m_final_script_witness;
        view.InsertCoin(input.GetOutPoint(), Coin{spent, 1, false}, /*possible_overwrite=*/true);
    }
    // Size and sigop cost depend on the final scripts and witnesses, so they are taken only after
    // the loop has filled in every input.
    const CTransaction tx{mtx};
    const int64_t sigop_cost{ComputeSigOpCost(tx, view, STANDARD_SCRIPT_VERIFY_FLAGS)};
    return static_cast<uint64_t>(TransactionVirtualSize(tx, sigop_cost, g_bytes_per_sigop));
}

} // namespace

PSBTInspection InspectPSBT(PartiallySignedTransaction psbt, const std::function<void()>& interruption_point)
{
    PSBTInspection result;
    const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
    if (!unsigned_tx) {
        result.MarkInvalid("PSBT cannot be made into a valid transaction");
        return result;
    }

    result.inputs.resize(psbt.inputs.size());
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    const PrecomputedTransactionData* txdata_ptr{txdata ? &*txdata : nullptr};
    bool fee_known{true};
    CAmount in_amt{0};

    if (psbt.inputs.empty()) result.next = PSBTRole::EXTRACTOR;

    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        if (interruption_point) interruption_point();
        PSBTInput& input{psbt.inputs[i]};
        PSBTInputInspection& report{result.inputs[i]};
        report.next = PSBTRole::EXTRACTOR;

        CTxOut spent;
        const bool found{input.GetSpentOutput(spent)};
        if (found) {
            if (!MoneyRange(spent.nValue) || !MoneyRange(in_amt + spent.nValue)) {
                result.MarkInvalid(
                    tinyformat::FormatToString("PSBT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_amt += spent.nValue;
            report.has_utxo = true;
        } else {
            // Tells a wrong reference from absent data: index 2 into a transaction with two
            // outputs makes the PSBT invalid, while a missing output only needs an UPDATER. One
            // such input leaves the whole fee unknown.
            if (input.m_non_witness_utxo &&
                input.m_previous_output_index >= input.m_non_witness_utxo->vout.size()) {
                result.MarkInvalid(
                    tinyformat::FormatToString("PSBT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            report.has_utxo = false;
            report.is_final = false;
            report.next = PSBTRole::UPDATER;
            fee_known = false;
        }

        if (found && spent.scriptPubKey.IsUnspendable()) {
            result.MarkInvalid(
                tinyformat::FormatToString("PSBT is not valid. Input %u spends unspendable output", i));
            return result;
        }

        // Valid final data keeps the role set above: EXTRACTOR with a known spent output,
        // otherwise UPDATER. Final data that does not verify goes on to the trial signing.
        if (PSBTInputHasFinalData(input) && CheckPSBTInputFinalAndValid(psbt, i, txdata_ptr)) {
            if (found) report.is_final = true;
            continue;
        }
        report.is_final = false;
        SignatureData sigdata;
        // Success with no keys means the input already carries all it needs, so only finalising is
        // left.
        if (SignPartiallySignedInput(EMPTY_SIGNING_PROVIDER, psbt, i, txdata_ptr, InspectionFillOptions(),
                                     &sigdata)) {
            report.next = PSBTRole::FINALIZER;
            continue;
        }
        report.missing_pubkeys = sigdata.m_missing_pubkeys;
        report.missing_signatures = sigdata.m_missing_sigs;
        report.missing_redeem_script = sigdata.m_missing_redeem_script;
        report.missing_witness_script = sigdata.m_missing_witness_script;
        report.next = RoleForMissing(report);
    }

    if (!psbt.inputs.empty()) {
        // The minimum relies on the roles being declared in order of progress: one input at SIGNER
        // and one at EXTRACTOR give SIGNER.
        PSBTRole least{PSBTRole::EXTRACTOR};
        for (const PSBTInputInspection& input : result.inputs)
            least = std::min(least, input.next);
        result.next = least;
        Assert(result.next > PSBTRole::CREATOR);
    }

    if (fee_known) {
        const std::optional<CAmount> out_amt{SumOutputs(psbt)};
        if (!out_amt) {
            result.MarkInvalid("PSBT is not valid. Output amount invalid");
            return result;
        }
        result.fee = in_amt - *out_amt;
        // Finalises `psbt` in place, so it comes after the reports are complete. If it fails, the
        // fee stands without size or rate. Inputs of 100000 and outputs of 99000 give a fee of
        // 1000, which over 200 virtual bytes is 5 per byte.
        result.estimated_vsize = EstimateFinalVsize(psbt, *unsigned_tx, interruption_point);
        if (result.estimated_vsize) {
            result.estimated_feerate = CFeeRate{*result.fee, static_cast<int32_t>(*result.estimated_vsize)};
        }
    }
    return result;
}
