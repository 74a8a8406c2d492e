// Signing every input of a transaction from a provider and its spent coins.
#include <common/policy/policy.h>
#include <common/script/sign.h>

namespace {
// Replaces any message the caller's map already holds for this input, so the latest attempt is the
// one reported.
void SetError(std::map<int, bilingual_str>& errors, int index, bilingual_str text)
{
    errors.insert_or_assign(index, std::move(text));
}

// Two script errors usually mean that keys or signatures are lacking, so they get a text with that
// hint; others keep their standard message.
bilingual_str VerifyErrorText(ScriptError_t code)
{
    if (code == SERR_STACK_UNDERFLOW) {
        return BilingualFromText("Unable to sign input, invalid stack size (possibly missing key)");
    }
    if (code == SERR_NONEMPTY_FAILED_SIG) {
        return BilingualFromText(
            "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
    }
    return BilingualFromText(ScriptErrorMessage(code));
}
} // namespace

bool SignTransactionInputs(CMutableTransaction& mtx, const SigningProvider& provider,
                           const std::map<COutPoint, Coin>& coins, int32_t hash_type,
                           std::map<int, bilingual_str>& input_errors)
{
    // The ANYONECANPAY bit is masked out first, so 0x83 counts as SINGLE just as 0x03 does.
    const bool single = (hash_type & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE;
    // A snapshot from before signing serves for the checks too: signature hashes do not cover the
    // scriptSigs and witnesses that the loop fills in, and the check receives those separately.
    const CTransaction tx_const{mtx};

    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& input : mtx.vin) {
        const auto it = coins.find(input.prevout);
        if (it == coins.end() || it->second.IsSpent()) {
            // Taproot hashes commit to the spent outputs of all inputs, so a partial list is of no
            // use and is dropped whole.
            spent_outputs.clear();
            break;
        }
        spent_outputs.push_back(it->second.out);
    }
    txdata.Prepare(tx_const, std::move(spent_outputs), /*force=*/true);

    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        CTxIn& input = mtx.vin[i];
        const auto coin = coins.find(input.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            SetError(input_errors, static_cast<int>(i),
                     BilingualFromLiteral(TranslatableLiteral{"Input not found or already spent"}));
            continue;
        }
        const CScript& prev_script = coin->second.out.scriptPubKey;
        const CAmount amount = coin->second.out.nValue;

        SignatureData sigdata = ExtractSignatureData(mtx, i, coin->second.out, txdata);
        // SIGHASH_SINGLE signs the output with the input's own index. With two outputs, input 2
        // has none and gets no new signature.
        if (!single || i < mtx.vout.size()) {
            const MutableTransactionSignatureCreator creator{mtx, i, amount, &txdata, hash_type};
            ProduceScriptSignature(provider, creator, prev_script, sigdata);
        }
        // Written back even when incomplete, so that signatures gathered so far are kept for other
        // signers.
        UpdateInputFromSignatureData(input, sigdata);

        // MAX_MONEY serves as the mark of an unknown amount. Witness signatures commit to the
        // amount, so such an input is reported whatever the signing result was.
        if (amount == MAX_MONEY && !input.scriptWitness.stack.empty()) {
            SetError(input_errors, static_cast<int>(i),
                     BilingualFromLiteral(TranslatableLiteral{"Missing amount"}));
            continue;
        }
        if (sigdata.m_complete) {
            input_errors.erase(static_cast<int>(i));
            continue;
        }
        // An input not marked complete may still verify, so the scripts decide, and a pass also
        // clears an older error.
        ScriptError_t error{SERR_NONE};
        const TransactionSignatureChecker checker{&tx_const, i, amount, &txdata, MissingDataBehavior::FAIL};
        if (VerifyInputScripts(input.scriptSig, prev_script, &input.scriptWitness, POLICY_VERIFY_FLAGS,
                               checker, &error)) {
            input_errors.erase(static_cast<int>(i));
        } else {
            SetError(input_errors, static_cast<int>(i), VerifyErrorText(error));
        }
    }
    // Messages the caller passed in count as well, unless the loop erased them.
    return input_errors.empty();
}
