// What an input already holds, as a signing record, and folding records.
#include <common/policy/policy.h>
#include <common/script/sign.h>

#include <cassert>

namespace {
/** Records every ECDSA signature the wrapped checker accepts. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
public:
    // Keeps a reference to sigdata, which must outlive the checker.
    SignatureExtractorChecker(SignatureData& sigdata, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, m_sigdata{sigdata}
    {}

    bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override
    {
        // The wrapped checker decides; this one adds a record under the key id. The emplace keeps
        // the first signature when a key is checked twice.
        if (!m_checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion)) return false;
        const CPubKey key{pubkey};
        m_sigdata.m_signatures.emplace(key.ComputeKeyID(), std::make_pair(key, sig));
        return true;
    }

private:
    SignatureData& m_sigdata;
};

// Verifies the input as it stands and collects valid signatures as a side effect. If that fails,
// it digs out the redeem and witness scripts and matches the remaining multisig signatures by
// hand.
SignatureData ExtractWith(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                          const PrecomputedTransactionData* precomputed)
{
    assert(tx.vin.size() > n_in);
    SignatureData data;
    data.m_script_sig = tx.vin[n_in].scriptSig;
    data.m_script_witness = tx.vin[n_in].scriptWitness;

    // Running the scriptSig alone yields the stack it pushes, whose top item is the redeem script
    // for a P2SH output.
    std::vector<std::vector<unsigned char>> script_stack;
    EvaluateScript(script_stack, data.m_script_sig, SCRIPT_VERIFY_STRICTENC, BaseSignatureChecker{},
                   SigVersion::BASE);
    // A copy, since the script is popped from it below while data must keep the full witness.
    std::vector<std::vector<unsigned char>> witness_stack = data.m_script_witness.stack;

    const MutableTransactionSignatureChecker tx_checker{&tx, n_in, txout.nValue, precomputed,
                                                        MissingDataBehavior::FAIL};
    const SignatureExtractorChecker checker{data, tx_checker};
    // The checker writes into data during this call, so signatures found before a failure are kept
    // too. A complete input returns without its scripts being split out.
    if (VerifyInputScripts(data.m_script_sig, txout.scriptPubKey, &data.m_script_witness, POLICY_VERIFY_FLAGS,
                           checker)) {
        data.m_complete = true;
        return data;
    }

    std::vector<std::vector<unsigned char>> solutions;
    OutputScriptType type = ClassifyScript(txout.scriptPubKey, solutions);
    CScript next_script = txout.scriptPubKey;
    SigVersion sigversion = SigVersion::BASE;

    // Unwraps P2SH before the witness script, because the redeem script may itself be a witness
    // script hash. Reclassifying it here lets the next test see that inner type.
    if (type == OutputScriptType::SCRIPTHASH && !script_stack.empty() && !script_stack.back().empty()) {
        next_script = CScript{std::span<const unsigned char>{script_stack.back()}};
        data.m_redeem_script = next_script;
        type = ClassifyScript(next_script, solutions);
        script_stack.pop_back();
    }
    if (type == OutputScriptType::WITNESS_V0_SCRIPTHASH && !witness_stack.empty() &&
        !witness_stack.back().empty()) {
        next_script = CScript{std::span<const unsigned char>{witness_stack.back()}};
        data.m_witness_script = next_script;
        type = ClassifyScript(next_script, solutions);
        witness_stack.pop_back();
        // The multisig step reads script_stack, so for a witness script the witness items take its
        // place, and the signature version changes with them.
        script_stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (type == OutputScriptType::MULTISIG && !script_stack.empty()) {
        // For multisig, solutions holds the required count, the keys and the key count. A 2-of-3
        // script gives five entries, with keys at 1 to 3, hence the bound i + 1 < 5.
        assert(solutions.size() > 1);
        // Signatures appear in key order, each key taking at most one.
        size_t next_key = 1;
        for (const auto& item : script_stack) {
            // A lone, not yet recorded signature by the second key fails at 1, matches at 2 and
            // sets next_key to 3. An item that matches no key leaves next_key unchanged, so the
            // empty dummy element does no harm.
            for (size_t i = next_key; i + 1 < solutions.size(); ++i) {
                const CPubKey key{solutions[i]};
                if (data.m_signatures.contains(key.ComputeKeyID()) ||
                    checker.CheckEcdsaSignature(item, solutions[i], next_script, sigversion)) {
                    next_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}
} // namespace

SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout)
{
    return ExtractWith(tx, n_in, txout, nullptr);
}

SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                   const PrecomputedTransactionData& precomputed)
{
    return ExtractWith(tx, n_in, txout, &precomputed);
}

void UpdateInputFromSignatureData(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.m_script_sig;
    input.scriptWitness = data.m_script_witness;
}

// Folds in another record for the same input. A complete record wins outright and is never mixed
// with the other; between two incomplete ones, what this record already holds takes precedence.
void SignatureData::MergeFrom(SignatureData other)
{
    if (m_complete) return;
    if (other.m_complete) {
        *this = std::move(other);
        return;
    }
    if (m_redeem_script.empty() && !other.m_redeem_script.empty()) m_redeem_script = other.m_redeem_script;
    if (m_witness_script.empty() && !other.m_witness_script.empty())
        m_witness_script = other.m_witness_script;
    // Moves over signatures of keys not yet present; for a key in both records, the one here
    // stays.
    m_signatures.merge(other.m_signatures);
}
