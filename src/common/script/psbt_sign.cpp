#include <common/script/psbt_sign.h>

#include <common/policy/policy.h>
#include <common/script/sign.h>
#include <util/base/check.h>

#include <utility>
#include <vector>

namespace {
/** `given`, or the PSBT's unsigned transaction built into `built`; null
 *  when none can be built. */
const CMutableTransaction* UnsignedTx(const PartiallySignedTransaction& psbt, const CMutableTransaction* given,
                                      std::optional<CMutableTransaction>& built)
{
    if (given) return given;
    built = psbt.BuildUnsignedTx();
    return built ? &*built : nullptr;
}

/** Whether spending `script` with an empty scriptSig and no witness fails
 *  under the flags the final check uses, without running the interpreter:
 *  a version 0 program of 20 or 32 bytes and a version 1 program of 32
 *  bytes (taproot) each need witness items. Most inputs a signer sees hold
 *  no final data yet, so this settles the check for them. */
bool EmptySpendFails(const CScript& script)
{
    static_assert((STANDARD_SCRIPT_VERIFY_FLAGS & SCRIPT_VERIFY_WITNESS) &&
                  (STANDARD_SCRIPT_VERIFY_FLAGS & SCRIPT_VERIFY_TAPROOT));
    const bool version0{
        script.size() >= 2 && script[0] == OP_0 &&
        ((script.size() == 22 && script[1] == 20) || (script.size() == 34 && script[1] == 32))};
    return version0 || script.IsTaprootOutput();
}
} // namespace

bool CheckPSBTInputFinalAndValid(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                 const PrecomputedTransactionData* txdata, const CMutableTransaction* unsigned_tx)
{
    Assert(input_index < psbt.inputs.size());
    const PSBTInput& input{psbt.inputs[input_index]};
    const PSBTInputDetails& details{input.Details()};
    CTxOut spent;
    if (!input.GetSpentOutput(spent)) return false;
    if (details.m_final_script_sig.empty() && details.m_final_script_witness.IsNull() &&
        EmptySpendFails(spent.scriptPubKey)) {
        return false;
    }
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return false;
    const MutableTransactionSignatureChecker checker{
        txdata
            ? MutableTransactionSignatureChecker{tx, input_index, spent.nValue, txdata, MissingDataBehavior::FAIL}
            : MutableTransactionSignatureChecker{tx, input_index, spent.nValue, MissingDataBehavior::FAIL}};
    return VerifyInputScripts(details.m_final_script_sig, spent.scriptPubKey, &details.m_final_script_witness,
                              STANDARD_SCRIPT_VERIFY_FLAGS, checker);
}

std::optional<PrecomputedTransactionData>
PrecomputePSBTTransactionData(const PartiallySignedTransaction& psbt)
{
    const std::optional<CMutableTransaction> tx{psbt.BuildUnsignedTx()};
    if (!tx) return std::nullopt;
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(psbt.inputs.size());
    bool all_found{true};
    for (const PSBTInput& input : psbt.inputs) {
        CTxOut out;
        if (!input.GetSpentOutput(out)) all_found = false;
        spent_outputs.push_back(std::move(out));
    }
    PrecomputedTransactionData txdata;
    if (all_found) {
        txdata.Prepare(*tx, std::move(spent_outputs), /*force=*/true);
    } else {
        txdata.Prepare(*tx, {}, /*force=*/true);
    }
    return txdata;
}

namespace {

//! Whether the signatures already in the input fit the hash type.
bool SignaturesMatchHashType(const PSBTInput& input, int sighash)
{
    const PSBTInputDetails& details{input.Details()};
    if (sighash == SIGHASH_DEFAULT) {
        if (!details.m_taproot_key_path_sig.empty() && details.m_taproot_key_path_sig.size() != 64)
            return false;
        for (const auto& [key_leaf, sig] : details.m_taproot_script_path_sigs) {
            if (sig.size() != 64) return false;
        }
        return true;
    }
    const auto ends_with_type{[&](const std::vector<unsigned char>& sig) {
        return !sig.empty() && sig.back() == static_cast<unsigned char>(sighash);
    }};
    if (!details.m_taproot_key_path_sig.empty() &&
        (details.m_taproot_key_path_sig.size() != 65 || !ends_with_type(details.m_taproot_key_path_sig))) {
        return false;
    }
    for (const auto& [key_leaf, sig] : details.m_taproot_script_path_sigs) {
        if (sig.size() != 65 || !ends_with_type(sig)) return false;
    }
    for (const auto& [key_id, pubkey_sig] : details.m_partial_sigs) {
        if (!ends_with_type(pubkey_sig.second)) return false;
    }
    return true;
}

} // namespace

util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const PrecomputedTransactionData* txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata,
                                                                 const CMutableTransaction* unsigned_tx)
{
    PSBTInput& input{psbt.inputs.at(static_cast<size_t>(index))};
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return util::Unexpected{common::PSBTError::TX_CANNOT_BE_VALID};
    if (CheckPSBTInputFinalAndValid(psbt, static_cast<unsigned int>(index), txdata, tx)) return {};

    SignatureData sigdata;
    input.FillSignatureData(sigdata);

    CTxOut spent;
    bool require_witness_sig{false};
    if (input.m_non_witness_utxo) {
        if (input.m_previous_output_index >= input.m_non_witness_utxo->vout.size() ||
            input.m_non_witness_utxo->GetHash() != input.m_previous_txid) {
            return util::Unexpected{common::PSBTError::INPUTS_MISSING};
        }
        spent = input.m_non_witness_utxo->vout[input.m_previous_output_index];
    } else if (!input.m_witness_utxo.IsNull()) {
        spent = input.m_witness_utxo;
        // Without the whole previous transaction the amount is only
        // committed to by a witness signature.
        require_witness_sig = true;
    } else {
        return util::Unexpected{common::PSBTError::INPUTS_MISSING};
    }

    const bool taproot{spent.scriptPubKey.IsTaprootOutput()};
    const int sighash{options.sighash_type.value_or(taproot ? SIGHASH_DEFAULT : SIGHASH_ALL)};
    if (input.m_sighash_type && *input.m_sighash_type != sighash) {
        return util::Unexpected{common::PSBTError::SIGHASH_MISMATCH};
    }
    if ((taproot && sighash != SIGHASH_DEFAULT) ||
        (!taproot && sighash != SIGHASH_DEFAULT && sighash != SIGHASH_ALL)) {
        input.m_sighash_type = sighash;
    }
    if (!SignaturesMatchHashType(input, sighash))
        return util::Unexpected{common::PSBTError::SIGHASH_MISMATCH};

    sigdata.m_witness = false;
    bool complete;
    if (txdata) {
        const MutableTransactionSignatureCreator creator{*tx, static_cast<unsigned int>(index), spent.nValue,
                                                         txdata, sighash};
        complete = ProduceScriptSignature(provider, creator, spent.scriptPubKey, sigdata);
    } else {
        complete =
            ProduceScriptSignature(provider, PLACEHOLDER_SIGNATURE_CREATOR, spent.scriptPubKey, sigdata);
    }

    // What is missing is reported before the witness check below: a witness
    // UTXO whose witness script is unknown stops there, and the caller must
    // still learn which script to supply.
    if (out_sigdata) {
        out_sigdata->m_missing_pubkeys = sigdata.m_missing_pubkeys;
        out_sigdata->m_missing_sigs = sigdata.m_missing_sigs;
        out_sigdata->m_missing_redeem_script = sigdata.m_missing_redeem_script;
        out_sigdata->m_missing_witness_script = sigdata.m_missing_witness_script;
    }
    if (require_witness_sig && !sigdata.m_witness)
        return util::Unexpected{common::PSBTError::NEEDS_MORE_DATA};
    if (!options.finalize && sigdata.m_complete) sigdata.m_complete = false;
    input.FromSignatureData(sigdata);
    if (sigdata.m_witness) input.m_witness_utxo = spent;

    if (!complete) return util::Unexpected{common::PSBTError::NEEDS_MORE_DATA};
    return {};
}

bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt)
{
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    if (!txdata) return false;
    const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
    bool complete{true};
    for (size_t i{0}; i < psbt.inputs.size(); ++i) {
        const common::PSBTFillOptions options{.sign = true,
                                              .sighash_type = psbt.inputs[i].m_sighash_type,
                                              .finalize = true,
                                              .vip32_derivs = true};
        complete &=
            SignPartiallySignedInput(EMPTY_SIGNING_PROVIDER, psbt, static_cast<int>(i), &*txdata, options,
                                     nullptr, &*unsigned_tx)
                .has_value();
    }
    return complete;
}

bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    if (!FinalizeAllPSBTInputs(psbt)) return false;
    std::optional<CMutableTransaction> tx{psbt.BuildUnsignedTx()};
    if (!tx) return false;
    for (size_t i{0}; i < tx->vin.size(); ++i) {
        const PSBTInputDetails& details{psbt.inputs[i].Details()};
        tx->vin[i].scriptSig = details.m_final_script_sig;
        tx->vin[i].scriptWitness = details.m_final_script_witness;
    }
    result = std::move(*tx);
    return true;
}

void FillPSBTOutputData(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index)
{
    const std::optional<CMutableTransaction> tx{psbt.BuildUnsignedTx()};
    if (!tx) return;
    const CTxOut& out{tx->vout.at(static_cast<size_t>(index))};
    PSBTOutput& record{psbt.outputs.at(static_cast<size_t>(index))};

    SignatureData sigdata;
    record.FillSignatureData(sigdata);

    // A spend of the output that only gathers scripts, key origins and
    // trees: no private key is needed and the result is not used.
    CMutableTransaction spend;
    spend.version = 2;
    spend.nLockTime = 0;
    spend.vin.emplace_back(COutPoint{});
    const MutableTransactionSignatureCreator creator{spend, 0, out.nValue, SIGHASH_ALL};
    ProduceScriptSignature(provider, creator, out.scriptPubKey, sigdata);
    record.FromSignatureData(sigdata);
}
