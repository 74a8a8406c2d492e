// The rules a signature meets before it reaches the checker: strict DER, low
// S, defined hash types, public-key forms, the removal of signatures from a
// legacy script code, and the tapscript signature check with its budget.
#include <consensus/script/interpreter.h>
#include <consensus/script/interpreter_internal.h>

#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <util/base/check.h>

#include <algorithm>

using namespace interpreter_detail;

bool IsStrictDerSignature(std::span<const unsigned char> sig)
{
    // 0x30 total-length 0x02 R-length R 0x02 S-length S hash-type, where the
    // total length covers everything but the first two bytes and the hash
    // type, and R and S are minimal non-negative big-endian integers.
    const size_t size = sig.size();
    if (size < 9 || size > 73) return false;
    if (sig[0] != 0x30) return false;
    if (sig[1] != size - 3) return false;

    const size_t len_r = sig[3];
    if (len_r + 5 >= size) return false;
    const size_t len_s = sig[len_r + 5];
    if (len_r + len_s + 7 != size) return false;

    if (sig[2] != 0x02) return false;
    if (len_r == 0) return false;
    if (sig[4] & 0x80) return false;
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    if (sig[len_r + 4] != 0x02) return false;
    if (len_s == 0) return false;
    if (sig[len_r + 6] & 0x80) return false;
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
    return true;
}

bool ValidateSignatureEncoding(const std::vector<unsigned char>& sig, script_verify_flags flags,
                               ScriptError_t* error)
{
    // The empty signature is the compact way to give a failing one.
    if (sig.empty()) return Succeed(error);
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) &&
        !IsStrictDerSignature(sig)) {
        return Fail(error, SERR_BAD_DER);
    }
    if ((flags & SCRIPT_VERIFY_LOW_S) && !CPubKey::IsLowS(std::span{sig}.first(sig.size() - 1))) {
        return Fail(error, SERR_HIGH_S);
    }
    if (flags & SCRIPT_VERIFY_STRICTENC) {
        const int base_type = sig.back() & ~SIGHASH_ANYONECANPAY;
        if (base_type < SIGHASH_ALL || base_type > SIGHASH_SINGLE) return Fail(error, SERR_BAD_HASH_TYPE);
    }
    return Succeed(error);
}

bool ValidatePubKeyEncoding(const std::vector<unsigned char>& pubkey, script_verify_flags flags,
                            SigVersion sigversion, ScriptError_t* error)
{
    const bool compressed = pubkey.size() == 33 && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
    const bool uncompressed = pubkey.size() == 65 && pubkey[0] == 0x04;
    if ((flags & SCRIPT_VERIFY_STRICTENC) && !compressed && !uncompressed)
        return Fail(error, SERR_BAD_KEY_TYPE);
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) && sigversion == SigVersion::WITNESS_V0 && !compressed) {
        return Fail(error, SERR_UNCOMPRESSED_WITNESS_KEY);
    }
    return Succeed(error);
}

int EraseSignaturePushes(CScript& script, const CScript& pattern)
{
    if (pattern.empty()) return 0;
    int found = 0;
    CScript kept;
    const unsigned char* pc = script.begin();
    const unsigned char* kept_from = pc;
    const unsigned char* const end = script.end();
    Opcode opcode;
    do {
        kept.insert(kept.end(), kept_from, pc);
        while (static_cast<size_t>(end - pc) >= pattern.size() &&
               std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += pattern.size();
            ++found;
        }
        kept_from = pc;
    } while (ReadScriptOp(pc, end, opcode));

    if (found > 0) {
        // Whatever the walk did not read stays as it is.
        kept.insert(kept.end(), kept_from, end);
        script = std::move(kept);
    }
    return found;
}

bool CheckTapscriptSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                             ScriptExecData& execdata, script_verify_flags flags,
                             const BaseSignatureChecker& checker, ScriptError_t* error, bool& success)
{
    // Empty signatures cost nothing and are never verified.
    success = !sig.empty();
    if (success) {
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= TAPSCRIPT_BUDGET_PER_SIG;
        if (execdata.m_validation_weight_left < 0) return Fail(error, SERR_SIG_BUDGET_EXCEEDED);
    }
    if (pubkey.empty()) return Fail(error, SERR_TAPSCRIPT_EMPTY_KEY);
    if (pubkey.size() == 32) {
        if (success) {
            // A checker that fails without a code (missing data) must not
            // leave an earlier success code behind.
            if (error != nullptr) *error = SERR_UNKNOWN;
            if (!checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, error))
                return false;
        }
    } else if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) {
        // Keys of other sizes are left to future soft forks.
        return Fail(error, SERR_UPGRADABLE_KEY_TYPE);
    }
    return Succeed(error);
}
