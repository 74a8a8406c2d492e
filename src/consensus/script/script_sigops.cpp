// Counting the signature operations of scripts, the weight that validation
// and the standardness rules hold against their limits.
#include <consensus/script/script_sigops.h>

#include <util/base/check.h>

#include <optional>
#include <vector>

namespace {

/** The bytes the last operation of a pushes-only script pushes (the redeem
 *  script of a P2SH spend): empty for an empty script or when the last
 *  operation is OP_0 or a number opcode; nothing when some operation is
 *  unreadable or no push. */
std::optional<std::vector<unsigned char>> LastPush(const CScript& script)
{
    CScript::const_iterator pc = script.begin();
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        Opcode opcode;
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) return std::nullopt;
        if (opcode > OP_16) return std::nullopt;
    }
    return data;
}

} // namespace

unsigned int CScript::CountSigOps(bool accurate) const
{
    unsigned int count = 0;
    const_iterator pc = begin();
    Opcode previous = OP_INVALIDOPCODE;
    while (pc < end()) {
        Opcode opcode;
        if (!ReadScriptOp(pc, end(), opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            ++count;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            if (accurate && previous >= OP_1 && previous <= OP_16) {
                count += previous - (OP_1 - 1);
            } else {
                count += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        previous = opcode;
    }
    return count;
}

unsigned int CScript::CountSigOps(const CScript& script_sig) const
{
    if (!IsScriptHashOutput()) return CountSigOps(true);
    // Anything but pushes means the spend fails anyway and counts nothing.
    const std::optional<std::vector<unsigned char>> redeem_script = LastPush(script_sig);
    if (!redeem_script) return 0;
    return CScript(*redeem_script).CountSigOps(true);
}

unsigned int WitnessProgramSigOps(int version, std::span<const unsigned char> program, const CScriptWitness& witness)
{
    if (version != 0) return 0;
    if (program.size() == 20) return 1;
    if (program.size() == 32 && !witness.stack.empty()) {
        return CScript(witness.stack.back()).CountSigOps(true);
    }
    return 0;
}

unsigned int CountInputWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey,
                                     const CScriptWitness& witness, script_verify_flags flags)
{
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int version;
    std::vector<unsigned char> program;
    if (script_pubkey.ExtractWitnessProgram(version, program)) {
        return WitnessProgramSigOps(version, program, witness);
    }
    if (script_pubkey.IsScriptHashOutput()) {
        const std::optional<std::vector<unsigned char>> redeem_script = LastPush(script_sig);
        if (redeem_script && CScript(*redeem_script).ExtractWitnessProgram(version, program)) {
            return WitnessProgramSigOps(version, program, witness);
        }
    }
    return 0;
}
