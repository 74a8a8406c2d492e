/*
 * Signs, checks and finalises the inputs of a PSBT and fills in what is known about its outputs.
 * An input is first verified with its final data; if that passes nothing changes, otherwise its
 * record is unpacked into a SignatureData, a script producer adds to it, and the result is written
 * back. Signature-hash data is computed up front or, through DeferredPSBTTransactionData, on first
 * need; both ways meet in CheckFinalAndValid and SignNonFinalInput. Finalising repeats the signing
 * path with an empty provider, and extraction then copies the final scripts into the unsigned
 * transaction.
 */
#include <common/script/psbt_sign.h>

#include <common/policy/policy.h>
#include <common/script/psbt_map.h>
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
    // When the transaction is built here, the returned pointer leads into `built`, so the caller
    // must keep that optional alive as long as it uses the pointer. Passing a transaction in
    // spares a caller that loops over inputs a rebuild for each one.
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
    // The shortcut holds only while both rules are enforced. Without the witness flag a version 0
    // program would run as an ordinary script that leaves its program on the stack, and an empty
    // spend of it could pass.
    static_assert((STANDARD_SCRIPT_VERIFY_FLAGS & SCRIPT_VERIFY_WITNESS) != 0 &&
                  (STANDARD_SCRIPT_VERIFY_FLAGS & SCRIPT_VERIFY_TAPROOT) != 0);
    // The sizes are those of the whole script, with OP_0 and a push byte before the program: 2 +
    // 20 = 22 and 2 + 32 = 34. A witness program nested in P2SH does not match and is left to the
    // interpreter.
    const bool version0{
        script.size() >= 2 && script[0] == OP_0 &&
        ((script.size() == 22 && script[1] == 20) || (script.size() == 34 && script[1] == 32))};
    return version0 || script.IsTaprootOutput();
}
} // namespace

namespace {
/** CheckPSBTInputFinalAndValid with the data from `get_txdata`, asked for
 *  only when the interpreter runs. */
template <typename GetTxdata>
bool CheckFinalAndValid(const PartiallySignedTransaction& psbt, unsigned int input_index, GetTxdata get_txdata,
                        const CMutableTransaction* unsigned_tx)
{
    Assert(input_index < psbt.inputs.size());
    const PSBTInput& input{psbt.inputs[input_index]};
    const PSBTInputDetails& details{input.Details()};
    CTxOut spent;
    if (!input.GetSpentOutput(spent)) return false;
    // Both final parts must be empty for this shortcut. It comes before the transaction is built
    // and get_txdata is called, the two costly steps.
    if (details.m_final_script_sig.empty() && details.m_final_script_witness.IsNull() &&
        EmptySpendFails(spent.scriptPubKey)) {
        return false;
    }
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return false;
    // May be null; the checker then works without precomputed hashes. FAIL turns a check that
    // lacks the spent outputs, as a taproot one would, into a failed signature instead of an
    // assertion.
    const PrecomputedTransactionData* txdata{get_txdata()};
    const MutableTransactionSignatureChecker checker{
        txdata
            ? MutableTransactionSignatureChecker{tx, input_index, spent.nValue, txdata, MissingDataBehavior::FAIL}
            : MutableTransactionSignatureChecker{tx, input_index, spent.nValue, MissingDataBehavior::FAIL}};
    return VerifyInputScripts(details.m_final_script_sig, spent.scriptPubKey, &details.m_final_script_witness,
                              STANDARD_SCRIPT_VERIFY_FLAGS, checker);
}
} // namespace

bool CheckPSBTInputFinalAndValid(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                 const PrecomputedTransactionData* txdata, const CMutableTransaction* unsigned_tx)
{
    return CheckFinalAndValid(psbt, input_index, [txdata] { return txdata; }, unsigned_tx);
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
    // It is all or nothing: a taproot signature hash normally commits to the amounts and scripts
    // of all the outputs spent, so a list with one gap would give wrong hashes. With an empty list
    // the hashes that need no spent outputs are still prepared. The unsigned transaction has no
    // witnesses to show which hashes will be wanted, hence force.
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
    // A Schnorr signature of the default type is 64 bytes with no type byte, so a length of 65
    // means that another type was used.
    if (sighash == SIGHASH_DEFAULT) {
        if (!details.m_taproot_key_path_sig.empty() && details.m_taproot_key_path_sig.size() != 64)
            return false;
        for (const auto& [key_leaf, sig] : details.m_taproot_script_path_sigs) {
            if (sig.size() != 64) return false;
        }
        return true;
    }
    // The type is the last byte: for SIGHASH_ALL, which is 1, a signature must end in 0x01. The
    // test for an empty signature comes first because back() needs an element.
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
    // ECDSA signatures are DER-encoded and vary in length, so the last byte alone is compared.
    for (const auto& [key_id, pubkey_sig] : details.m_partial_sigs) {
        if (!ends_with_type(pubkey_sig.second)) return false;
    }
    return true;
}

} // namespace

const PrecomputedTransactionData* DeferredPSBTTransactionData::Get() const
{
    // The flag is separate from m_data so that a failed computation, which leaves m_data empty, is
    // also remembered and not tried again. The data reflects the PSBT as it was at the first call.
    if (!m_computed) {
        m_data = PrecomputePSBTTransactionData(m_psbt);
        m_computed = true;
    }
    return m_data ? &*m_data : nullptr;
}

namespace {

/** A signature creator over deferred signature-hash data: the real creator,
 *  and with it the data, is made on the first call that signs or checks.
 *  Inputs the provider cannot sign never get there. */
class DeferredSignatureCreator : public BaseSignatureCreator
{
public:
    // The transaction and txdata are held by reference and must outlive this object.
    DeferredSignatureCreator(const CMutableTransaction& tx, unsigned int in_index, CAmount amount,
                             const DeferredPSBTTransactionData& txdata, int32_t hash_type)
        : m_tx{tx}, m_in_index{in_index}, m_amount{amount}, m_txdata{txdata}, m_hash_type{hash_type}
    {
    }

    // Handing out the checker does not build the real creator; that waits until one of the
    // checker's methods is called.
    const BaseSignatureChecker& Checker() const override { return m_checker; }
    bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                        const CScript& script_code, SigVersion sigversion) const override
    {
        return Inner().CreateEcdsaSig(provider, sig, keyid, script_code, sigversion);
    }
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                          SigVersion sigversion) const override
    {
        return Inner().CreateSchnorrSig(provider, sig, pubkey, leaf_hash, merkle_root, sigversion);
    }
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                           const CPubKey& target_pubkey, const CPubKey& part_pubkey,
                                           const uint256* leaf_hash, const uint256* merkle_root,
                                           SigVersion sigversion, const SignatureData& sigdata) const override
    {
        return Inner().CreateMuSig2Nonce(provider, aggregate_pubkey, target_pubkey, part_pubkey, leaf_hash,
                                         merkle_root, sigversion, sigdata);
    }
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig,
                                const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<MuSig2Tweak>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override
    {
        return Inner().CreateMuSig2PartialSig(provider, partial_sig, aggregate_pubkey, target_pubkey, part_pubkey,
                                              leaf_hash, tweaks, sigversion, sigdata);
    }
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                  const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                  const uint256* leaf_hash, const std::vector<MuSig2Tweak>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override
    {
        return Inner().CreateMuSig2AggregateSig(participants, sig, aggregate_pubkey, target_pubkey, leaf_hash,
                                                tweaks, sigversion, sigdata);
    }

private:
    //! The checker of the real creator, made with it on first use.
    class Checking : public BaseSignatureChecker
    {
    public:
        // Refers back to the creator that contains it, so the creator must stay in place for as
        // long as its checker is used.
        explicit Checking(const DeferredSignatureCreator& owner) : m_owner{owner} {}
        bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                                 const CScript& script_code, SigVersion sigversion) const override
        {
            return m_owner.Inner().Checker().CheckEcdsaSignature(sig, pubkey, script_code, sigversion);
        }
        bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                   SigVersion sigversion, ScriptExecData& execdata,
                                   ScriptError_t* error) const override
        {
            return m_owner.Inner().Checker().CheckSchnorrSignature(sig, pubkey, sigversion, execdata, error);
        }
        bool CheckLockTime(const ScriptNum& lock_time) const override
        {
            return m_owner.Inner().Checker().CheckLockTime(lock_time);
        }
        bool CheckSequence(const ScriptNum& sequence) const override
        {
            return m_owner.Inner().Checker().CheckSequence(sequence);
        }

    private:
        const DeferredSignatureCreator& m_owner;
    };

    const MutableTransactionSignatureCreator& Inner() const
    {
        // Calls m_txdata.Get() at most once per creator. Creators that share one txdata also share
        // its result, so the costly part is not repeated for each input.
        if (!m_inner) m_inner.emplace(m_tx, m_in_index, m_amount, m_txdata.Get(), m_hash_type);
        return *m_inner;
    }

    const CMutableTransaction& m_tx;
    const unsigned int m_in_index;
    const CAmount m_amount;
    const DeferredPSBTTransactionData& m_txdata;
    const int32_t m_hash_type;
    const Checking m_checker{*this};
    mutable std::optional<MutableTransactionSignatureCreator> m_inner;
};

/**
 * The signing steps after the final check: `produce(tx, spent, sighash,
 * sigdata)` runs the script producer with the caller's creator.
 */
template <typename Produce>
util::Expected<void, common::PSBTError> SignNonFinalInput(PartiallySignedTransaction& psbt, int index,
                                                          const CMutableTransaction& tx,
                                                          const common::PSBTFillOptions& options,
                                                          SignatureData* out_sigdata, Produce produce)
{
    PSBTInput& input{psbt.inputs[static_cast<size_t>(index)]};
    SignatureData sigdata;
    input.FillSignatureData(sigdata);

    CTxOut spent;
    bool require_witness_sig{false};
    if (input.m_non_witness_utxo) {
        // The whole previous transaction is preferred, and is accepted just when it hashes to the
        // txid this input spends and has that output. Otherwise a wrong amount or script could be
        // signed for.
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
    // The type comes from the options or the default, not from the record. A record that stores
    // SIGHASH_SINGLE therefore ends in SIGHASH_MISMATCH unless the options name the same type.
    const int sighash{options.sighash_type.value_or(taproot ? SIGHASH_DEFAULT : SIGHASH_ALL)};
    if (input.m_sighash_type && *input.m_sighash_type != sighash) {
        return util::Unexpected{common::PSBTError::SIGHASH_MISMATCH};
    }
    // The type is recorded when it is not what a later signer would assume: SIGHASH_ALL is written
    // for a taproot input but not for others.
    if ((taproot && sighash != SIGHASH_DEFAULT) ||
        (!taproot && sighash != SIGHASH_DEFAULT && sighash != SIGHASH_ALL)) {
        input.m_sighash_type = sighash;
    }
    if (!SignaturesMatchHashType(input, sighash))
        return util::Unexpected{common::PSBTError::SIGHASH_MISMATCH};

    // Cleared so that after the call it tells whether this run took a witness path.
    sigdata.m_witness = false;
    // Kept apart from sigdata.m_complete, which may be cleared below: an input with all its
    // signatures but with finalize off still returns success.
    const bool complete{produce(tx, spent, sighash, sigdata)};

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
    // With the flag down, FromSignatureData stores the signatures and scripts as partial data
    // instead of writing the final fields and clearing the others.
    if (!options.finalize && sigdata.m_complete) sigdata.m_complete = false;
    input.FromSignatureData(sigdata);
    if (sigdata.m_witness) input.m_witness_utxo = spent;

    // What was gathered is saved by now, so a later signer can add to it despite this error.
    if (!complete) return util::Unexpected{common::PSBTError::NEEDS_MORE_DATA};
    return {};
}

} // namespace

// Signs with data computed beforehand. A negative index is caught as well: -1 becomes the largest
// size_t, which at() rejects.
util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const PrecomputedTransactionData* txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata,
                                                                 const CMutableTransaction* unsigned_tx)
{
    // An index out of range throws here, before anything is built.
    (void)psbt.inputs.at(static_cast<size_t>(index));
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return util::Unexpected{common::PSBTError::TX_CANNOT_BE_VALID};
    // An input that is already final is left untouched, and out_sigdata is not written.
    if (CheckPSBTInputFinalAndValid(psbt, static_cast<unsigned int>(index), txdata, tx)) return {};
    return SignNonFinalInput(
        psbt, index, *tx, options, out_sigdata,
        [&](const CMutableTransaction& spending, const CTxOut& spent, int sighash, SignatureData& sigdata) {
            // Without txdata the placeholder creator takes the place of the real one; the outcome
            // goes through the same witness check and write-back.
            if (!txdata)
                return ProduceScriptSignature(provider, PLACEHOLDER_SIGNATURE_CREATOR, spent.scriptPubKey, sigdata);
            const MutableTransactionSignatureCreator creator{spending, static_cast<unsigned int>(index),
                                                             spent.nValue, txdata, sighash};
            return ProduceScriptSignature(provider, creator, spent.scriptPubKey, sigdata);
        });
}

util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const DeferredPSBTTransactionData& txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata,
                                                                 const CMutableTransaction* unsigned_tx)
{
    // An index out of range throws here, before anything is built.
    (void)psbt.inputs.at(static_cast<size_t>(index));
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return util::Unexpected{common::PSBTError::TX_CANNOT_BE_VALID};
    // For a native witness input with no final data, EmptySpendFails answers first and this getter
    // is not called.
    if (CheckFinalAndValid(psbt, static_cast<unsigned int>(index), [&] { return txdata.Get(); }, tx)) return {};
    return SignNonFinalInput(
        psbt, index, *tx, options, out_sigdata,
        [&](const CMutableTransaction& spending, const CTxOut& spent, int sighash, SignatureData& sigdata) {
            const DeferredSignatureCreator creator{spending, static_cast<unsigned int>(index), spent.nValue,
                                                   txdata, sighash};
            return ProduceScriptSignature(provider, creator, spent.scriptPubKey, sigdata);
        });
}

bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt)
{
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    // Success here means that the unsigned transaction can be built, which is why the optional
    // made next from the same PSBT is dereferenced below without a test.
    if (!txdata) return false;
    const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
    bool complete{true};
    for (size_t i{0}; i < psbt.inputs.size(); ++i) {
        // Each input counts as a record: the caller's record check can so
        // end the finalising of a PSBT of many inputs.
        CountPSBTRecord();
        // Passing the input's own type back in keeps the mismatch test in SignNonFinalInput from
        // failing on a non-default type.
        const common::PSBTFillOptions options{.sign = true,
                                              .sighash_type = psbt.inputs[i].m_sighash_type,
                                              .finalize = true,
                                              .vip32_derivs = true};
        // The &= does not stop at a failure: if the second of three inputs lacks a signature, the
        // first and third are still finalised and the result is false. The empty provider has no
        // private keys, so signatures already in the records are assembled and no new ones are
        // made.
        complete &=
            SignPartiallySignedInput(EMPTY_SIGNING_PROVIDER, psbt, static_cast<int>(i), &*txdata, options,
                                     nullptr, &*unsigned_tx)
                .has_value();
    }
    return complete;
}

bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    // On failure `result` is untouched, but inputs that could be finalised stay so in `psbt`.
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

void FillPSBTOutputData(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                        const CMutableTransaction* unsigned_tx)
{
    std::optional<CMutableTransaction> built;
    const CMutableTransaction* tx{UnsignedTx(psbt, unsigned_tx, built)};
    if (!tx) return;
    // The output and its record share the index; at() throws when either list is too short.
    const CTxOut& out{tx->vout.at(static_cast<size_t>(index))};
    PSBTOutput& record{psbt.outputs.at(static_cast<size_t>(index))};

    SignatureData sigdata;
    // Loaded first, so that the producer can use the scripts and origins the record already has.
    record.FillSignatureData(sigdata);

    // A spend of the output that only gathers scripts, key origins and
    // trees: no private key is needed and the result is not used.
    CMutableTransaction spend;
    spend.version = 2;
    spend.nLockTime = 0;
    spend.vin.emplace_back(COutPoint{});
    const MutableTransactionSignatureCreator creator{spend, 0, out.nValue, SIGHASH_ALL};
    // An incomplete result is expected when the provider lacks private keys; the scripts and
    // origins found on the way are in sigdata all the same.
    ProduceScriptSignature(provider, creator, out.scriptPubKey, sigdata);
    record.FromSignatureData(sigdata);
}
