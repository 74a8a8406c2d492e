// Scripts as byte code: the opcode set and its names, the reader that walks a
// script one operation at a time, the builders that append opcodes, data and
// numbers, the fixed output patterns, script numbers, signature-operation
// counts, the 20-byte script id, and the witness stack of an input.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_H
#define ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_H

#include <consensus/serialize/prevector.h>
#include <consensus/arith/uint256.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

/** One byte of script byte code. The type is wider than a byte so that a
 *  caller's out-of-range value reaches the checks that reject it. */
enum Opcode : int {
    // pushes
    OP_0 = 0x00,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // flow
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bitwise
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // arithmetic
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // upgradable no-ops and lock times
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript only
    OP_CHECKSIGADD = 0xba,

    OP_INVALIDOPCODE = 0xff,
};

/** The highest opcode that legacy and segwit v0 scripts know; OP_CHECKSIGADD
 *  lies above it. */
static constexpr unsigned int MAX_DEFINED_OPCODE = OP_NOP10;

/** The most public keys one OP_CHECKMULTISIG(VERIFY) may take; also what an
 *  inaccurately counted multisig weighs. */
static constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;
//! Largest script evaluated in BASE or WITNESS_V0 (tapscripts have no limit
//! here); a longer output script can never be spent.
inline constexpr size_t MAX_SCRIPT_BYTES = 10000;

/** The name text of an opcode: "0", "-1", "1".."16" for the small pushes and
 *  numbers, "OP_..." for the rest, "OP_UNKNOWN" for direct push lengths,
 *  0xbb..0xfe and any value outside a byte. */
std::string OpcodeName(Opcode opcode);

/** True for the tapscript OP_SUCCESS set: 0x50, 0x62, 0x7e..0x81,
 *  0x83..0x86, 0x89..0x8a, 0x8d..0x8e, 0x95..0x99, 0xbb..0xfe. */
bool IsSuccessOpcode(Opcode opcode);

/** Reads the operation at pc and advances pc past what it consumed. On true,
 *  opcode_out holds the opcode and *data_out (when given) the pushed bytes
 *  (empty for non-push opcodes). On false (pc at or past end, or a push
 *  whose length bytes or data run past end) opcode_out is OP_INVALIDOPCODE,
 *  *data_out is empty and callers must stop reading. */
bool ReadScriptOp(const unsigned char*& pc, const unsigned char* end, Opcode& opcode_out,
                  std::vector<unsigned char>* data_out = nullptr);

/** Whether data pushed by the push opcode (0x00..0x4e) is pushed the shortest
 *  way: empty only as OP_0, single bytes 1..16 and 0x81 never (they have
 *  number opcodes), up to 75 bytes only directly, then PUSHDATA1, PUSHDATA2;
 *  longer data always. Any other opcode ends the process. */
bool IsMinimalPush(std::span<const unsigned char> data, Opcode opcode);

/** The version 1 program 4e 73 of the pay-to-anchor output. */
bool IsAnchorProgram(int version, std::span<const unsigned char> program);

/** Thrown when a script number is longer than allowed or, where minimal
 *  encoding is required, not minimally encoded. */
class scriptnum_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~scriptnum_error() override;
};

/** The number type of script arithmetic. Its stack form is little-endian
 *  sign-magnitude in as few bytes as possible (zero is empty; bit 7 of the
 *  last byte is the sign). Operands are read with a size limit, so the
 *  64-bit value never overflows through the arithmetic the interpreter does;
 *  every operator asserts that. */
class ScriptNum
{
public:
    static constexpr size_t DEFAULT_MAX_SIZE = 4;

    explicit ScriptNum(int64_t n) : m_value{n} {}

    /** Decodes bytes; throws scriptnum_error "script number overflow" when
     *  longer than max_size, and "non-minimally encoded script number" when
     *  require_minimal is set and the last byte carries nothing but the sign
     *  without being needed for it. */
    ScriptNum(std::span<const unsigned char> bytes, bool require_minimal, size_t max_size = DEFAULT_MAX_SIZE);

    /** The stack form of value. */
    static std::vector<unsigned char> Serialize(int64_t value);

    /** The value clamped to the signed 32-bit range. */
    int GetInt() const;
    /** The value itself (lock times and sequences need all of it). */
    int64_t GetInt64() const { return m_value; }

    friend bool operator==(const ScriptNum& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const ScriptNum& a, int64_t b) { return a.m_value <=> b; }
    friend bool operator==(const ScriptNum& a, const ScriptNum& b) { return a.m_value == b.m_value; }
    friend auto operator<=>(const ScriptNum& a, const ScriptNum& b) { return a.m_value <=> b.m_value; }

    ScriptNum operator+(int64_t rhs) const;
    ScriptNum operator-(int64_t rhs) const;
    ScriptNum operator+(const ScriptNum& rhs) const { return operator+(rhs.m_value); }
    ScriptNum operator-(const ScriptNum& rhs) const { return operator-(rhs.m_value); }
    ScriptNum operator-() const;

    ScriptNum& operator+=(int64_t rhs);
    ScriptNum& operator-=(int64_t rhs);
    ScriptNum& operator+=(const ScriptNum& rhs) { return operator+=(rhs.m_value); }
    ScriptNum& operator-=(const ScriptNum& rhs) { return operator-=(rhs.m_value); }

private:
    int64_t m_value;
};

/** The witness stack of one input: a sequence of byte strings, first item
 *  first. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }
    /** "CScriptWitness(" then the hex of each item, separated by ", ", then ")". */
    std::string ToString() const;
};

/** The byte storage of a script: up to 36 bytes inline. Serialized as the
 *  prevector (CompactSize length, then the bytes); copied and compared as
 *  one. */
using CScriptBase = prevector<36, unsigned char>;

/** A script: bytes and nothing else; every reader walks them with
 *  ReadScriptOp. The builders append at the end and return the script. */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    template<std::input_iterator InputIt>
    CScript(InputIt first, InputIt last) : CScriptBase(first, last)
    {
    }
    explicit CScript(std::span<const unsigned char> bytes) : CScriptBase(bytes.begin(), bytes.end()) {}

    /** Appends the opcode byte; a value outside 0..255 throws
     *  std::runtime_error "CScript::operator<<(): invalid opcode". */
    CScript& operator<<(Opcode opcode);
    /** Appends a push of the bytes with the shortest push prefix for their
     *  length (never a number opcode: one byte 05 becomes 01 05). */
    CScript& operator<<(std::span<const unsigned char> bytes);
    /** Appends the push prefix for n data bytes: the byte n below 76, else
     *  PUSHDATA1, PUSHDATA2 or PUSHDATA4 with the length little-endian. */
    CScript& PushPrefix(size_t n);
    /** Appends n as OP_1NEGATE, OP_0, OP_1..OP_16, or the push of its
     *  ScriptNum form. */
    CScript& PushNumber(int64_t n);

    /** a9 14 <20 bytes> 87 */
    bool IsScriptHashOutput() const;
    /** 00 20 <32 bytes> */
    bool IsWitnessV0ScriptHashOutput() const;
    /** 51 20 <32 bytes> */
    bool IsTaprootOutput() const;
    /** 51 02 4e 73 */
    bool IsAnchorOutput() const;
    /** Provably unspendable: begins with OP_RETURN or is longer than
     *  MAX_SCRIPT_BYTES. No push in it is ever checked as a signature, and
     *  such outputs never enter the UTXO set. */
    bool IsUnspendable() const { return (!empty() && (*this)[0] == OP_RETURN) || size() > MAX_SCRIPT_BYTES; }
    /** A witness program: 4..42 bytes, a version opcode (OP_0, OP_1..OP_16),
     *  then one direct push of 2..40 bytes that ends the script. Fills the
     *  version (0..16) and the program bytes on true. */
    bool ExtractWitnessProgram(int& version, std::vector<unsigned char>& program) const;
    /** Every operation from pc to the end reads and has an opcode of at
     *  most OP_16 (OP_RESERVED included). An empty remainder is true. */
    bool HasOnlyPushes(const_iterator pc) const;
    bool HasOnlyPushes() const { return HasOnlyPushes(begin()); }
    /** Every operation reads, has an opcode of at most MAX_DEFINED_OPCODE and
     *  pushes at most 520 bytes. */
    bool HasOnlyKnownOps() const;

    /** Signature operations in this script, up to its first unreadable
     *  operation: 1 per OP_CHECKSIG(VERIFY); per OP_CHECKMULTISIG(VERIFY) the
     *  OP_1..OP_16 just before it when accurate, else
     *  MAX_PUBKEYS_PER_MULTISIG. */
    unsigned int CountSigOps(bool accurate) const;
    /** For a pay-to-script-hash output, the accurate count of the redeem
     *  script that script_sig pushes last (0 when script_sig is not all
     *  pushes); for any other output its own accurate count. */
    unsigned int CountSigOps(const CScript& script_sig) const;
};

/** The signature operations of a witness program: 1 for a version 0 key
 *  hash (20 bytes), the accurate count of the witness script (the last
 *  witness item) for a version 0 script hash (32 bytes), otherwise 0. */
unsigned int WitnessProgramSigOps(int version, std::span<const unsigned char> program, const CScriptWitness& witness);

/** The 20-byte id of a script: RIPEMD-160 of its SHA-256. */
class ScriptId : public uint160
{
public:
    constexpr ScriptId() = default;
    explicit ScriptId(const uint160& hash) : uint160{hash} {}
};

ScriptId ScriptIdFromScript(const CScript& script);

#endif // ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_H
