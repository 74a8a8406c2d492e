// The signature checker of one transaction input: ECDSA and Schnorr checks
// against the input's signature hashes, and the absolute and relative lock
// times of the input.
#include <consensus/script/interpreter.h>
#include <consensus/script/interpreter_internal.h>

#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <util/base/check.h>

using namespace interpreter_detail;

// The ECDSA check, the Schnorr check and the taproot hash come here when an amount or precomputed
// data they need is absent, so one setting decides between a failed check and a stop. No error
// code is written here, so the caller has to set one if it wants one.
bool interpreter_detail::HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ABORT:
        // A string literal is never null, so its negation is false and the assertion fails with
        // the text in its message.
        Assert(!"Missing data");
        break;
    case MissingDataBehavior::FAIL:
        return false;
    }
    Assert(!"Unknown MissingDataBehavior value");
    return false;
}

template<class T>
bool GenericTransactionSignatureChecker<T>::VerifyEcdsaSignature(const std::vector<unsigned char>& sig,
                                                                 const CPubKey& pubkey,
                                                                 const uint256& hash) const
{
    return pubkey.VerifyEcdsa(hash, sig);
}

template<class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                   const XOnlyPubKey& pubkey,
                                                                   const uint256& hash) const
{
    return pubkey.VerifySchnorrSig(hash, sig);
}

template<class T>
bool GenericTransactionSignatureChecker<T>::CheckEcdsaSignature(const std::vector<unsigned char>& sig_in,
                                                                const std::vector<unsigned char>& pubkey_in,
                                                                const CScript& script_code,
                                                                SigVersion sigversion) const
{
    const CPubKey pubkey(pubkey_in);
    if (!pubkey.IsValid()) return false;

    std::vector<unsigned char> sig(sig_in);
    // This must come before back() and pop_back(), which are undefined on an empty vector.
    if (sig.empty()) return false;
    // The last byte is the hash type and not part of the DER data: 71 bytes ending in 0x01 give
    // type 1 and leave 70 bytes to verify. Undefined types are not refused here; they are hashed
    // as they stand.
    const int32_t hash_type = sig.back();
    sig.pop_back();

    // The witness v0 digest commits to the amount and the legacy one does not, so a negative
    // amount stops a v0 check and leaves a BASE check unaffected.
    if (sigversion == SigVersion::WITNESS_V0 && m_amount < 0) return HandleMissingData(m_mdb);

    const uint256 hash = ComputeSignatureHash(script_code, *m_tx, m_in_index, hash_type, m_amount, sigversion,
                                              m_precomputed, &m_sighash_cache);
    return VerifyEcdsaSignature(sig, pubkey, hash);
}

template<class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion,
                                                                  ScriptExecData& execdata,
                                                                  ScriptError_t* error) const
{
    // Both assertions bind the caller, not the transaction: CheckTaproot and
    // CheckTapscriptSignature test for 32 bytes before they call.
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_in.size() == 32);

    if (sig.size() != 64 && sig.size() != 65) return Fail(error, SERR_SCHNORR_SIZE);
    uint8_t hash_type = SIGHASH_DEFAULT;
    if (sig.size() == 65) {
        hash_type = sig.back();
        // The default type is written by leaving the byte out, never as 0x00.
        if (hash_type == SIGHASH_DEFAULT) return Fail(error, SERR_SCHNORR_HASH_TYPE);
        // This narrows the view to the bare signature; the caller's bytes stay as they are.
        sig = sig.first(64);
    }

    // The pointer is dereferenced in the next call, so the null case has to leave here.
    if (m_precomputed == nullptr) return HandleMissingData(m_mdb);
    uint256 hash;
    // False stands for an undefined hash type, SIGHASH_SINGLE without a matching output, or data
    // that is not ready under FAIL; all three end in the same error code.
    if (!ComputeTaprootSignatureHash(hash, execdata, *m_tx, m_in_index, hash_type, sigversion, *m_precomputed,
                                     m_mdb)) {
        return Fail(error, SERR_SCHNORR_HASH_TYPE);
    }
    if (!VerifySchnorrSignature(sig, XOnlyPubKey{pubkey_in}, hash)) return Fail(error, SERR_SCHNORR_INVALID);
    return true;
}

template<class T> bool GenericTransactionSignatureChecker<T>::CheckLockTime(const ScriptNum& lock_time) const
{
    const int64_t tx_lock_time = m_tx->nLockTime;
    const int64_t operand = lock_time.GetInt64();

    // Both heights or both times: comparing one with the other means nothing.
    if ((tx_lock_time < LOCKTIME_THRESHOLD) != (operand < LOCKTIME_THRESHOLD)) return false;
    // With a transaction lock time of 800000, an operand of 799999 or 800000 passes and 800001
    // fails.
    if (operand > tx_lock_time) return false;
    // A final input disables the transaction's lock time, and with it this check.
    if (m_tx->vin[m_in_index].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

template<class T> bool GenericTransactionSignatureChecker<T>::CheckSequence(const ScriptNum& sequence) const
{
    const int64_t tx_sequence = m_tx->vin[m_in_index].nSequence;

    // Relative lock times exist from transaction version 2 on.
    if (m_tx->version < 2) return false;
    // The flag is tested on the input's own nSequence. A disable flag in the operand is not looked
    // at and is dropped by the mask.
    if (tx_sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;

    const int64_t mask = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | CTxIn::SEQUENCE_LOCKTIME_MASK;
    const int64_t tx_masked = tx_sequence & mask;
    const int64_t operand_masked = sequence.GetInt64() & mask;
    // After masking, the type flag is the highest bit that can be set, so a value below it is a
    // block count and any other a time span.
    const int64_t type_flag = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG;
    // Both block counts or both time spans.
    if ((tx_masked < type_flag) != (operand_masked < type_flag)) return false;
    // The types agree here, so the comparison is between the low 16 bits: an input with 0x00400010
    // meets an operand of 0x0040000a, since 10 is at most 16.
    return operand_masked <= tx_masked;
}

// The member templates are defined in this unit, so another transaction type needs its own
// instantiation here to link.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
