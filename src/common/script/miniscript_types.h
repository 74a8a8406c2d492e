// The miniscript type system: the two script contexts, the 27 fragment
// kinds, the type as a set of property letters with the rule of every
// fragment and the consistency rules between letters, the script length of
// every fragment, and the splitting of a script into the reversed opcode list
// that the script decoder consumes.
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TYPES_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TYPES_H

#include <consensus/script/script.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace miniscript {

/** The script a tree stands for: a version 0 witness script or a tapscript
 *  leaf. */
enum class MiniscriptContext : uint32_t {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

/** True for tapscript, false for P2WSH; any other value is a broken invariant
 *  and stops the program. */
bool IsTapscript(MiniscriptContext ms_ctx);

/** The fragment kinds, by code. */
enum class Fragment : uint32_t {
    JUST_0 = 0,
    JUST_1 = 1,
    PK_K = 2,
    PK_H = 3,
    OLDER = 4,
    AFTER = 5,
    SHA256 = 6,
    HASH256 = 7,
    RIPEMD160 = 8,
    HASH160 = 9,
    WRAP_A = 10,
    WRAP_S = 11,
    WRAP_C = 12,
    WRAP_D = 13,
    WRAP_V = 14,
    WRAP_J = 15,
    WRAP_N = 16,
    AND_V = 17,
    AND_B = 18,
    OR_B = 19,
    OR_C = 20,
    OR_D = 21,
    OR_I = 22,
    ANDOR = 23,
    THRESH = 24,
    MULTI = 25,
    MULTI_A = 26,
};

//! The most keys one multi_a may hold.
inline constexpr size_t MAX_PUBKEYS_PER_MULTI_A = 999;

/** A set of type properties, one bit per letter (B bit 0 ... k bit 18). The
 *  empty set is the type of a node that is not valid miniscript. */
class Type
{
public:
    constexpr Type() = default;
    static constexpr Type FromBits(uint32_t bits) { return Type{bits}; }
    constexpr uint32_t Bits() const { return m_bits; }

    /** Union. */
    constexpr Type operator|(Type other) const { return Type{m_bits | other.m_bits}; }
    /** Intersection. */
    constexpr Type operator&(Type other) const { return Type{m_bits & other.m_bits}; }
    /** Whether this type has every property of other. */
    constexpr bool operator<<(Type other) const { return (other.m_bits & ~m_bits) == 0; }
    /** This type when cond holds, else the empty type. */
    constexpr Type If(bool cond) const { return cond ? *this : Type{}; }

    constexpr bool operator==(const Type&) const = default;

private:
    constexpr explicit Type(uint32_t bits) : m_bits{bits} {}
    uint32_t m_bits{0};
};

/** The letters of a type, in bit order: "B", "V", ... as one string. */
inline constexpr char TYPE_LETTERS[] = "BVKWzonduefsmxghijk";

/** A type from its letters: "Bdu"_mst. An unknown letter is a compile-time
 *  error where the literal is evaluated at compile time. */
consteval Type operator""_mst(const char* letters, size_t len)
{
    uint32_t bits = 0;
    for (size_t i = 0; i < len; ++i) {
        bool found = false;
        for (size_t b = 0; b + 1 < sizeof(TYPE_LETTERS); ++b) {
            if (TYPE_LETTERS[b] == letters[i]) {
                bits |= uint32_t{1} << b;
                found = true;
            }
        }
        if (!found) throw "unknown type letter";
    }
    return Type::FromBits(bits);
}

/** The letters of t in bit order, for messages and tests. */
std::string TypeLetters(Type t);

namespace internal {

//! Largest script of a context: 3600 bytes in P2WSH, 329482 in tapscript.
uint32_t ScriptSizeLimit(MiniscriptContext ms_ctx);

/** The type of a fragment from its children's types and its own arguments,
 *  before the consistency check. sub_types is read for thresh only.
 *  Arguments that no node may have raise NonFatalCheckError. */
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/** The empty type when no base type is present, else e itself after the
 *  consistency rules (a broken one raises NonFatalCheckError). */
Type SanitizeType(Type e);

/** The script length in bytes of a node with these figures. */
size_t ComputeFragmentScriptSize(Fragment fragment, Type sub0_type, size_t subsize, uint32_t k, size_t n_subs,
                                 size_t n_keys, MiniscriptContext ms_ctx);

//! One operation of a split script: its opcode and pushed bytes.
using Opcode = std::pair<::Opcode, std::vector<unsigned char>>;

/** The operations of script in reverse order (the last first); OP_1..OP_16
 *  carry their number as one data byte and the four VERIFY opcodes come as
 *  the plain opcode followed by OP_VERIFY. Nothing when the script does not
 *  read, holds a non-minimal push, or spells a VERIFY opcode as its plain
 *  form followed by OP_VERIFY. */
std::optional<std::vector<Opcode>> SplitScriptOpcodes(const CScript& script);

/** The number one operation stands for: 0 for OP_0, otherwise a minimal push
 *  of a minimal script number of at most 4 bytes. */
std::optional<int64_t> ReadScriptNumber(const Opcode& in);

} // namespace internal
} // namespace miniscript

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TYPES_H
