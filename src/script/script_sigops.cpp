// Counting the signature operations of scripts, the weight that validation
// and the standardness rules hold against their limits.
#include <script/script.h>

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

    // The redeem script is the last push of the scriptSig; anything but
    // pushes means the spend fails anyway and counts nothing.
    const_iterator pc = script_sig.begin();
    std::vector<unsigned char> data;
    while (pc < script_sig.end()) {
        Opcode opcode;
        if (!ReadScriptOp(pc, script_sig.end(), opcode, &data)) return 0;
        if (opcode > OP_16) return 0;
    }
    return CScript(data).CountSigOps(true);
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
