// The signature creators and the lookups that every signing step shares.
#include <common/script/sign.h>

#include <common/keys/key.h>
#include <util/base/check.h>

#include <cassert>

namespace {
/** VIP 340 allows zero auxiliary randomness; signing stays deterministic. */
const uint256 ZERO_AUX{};
} // namespace

// Both integers are 32 bytes wide, so the ECDSA placeholder comes to 32 + 32 + 7 = 71 bytes, hash
// type included.
const DummySignatureCreator PLACEHOLDER_SIGNATURE_CREATOR{32, 32};
const DummySignatureChecker PLACEHOLDER_SIGNATURE_CHECKER{};

// Leaves m_precomputed null: ECDSA signing still works, but ComputeSchnorrSighash then has no
// value and CreateSchnorrSig returns false.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int in_index,
                                                                       const CAmount& amount,
                                                                       int32_t hash_type)
    : m_tx{tx}, m_in_index{in_index}, m_hash_type{hash_type}, m_amount{amount}, m_checker{
                                                                                    &tx, in_index, amount,
                                                                                    MissingDataBehavior::FAIL}
{}

// The same precomputed data goes to the checker and to the hashing below, so signing and checking
// work from one set of data.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(
    const CMutableTransaction& tx, unsigned int in_index, const CAmount& amount,
    const PrecomputedTransactionData* precomputed, int32_t hash_type)
    : m_tx{tx}, m_in_index{in_index}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{&tx, in_index, amount, precomputed, MissingDataBehavior::FAIL}, m_precomputed{precomputed}
{}

bool MutableTransactionSignatureCreator::CreateEcdsaSig(const SigningProvider& provider,
                                                        std::vector<unsigned char>& sig, const CKeyID& keyid,
                                                        const CScript& script_code,
                                                        SigVersion sigversion) const
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);
    CKey key;
    if (!provider.LookupKey(keyid, key)) return false;
    // The witness v0 hash commits to the amount, so an amount out of range is refused here. A BASE
    // signature goes ahead, as its hash does not cover the amount.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(m_amount))) return false;
    // SIGHASH_DEFAULT exists for taproot only. ECDSA signs with ALL in its place, and the mapped
    // value is used both in the hash and as the trailing byte.
    const int32_t hash_type = m_hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : m_hash_type;
    const uint256 hash =
        ComputeSignatureHash(script_code, m_tx, m_in_index, hash_type, m_amount, sigversion, m_precomputed);
    if (!key.SignEcdsa(hash, sig, /*grind=*/true, /*test_case=*/0)) return false;
    // A verifier reads the hash type back from this last byte, so it has to be the type that was
    // hashed above.
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

std::optional<uint256> MutableTransactionSignatureCreator::ComputeSchnorrSighash(const uint256* leaf_hash,
                                                                                 SigVersion sigversion) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    // A taproot hash can cover the amounts and scripts of all spent outputs, not just this
    // input's, so partly prepared data yields no hash.
    if (!m_precomputed || !m_precomputed->m_taproot_ready || !m_precomputed->m_spent_outputs_ready)
        return std::nullopt;
    ScriptExecData execdata;
    // The init flags tell the hash function that the fields beside them are set. The hash commits
    // to there being no annex, so adding one to the input's witness later invalidates the
    // signature.
    execdata.m_annex_init = true;
    execdata.m_has_annex = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This value stands for no OP_CODESEPARATOR having been executed, so the signature does
        // not fit a check that runs after one.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        // Only TAPSCRIPT needs the leaf; for TAPROOT the leaf_hash argument is not looked at.
        if (!leaf_hash) return std::nullopt;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    uint256 hash;
    if (!ComputeTaprootSignatureHash(hash, execdata, m_tx, m_in_index, static_cast<uint8_t>(m_hash_type),
                                     sigversion, *m_precomputed, MissingDataBehavior::FAIL)) {
        return std::nullopt;
    }
    return hash;
}

bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider,
                                                          std::vector<unsigned char>& sig,
                                                          const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                                                          const uint256* merkle_root,
                                                          SigVersion sigversion) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    bool found{false};
    // An x-only key carries no parity, while a key id is the hash of a full public key, so the
    // candidate ids are tried in turn and the first private key found is used.
    for (const CKeyID& id : pubkey.CandidateKeyIDs()) {
        if (provider.LookupKey(id, key)) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    const std::optional<uint256> hash = ComputeSchnorrSighash(leaf_hash, sigversion);
    if (!hash) return false;
    // SignVip340 writes into sig, so the buffer gets its full 64 bytes first. If signing then
    // fails, sig keeps that size, and callers must go by the return value.
    sig.resize(64);
    if (!key.SignVip340(*hash, sig, merkle_root, ZERO_AUX)) return false;
    // The length carries meaning: 64 bytes imply the default type, 65 bytes name another one. An
    // explicit zero byte would make the signature invalid.
    if (m_hash_type != SIGHASH_DEFAULT) sig.push_back(static_cast<unsigned char>(m_hash_type));
    return true;
}

// Placeholders would fail real verification, so this creator is paired with the checker that
// accepts them.
const BaseSignatureChecker& DummySignatureCreator::Checker() const { return PLACEHOLDER_SIGNATURE_CHECKER; }

bool DummySignatureCreator::CreateEcdsaSig(const SigningProvider&, std::vector<unsigned char>& sig,
                                           const CKeyID&, const CScript&, SigVersion) const
{
    const size_t r = static_cast<size_t>(m_r_len);
    const size_t s = static_cast<size_t>(m_s_len);
    // A DER sequence of two integers of the requested widths, each 0x01
    // followed by zeros, then the hash type ALL.
    sig.assign(r + s + 7, 0);
    sig[0] = 0x30;
    // Counts both integers and their two-byte headers, but neither the sequence's own header nor
    // the hash type: 32 + 32 + 4 = 68.
    sig[1] = static_cast<unsigned char>(r + s + 4);
    sig[2] = 0x02;
    sig[3] = static_cast<unsigned char>(r);
    // A leading 0x01 keeps the integer positive and free of the surplus zero padding that DER
    // forbids.
    sig[4] = 0x01;
    // The second integer starts right after the first. With both widths 32, its tag is at 36, its
    // length at 37, its first byte at 38, and the hash type at 70, the last of 71 bytes.
    sig[4 + r] = 0x02;
    sig[5 + r] = static_cast<unsigned char>(s);
    sig[6 + r] = 0x01;
    sig[6 + r + s] = SIGHASH_ALL;
    return true;
}

bool DummySignatureCreator::CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig,
                                             const XOnlyPubKey&, const uint256*, const uint256*,
                                             SigVersion) const
{
    // This is the length of a signature with the default hash type; another type would add one
    // byte.
    sig.assign(64, 0);
    return true;
}

std::vector<uint8_t> DummySignatureCreator::CreateMuSig2Nonce(const SigningProvider&, const CPubKey&,
                                                              const CPubKey&, const CPubKey&, const uint256*,
                                                              const uint256*, SigVersion,
                                                              const SignatureData&) const
{
    return std::vector<uint8_t>(MUSIG2_PUBNONCE_SIZE, 0);
}

bool DummySignatureCreator::CreateMuSig2PartialSig(const SigningProvider&, uint256& partial_sig,
                                                   const CPubKey&, const CPubKey&, const CPubKey&,
                                                   const uint256*, const std::vector<MuSig2Tweak>&,
                                                   SigVersion, const SignatureData&) const
{
    // Starts from zero and then sets one byte, so the result differs from a null uint256.
    partial_sig = uint256{};
    *partial_sig.begin() = 0x01;
    return true;
}

bool DummySignatureCreator::CreateMuSig2AggregateSig(const std::vector<CPubKey>&, std::vector<uint8_t>& sig,
                                                     const CPubKey&, const CPubKey&, const uint256*,
                                                     const std::vector<MuSig2Tweak>&, SigVersion,
                                                     const SignatureData&) const
{
    sig.assign(64, 0);
    return true;
}

bool DummySignatureChecker::CheckEcdsaSignature(const std::vector<unsigned char>& sig,
                                                const std::vector<unsigned char>&, const CScript&,
                                                SigVersion) const
{
    // An empty signature still fails, as it does in real script execution, so a script branch that
    // relies on a failed check keeps its meaning.
    return !sig.empty();
}

bool DummySignatureChecker::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                  std::span<const unsigned char>, SigVersion, ScriptExecData&,
                                                  ScriptError_t*) const
{
    return !sig.empty();
}

bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                         CPubKey& pubkey)
{
    // This map pairs each public key with its signature, so a key that has already signed is found
    // without asking the provider.
    if (auto it = sigdata.m_signatures.find(keyid); it != sigdata.m_signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.m_known_pubkeys.find(keyid); it != sigdata.m_known_pubkeys.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.m_taproot_pubkeys_by_id.find(keyid); it != sigdata.m_taproot_pubkeys_by_id.end()) {
        // The stored x-only key has no parity. If keyid was taken from the odd-y form, the key
        // returned here does not hash back to keyid.
        pubkey = it->second.ToEvenCompressedKey();
        return true;
    }
    return provider.LookupPubKey(keyid, pubkey);
}

namespace {
//! Whether `script` hashes to `scriptid`. Most inputs carry no redeem or
//! witness script, so the id of the empty script is hashed only once.
bool ScriptHasId(const CScript& script, const ScriptId& scriptid)
{
    // An empty script is compared like any other, not treated as absent, so it matches when
    // scriptid is the empty script's own id.
    if (script.empty()) {
        static const ScriptId empty_id{ScriptIdFromScript(CScript{})};
        return empty_id == scriptid;
    }
    return ScriptIdFromScript(script) == scriptid;
}
} // namespace

bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata,
                         const ScriptId& scriptid, CScript& script)
{
    // Unlike LookupSigningPubKey, the provider comes first. The record's scripts are used only
    // after their hash matches scriptid.
    if (provider.LookupScript(scriptid, script)) return true;
    if (ScriptHasId(sigdata.m_redeem_script, scriptid)) {
        script = sigdata.m_redeem_script;
        return true;
    }
    if (ScriptHasId(sigdata.m_witness_script, scriptid)) {
        script = sigdata.m_witness_script;
        return true;
    }
    return false;
}

bool SignWithKey(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                 std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code,
                 SigVersion sigversion)
{
    const CKeyID keyid = pubkey.ComputeKeyID();
    // Signatures are recorded by key id alone, without script_code or sigversion, so a record must
    // stay with one input.
    if (auto it = sigdata.m_signatures.find(keyid); it != sigdata.m_signatures.end()) {
        sig = it->second.second;
        return true;
    }
    KeyOrigin origin;
    // The origin is recorded before signing is tried, so it is kept even when no signature can be
    // made. An entry already present is not replaced.
    if (provider.LookupKeyOrigin(keyid, origin))
        sigdata.m_known_pubkeys.emplace(keyid, std::make_pair(pubkey, origin));
    if (creator.CreateEcdsaSig(provider, sig, keyid, script_code, sigversion)) {
        const auto i = sigdata.m_signatures.emplace(keyid, std::make_pair(pubkey, sig));
        // Holds because the search above found no entry for keyid and the creator is not given
        // sigdata.
        assert(i.second);
        return true;
    }
    // Nothing removes duplicates here: a second failed call for the same key adds its id again.
    sigdata.m_missing_sigs.push_back(keyid);
    return false;
}

bool IsWitnessOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.ExtractWitnessProgram(version, program)) return true;
    if (!script.IsScriptHashOutput()) return false;
    std::vector<std::vector<unsigned char>> solutions;
    if (ClassifyScript(script, solutions) != OutputScriptType::SCRIPTHASH) return false;
    CScript redeem;
    // Without the redeem script the output cannot be seen through, so false also covers a P2SH
    // output whose script the provider does not know.
    if (!provider.LookupScript(ScriptId{uint160{solutions[0]}}, redeem)) return false;
    // Looks through one P2SH level only; the redeem script must itself be a witness program.
    return redeem.ExtractWitnessProgram(version, program);
}
