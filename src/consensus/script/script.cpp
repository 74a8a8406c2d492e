/*
 * Decodes script bytes into operations, encodes operations back into bytes, and recognises a few
 * fixed output shapes. ReadScriptOp is the decoder that the scans HasOnlyPushes and
 * HasOnlyKnownOps loop over, so both stop at the same broken pushes. In the other direction, the
 * append methods write the format that ReadScriptOp reads, with PushPrefix choosing the length
 * form for data. The output tests compare bytes at fixed offsets after checking the size, without
 * decoding. The script's own bytes are the only state that the CScript methods work on.
 */
#include <consensus/script/script.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <util/base/check.h>

#include <limits>

namespace {
/** The longest push that a script of known operations may hold. */
constexpr size_t MAX_KNOWN_PUSH_BYTES = 520;
} // namespace

// The small constants are settled by value before the switch, so that 0x51..0x60 need no case
// each: OP_16 is 0x60, and 0x60 - 0x50 gives "16".
std::string OpcodeName(Opcode opcode)
{
    if (opcode == OP_0) return "0";
    if (opcode == OP_1NEGATE) return "-1";
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - (OP_1 - 1));
    switch (opcode) {
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_RESERVED: return "OP_RESERVED";

    case OP_NOP: return "OP_NOP";
    case OP_VER: return "OP_VER";
    case OP_IF: return "OP_IF";
    case OP_NOTIF: return "OP_NOTIF";
    case OP_VERIF: return "OP_VERIF";
    case OP_VERNOTIF: return "OP_VERNOTIF";
    case OP_ELSE: return "OP_ELSE";
    case OP_ENDIF: return "OP_ENDIF";
    case OP_VERIFY: return "OP_VERIFY";
    case OP_RETURN: return "OP_RETURN";

    case OP_TOALTSTACK: return "OP_TOALTSTACK";
    case OP_FROMALTSTACK: return "OP_FROMALTSTACK";
    case OP_2DROP: return "OP_2DROP";
    case OP_2DUP: return "OP_2DUP";
    case OP_3DUP: return "OP_3DUP";
    case OP_2OVER: return "OP_2OVER";
    case OP_2ROT: return "OP_2ROT";
    case OP_2SWAP: return "OP_2SWAP";
    case OP_IFDUP: return "OP_IFDUP";
    case OP_DEPTH: return "OP_DEPTH";
    case OP_DROP: return "OP_DROP";
    case OP_DUP: return "OP_DUP";
    case OP_NIP: return "OP_NIP";
    case OP_OVER: return "OP_OVER";
    case OP_PICK: return "OP_PICK";
    case OP_ROLL: return "OP_ROLL";
    case OP_ROT: return "OP_ROT";
    case OP_SWAP: return "OP_SWAP";
    case OP_TUCK: return "OP_TUCK";

    case OP_CAT: return "OP_CAT";
    case OP_SUBSTR: return "OP_SUBSTR";
    case OP_LEFT: return "OP_LEFT";
    case OP_RIGHT: return "OP_RIGHT";
    case OP_SIZE: return "OP_SIZE";

    case OP_INVERT: return "OP_INVERT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    case OP_XOR: return "OP_XOR";
    case OP_EQUAL: return "OP_EQUAL";
    case OP_EQUALVERIFY: return "OP_EQUALVERIFY";
    case OP_RESERVED1: return "OP_RESERVED1";
    case OP_RESERVED2: return "OP_RESERVED2";

    case OP_1ADD: return "OP_1ADD";
    case OP_1SUB: return "OP_1SUB";
    case OP_2MUL: return "OP_2MUL";
    case OP_2DIV: return "OP_2DIV";
    case OP_NEGATE: return "OP_NEGATE";
    case OP_ABS: return "OP_ABS";
    case OP_NOT: return "OP_NOT";
    case OP_0NOTEQUAL: return "OP_0NOTEQUAL";
    case OP_ADD: return "OP_ADD";
    case OP_SUB: return "OP_SUB";
    case OP_MUL: return "OP_MUL";
    case OP_DIV: return "OP_DIV";
    case OP_MOD: return "OP_MOD";
    case OP_LSHIFT: return "OP_LSHIFT";
    case OP_RSHIFT: return "OP_RSHIFT";
    case OP_BOOLAND: return "OP_BOOLAND";
    case OP_BOOLOR: return "OP_BOOLOR";
    case OP_NUMEQUAL: return "OP_NUMEQUAL";
    case OP_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY";
    case OP_NUMNOTEQUAL: return "OP_NUMNOTEQUAL";
    case OP_LESSTHAN: return "OP_LESSTHAN";
    case OP_GREATERTHAN: return "OP_GREATERTHAN";
    case OP_LESSTHANOREQUAL: return "OP_LESSTHANOREQUAL";
    case OP_GREATERTHANOREQUAL: return "OP_GREATERTHANOREQUAL";
    case OP_MIN: return "OP_MIN";
    case OP_MAX: return "OP_MAX";
    case OP_WITHIN: return "OP_WITHIN";

    case OP_RIPEMD160: return "OP_RIPEMD160";
    case OP_SHA1: return "OP_SHA1";
    case OP_SHA256: return "OP_SHA256";
    case OP_HASH160: return "OP_HASH160";
    case OP_HASH256: return "OP_HASH256";
    case OP_CODESEPARATOR: return "OP_CODESEPARATOR";
    case OP_CHECKSIG: return "OP_CHECKSIG";
    case OP_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY";
    case OP_CHECKMULTISIG: return "OP_CHECKMULTISIG";
    case OP_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY";

    case OP_NOP1: return "OP_NOP1";
    case OP_CHECKLOCKTIMEVERIFY: return "OP_CHECKLOCKTIMEVERIFY";
    case OP_CHECKSEQUENCEVERIFY: return "OP_CHECKSEQUENCEVERIFY";
    case OP_NOP4: return "OP_NOP4";
    case OP_NOP5: return "OP_NOP5";
    case OP_NOP6: return "OP_NOP6";
    case OP_NOP7: return "OP_NOP7";
    case OP_NOP8: return "OP_NOP8";
    case OP_NOP9: return "OP_NOP9";
    case OP_NOP10: return "OP_NOP10";

    case OP_CHECKSIGADD: return "OP_CHECKSIGADD";

    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";

    default: return "OP_UNKNOWN";
    }
}

// Tests the bare number, so members with a name, such as 0x7e (OP_CAT), and members without one,
// such as 0xbb, are treated alike. The gaps matter as much as the ranges: 0x82 is OP_SIZE, 0x87
// and 0x88 are the equality opcodes, and 0xba, just below the last range, is OP_CHECKSIGADD. 0xff
// is not in the set.
bool IsSuccessOpcode(Opcode opcode)
{
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) ||
           (opcode >= 0x83 && opcode <= 0x86) || (opcode >= 0x89 && opcode <= 0x8a) ||
           (opcode >= 0x8d && opcode <= 0x8e) || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

bool ReadScriptOp(const unsigned char*& pc, const unsigned char* end, Opcode& opcode_out,
                  std::vector<unsigned char>* data_out)
{
    // Both outputs get their failure values first, so each early return below leaves them right. A
    // script byte ff also yields OP_INVALIDOPCODE, but with a true result, so callers must test
    // the return value and not the opcode.
    opcode_out = OP_INVALIDOPCODE;
    if (data_out) data_out->clear();
    if (pc >= end) return false;

    // From here on pc has moved, even if the read then fails; it does not go back to the start of
    // the broken operation.
    const Opcode opcode = static_cast<Opcode>(*pc++);
    if (opcode > OP_PUSHDATA4) {
        opcode_out = opcode;
        return true;
    }

    size_t length = 0;
    if (opcode < OP_PUSHDATA1) {
        // Below OP_PUSHDATA1 the opcode is itself the length, 0..75. OP_0 thus passes through as a
        // push of no bytes.
        length = static_cast<size_t>(opcode);
    } else {
        const size_t width = opcode == OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA2 ? 2 : 4;
        if (static_cast<size_t>(end - pc) < width) return false;
        // Little-endian: 4d 03 01 gives 3 + (1 << 8) = 259. Each byte is widened before the shift,
        // since a top byte of 0x80 or more shifted by 24 would not fit an int.
        for (size_t i = 0; i < width; ++i) length |= static_cast<size_t>(pc[i]) << (8 * i);
        pc += width;
    }
    // Compares the length with what remains rather than forming pc + length, which for a PUSHDATA4
    // length near 4 GiB could point far outside the script.
    if (static_cast<size_t>(end - pc) < length) return false;
    if (data_out) data_out->assign(pc, pc + length);
    pc += length;
    opcode_out = opcode;
    return true;
}

bool IsMinimalPush(std::span<const unsigned char> data, Opcode opcode)
{
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    const size_t size = data.size();
    if (size == 0) return opcode == OP_0;
    // These values are refused whatever the opcode, because OP_1..OP_16 push them without a data
    // byte. The next line does the same for 0x81, which is -1 as a script number. A single 00 byte
    // is not caught here and passes as 01 00.
    if (size == 1 && data[0] >= 1 && data[0] <= 16) return false;
    if (size == 1 && data[0] == 0x81) return false;
    if (size <= 75) return static_cast<size_t>(opcode) == size;
    if (size <= 255) return opcode == OP_PUSHDATA1;
    // Past 65535 bytes only PUSHDATA4 can state the length, so there is no shorter form to compare
    // with.
    if (size <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

// Takes the parts that ExtractWitnessProgram yields, whereas IsAnchorOutput tests the whole script
// 51 02 4e 73. The two must agree on the program bytes.
bool IsAnchorProgram(int version, std::span<const unsigned char> program)
{
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

CScript& CScript::operator<<(Opcode opcode)
{
    // Checked before the cast, which would otherwise cut 0x1ac down to 0xac and append
    // OP_CHECKSIG. The script is unchanged when this throws.
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<unsigned char>(opcode));
    return *this;
}

CScript& CScript::operator<<(std::span<const unsigned char> bytes)
{
    PushPrefix(bytes.size());
    // end() is taken after the prefix has been appended, since that append may move the storage.
    insert(end(), bytes.begin(), bytes.end());
    return *this;
}

// Writes the prefix alone. The caller must append exactly n bytes next, or a reader will take
// later operations as data or run off the end. For n = 300 (0x012c) the result is 4d 2c 01.
CScript& CScript::PushPrefix(size_t n)
{
    // The script's own size is 32-bit, so no push can be longer.
    Assert(n <= 0xffffffff);
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        push_back(OP_PUSHDATA1);
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xffff) {
        push_back(OP_PUSHDATA2);
        push_back(static_cast<unsigned char>(n));
        push_back(static_cast<unsigned char>(n >> 8));
    } else {
        push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    return *this;
}

CScript& CScript::PushNumber(int64_t n)
{
    if (n == -1 || (n >= 1 && n <= 16)) {
        // OP_1NEGATE is 0x4f, one below 0x50, so a single sum serves both cases: -1 gives 0x4f and
        // 16 gives 0x60. Zero cannot join them, as it would give OP_RESERVED. 17 is the first
        // positive number to need a data push, 01 11.
        push_back(static_cast<unsigned char>(n + (OP_1 - 1)));
    } else if (n == 0) {
        push_back(OP_0);
    } else {
        *this << ScriptNum::Serialize(n);
    }
    return *this;
}

bool CScript::IsScriptHashOutput() const
{
    // The size test comes first and keeps the indexes in range: 23 is opcode, push length, 20 hash
    // bytes and OP_EQUAL.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsWitnessV0ScriptHashOutput() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsTaprootOutput() const
{
    return size() == 34 && (*this)[0] == OP_1 && (*this)[1] == 0x20;
}

bool CScript::IsAnchorOutput() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

bool CScript::ExtractWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    if (size() < 4 || size() > 42) return false;
    const unsigned char first = (*this)[0];
    if (first != OP_0 && (first < OP_1 || first > OP_16)) return false;
    // With the size already held to 4..42, a match also forces the second byte into 2..40, so it
    // is a direct push that ends the script. A taproot output has 0x20 + 2 = 34.
    if (static_cast<size_t>((*this)[1]) + 2 != size()) return false;
    // Reached only once all checks have passed, so a false result leaves both outputs untouched.
    version = first == OP_0 ? 0 : first - (OP_1 - 1);
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::HasOnlyPushes(const_iterator pc) const
{
    while (pc < end()) {
        Opcode opcode;
        // As pc is before the end, a failure here means a push that is cut short.
        if (!ReadScriptOp(pc, end(), opcode)) return false;
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasOnlyKnownOps() const
{
    const_iterator pc = begin();
    while (pc < end()) {
        // The pushed bytes are passed over, not copied out: their number is
        // what the read moved past after the opcode and its length field.
        const const_iterator at = pc;
        Opcode opcode;
        if (!ReadScriptOp(pc, end(), opcode, nullptr)) return false;
        if (static_cast<unsigned int>(opcode) > MAX_DEFINED_OPCODE) return false;
        if (opcode <= OP_PUSHDATA4) {
            const size_t field = opcode < OP_PUSHDATA1 ? 0 : opcode == OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA2 ? 2 : 4;
            // For 4d 08 02 and 520 data bytes, pc has moved 523; less the opcode and the 2-byte
            // field, that leaves 520, which passes.
            if (static_cast<size_t>(pc - at) - 1 - field > MAX_KNOWN_PUSH_BYTES) return false;
        }
    }
    return true;
}

ScriptId ScriptIdFromScript(const CScript& script)
{
    // Hashes the raw script bytes, without the length that serialization puts before them.
    return ScriptId{Hash160(std::span<const unsigned char>{script.data(), script.size()})};
}

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        // The separator depends on position and not on content, so an empty item still shows: 01
        // followed by an empty item gives "CScriptWitness(01, )".
        if (i) ret += ", ";
        ret += BytesToHex(stack[i]);
    }
    return ret + ")";
}
