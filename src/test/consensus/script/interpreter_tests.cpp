// Evaluation of single scripts: every non-signature opcode with its results
// and errors, the limits, the flags that shape evaluation, and the small
// types around it.
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <test/fixtures/script_test_helpers.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include <string>
#include <vector>

namespace {

using namespace script_test;

// Apart from NONE, each flag constant switches on one optional rule, so two rows with the same
// script can isolate its effect: 0105 leaves 05 on the stack under NONE, but ends with
// SERR_NON_MINIMAL_PUSH under MINIMAL, because 55 pushes the same value in one byte.
constexpr script_verify_flags NONE = SCRIPT_VERIFY_NONE;
constexpr script_verify_flags MINIMAL = SCRIPT_VERIFY_MINIMALDATA;
constexpr script_verify_flags MINIF = SCRIPT_VERIFY_MINIMALIF;
constexpr script_verify_flags CONST_CODE = SCRIPT_VERIFY_CONST_SCRIPTCODE;
constexpr script_verify_flags CLTV = SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
constexpr script_verify_flags CSV = SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
constexpr script_verify_flags NO_NOPS = SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS;
// The signature version changes limits as well as opcodes. The 201-operation and 10000-byte limits
// bind BASE and V0 but not TAP, while the 1000-element stack limit binds TAP too. That is why
// Stack1000, with its 1000 drops, runs as TAP: in BASE it would stop at the operation count first.
constexpr SigVersion BASE = SigVersion::BASE;
constexpr SigVersion V0 = SigVersion::WITNESS_V0;
constexpr SigVersion TAP = SigVersion::TAPSCRIPT;

// One row of the table. Rows are filled by position, so a field moved or inserted here shifts the
// meaning of the values in Cases().
struct EvalCase
{
    const char* name;
    // Elements as hex strings, bottom first, so the last one is the top. An empty string is an
    // element of zero bytes, which also encodes the number 0, while {} is a stack without
    // elements. Numbers are little-endian with the sign in the top bit of the last byte: 81 is -1,
    // 8000 is 128.
    std::vector<std::string> stack_in;
    // Raw script bytes in hex, with push prefixes written out: 03aabbcc pushes three bytes, while
    // 02aa announces two bytes and has one, which ends in SERR_UNKNOWN_OPCODE.
    std::string script;
    script_verify_flags flags;
    SigVersion sigversion;
    ScriptError_t error;
    //! The stack afterwards, checked when the script succeeds.
    std::vector<std::string> stack_out;
};

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

// The count is in copies of the hex text, not in bytes or characters: Repeat("61", 201) has 402
// digits and makes 201 no-ops. In UnexecutedOpsCount the IF, 200 skipped no-ops and the ENDIF add
// up to 202, one over the limit, which shows that skipped operations count.
std::string Repeat(const std::string& hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += hex;
    return out;
}

// 4d takes a two-byte little-endian length, so 0802 is 0x0208, or 520, the largest element
// allowed; 1040 hex digits are the 520 bytes. With its three prefix bytes the push fills 523
// bytes. ScriptOf10000Bytes uses that: 19 pushes, each with a drop, are 19 * 524 = 9956 bytes, and
// 44 no-ops bring it to exactly 10000.
std::string Push520() { return "4d0802" + std::string(1040, 'a'); }
// 0902 is 0x0209, or 521, one byte too many. Length and digit count must change together: with
// fewer bytes than announced the push would be truncated and end in SERR_UNKNOWN_OPCODE instead of
// SERR_PUSH_TOO_BIG.
std::string Push521() { return "4d0902" + std::string(1042, 'b'); }

// Builds the rows that the parameterized test runs one by one. Many Unexecuted rows wrap an opcode
// in 0063...68, a false IF, to tell rules that act on sight from rules that act on execution:
// 00636a68 passes because RETURN is skipped, 00637e68 fails because a disabled opcode is refused
// even in a skipped branch. Each ELSE flips the current branch, so 5163526753675468 runs 52, skips
// 53 and runs 54, leaving 02 and 04.
std::vector<EvalCase> Cases()
{
    // Distinct one-byte elements make moves on the stack visible. PickTwo takes the 02 off the
    // top, then copies the element two below the new top: with a, b, c left, that is a.
    const std::string a = "aa", b = "bb", c = "cc", d = "dd", e = "ee", f = "ff";
    // clang-format off
    return {
        // Constants and pushes.
        {"Empty", {a}, "", NONE, BASE, SERR_NONE, {a}},
        {"One", {}, "51", NONE, BASE, SERR_NONE, {"01"}},
        {"Sixteen", {}, "60", NONE, BASE, SERR_NONE, {"10"}},
        {"MinusOne", {}, "4f", NONE, BASE, SERR_NONE, {"81"}},
        {"Zero", {}, "00", NONE, BASE, SERR_NONE, {""}},
        {"DirectPush", {}, "03aabbcc", NONE, BASE, SERR_NONE, {"aabbcc"}},
        {"PushData1", {}, "4c02aabb", NONE, BASE, SERR_NONE, {"aabb"}},
        {"PushData2", {}, "4d0100ff", NONE, BASE, SERR_NONE, {"ff"}},
        {"PushData4", {}, "4e01000000ff", NONE, BASE, SERR_NONE, {"ff"}},
        {"NonMinimalPushAllowed", {}, "0105", NONE, BASE, SERR_NONE, {"05"}},
        {"NonMinimalPushRejected", {}, "0105", MINIMAL, BASE, SERR_NON_MINIMAL_PUSH, {}},
        {"NonMinimalPushData1", {}, "4c02aabb", MINIMAL, BASE, SERR_NON_MINIMAL_PUSH, {}},
        {"NonMinimalPushUnexecuted", {}, "0063010568", MINIMAL, BASE, SERR_NONE, {}},
        {"TruncatedPush", {}, "02aa", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"TruncatedPushData1", {}, "4c", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"Push520", {}, Push520(), NONE, BASE, SERR_NONE, {std::string(1040, 'a')}},
        {"Push521", {}, Push521(), NONE, BASE, SERR_PUSH_TOO_BIG, {}},
        {"Push521Unexecuted", {}, "0063" + Push521() + "68", NONE, BASE, SERR_PUSH_TOO_BIG, {}},
        {"Push521Tapscript", {}, Push521(), NONE, TAP, SERR_PUSH_TOO_BIG, {}},

        // Flow control.
        {"IfFalse", {}, "00635168", NONE, BASE, SERR_NONE, {}},
        {"IfTrue", {}, "51635268", NONE, BASE, SERR_NONE, {"02"}},
        {"IfElseEndif", {}, "51636768", NONE, BASE, SERR_NONE, {}},
        {"ElseTaken", {}, "006352675368", NONE, BASE, SERR_NONE, {"03"}},
        {"ElseSkipped", {}, "516352675368", NONE, BASE, SERR_NONE, {"02"}},
        {"TwoElses", {}, "5163526753675468", NONE, BASE, SERR_NONE, {"02", "04"}},
        {"ExtraEndif", {}, "51630063526753686868", NONE, BASE, SERR_UNBALANCED_IF, {}},
        {"NestedInner", {}, "516300635267536868", NONE, BASE, SERR_NONE, {"03"}},
        {"NestedOuterFalse", {}, "0063516352675368675468", NONE, BASE, SERR_NONE, {"04"}},
        {"NotIfFalse", {}, "00645168", NONE, BASE, SERR_NONE, {"01"}},
        {"NotIfTrue", {}, "51645168", NONE, BASE, SERR_NONE, {}},
        {"IfNegativeZero", {"80"}, "6351675268", NONE, BASE, SERR_NONE, {"02"}},
        {"IfMultiByteTrue", {"0001"}, "6351675268", NONE, BASE, SERR_NONE, {"01"}},
        {"ElseAlone", {}, "67", NONE, BASE, SERR_UNBALANCED_IF, {}},
        {"EndifAlone", {}, "68", NONE, BASE, SERR_UNBALANCED_IF, {}},
        {"IfNeverClosed", {}, "5163", NONE, BASE, SERR_UNBALANCED_IF, {}},
        {"IfOnEmptyStack", {}, "63", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"NotIfOnEmptyStack", {}, "64", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"IfUnexecutedNeedsNothing", {}, "0063636868", NONE, BASE, SERR_NONE, {}},
        {"Verify", {}, "5169", NONE, BASE, SERR_NONE, {}},
        {"VerifyFalse", {}, "0069", NONE, BASE, SERR_VERIFY_FAILED, {}},
        {"VerifyEmpty", {}, "69", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Return", {}, "6a", NONE, BASE, SERR_RETURN_OPCODE, {}},
        {"ReturnUnexecuted", {}, "00636a68", NONE, BASE, SERR_NONE, {}},
        {"Nop", {a}, "61", NONE, BASE, SERR_NONE, {a}},

        // Reserved, unknown and disabled opcodes.
        {"ReservedExecuted", {}, "50", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"ReservedUnexecuted", {}, "00635068", NONE, BASE, SERR_NONE, {}},
        {"VerExecuted", {}, "62", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"Reserved1", {}, "89", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"Reserved2", {}, "8a", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"VerIfUnexecuted", {}, "00636568", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"VerNotIfUnexecuted", {}, "00636668", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"AboveCheckSigAdd", {}, "bb", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"InvalidOpcode", {}, "ff", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"InvalidOpcodeUnexecuted", {}, "0063ff68", NONE, BASE, SERR_NONE, {}},
        {"CheckSigAddInBase", {}, "ba", NONE, BASE, SERR_UNKNOWN_OPCODE, {}},
        {"CheckSigAddInV0", {}, "ba", NONE, V0, SERR_UNKNOWN_OPCODE, {}},
        {"CheckSigAddUnexecuted", {}, "0063ba68", NONE, BASE, SERR_NONE, {}},
        {"CatUnexecuted", {}, "00637e68", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Substr", {}, "7f", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Left", {}, "80", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Right", {}, "81", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Invert", {}, "83", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"And", {}, "84", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Or", {}, "85", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Xor", {}, "86", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Mul2", {}, "8d", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Div2", {}, "8e", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Mul", {}, "95", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Div", {}, "96", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"Mod", {}, "97", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"LShift", {}, "98", NONE, BASE, SERR_DISABLED_OPCODE, {}},
        {"RShiftTapscript", {}, "99", NONE, TAP, SERR_DISABLED_OPCODE, {}},

        // Minimal IF arguments.
        {"MinimalIfTwo", {"02"}, "635168", MINIF, V0, SERR_NON_MINIMAL_IF, {}},
        {"MinimalIfLong", {"0100"}, "635168", MINIF, V0, SERR_NON_MINIMAL_IF, {}},
        {"MinimalIfOne", {"01"}, "635168", MINIF, V0, SERR_NONE, {"01"}},
        {"MinimalIfEmpty", {""}, "635168", MINIF, V0, SERR_NONE, {}},
        {"MinimalIfZeroByte", {"00"}, "645168", MINIF, V0, SERR_NON_MINIMAL_IF, {}},
        {"MinimalIfOffInV0", {"02"}, "635168", NONE, V0, SERR_NONE, {"01"}},
        {"MinimalIfIgnoredInBase", {"02"}, "635168", MINIF, BASE, SERR_NONE, {"01"}},
        {"TapscriptIfTwo", {"02"}, "635168", NONE, TAP, SERR_TAPSCRIPT_NON_MINIMAL_IF, {}},
        {"TapscriptNotIfLong", {"0100"}, "645168", NONE, TAP, SERR_TAPSCRIPT_NON_MINIMAL_IF, {}},
        {"TapscriptIfOne", {"01"}, "635168", NONE, TAP, SERR_NONE, {"01"}},

        // Stack operations.
        {"ToFromAlt", {}, "516b526c", NONE, BASE, SERR_NONE, {"02", "01"}},
        {"FromAltEmpty", {}, "6c", NONE, BASE, SERR_ALTSTACK_UNDERFLOW, {}},
        {"ToAltEmpty", {}, "6b", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"TwoDrop", {a, b, c}, "6d", NONE, BASE, SERR_NONE, {a}},
        {"TwoDropShort", {a}, "6d", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"TwoDup", {a, b}, "6e", NONE, BASE, SERR_NONE, {a, b, a, b}},
        {"TwoDupShort", {a}, "6e", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"ThreeDup", {a, b, c}, "6f", NONE, BASE, SERR_NONE, {a, b, c, a, b, c}},
        {"ThreeDupShort", {a, b}, "6f", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"TwoOver", {a, b, c, d}, "70", NONE, BASE, SERR_NONE, {a, b, c, d, a, b}},
        {"TwoOverShort", {a, b, c}, "70", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"TwoRot", {a, b, c, d, e, f}, "71", NONE, BASE, SERR_NONE, {c, d, e, f, a, b}},
        {"TwoRotShort", {a, b, c, d, e}, "71", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"TwoSwap", {a, b, c, d}, "72", NONE, BASE, SERR_NONE, {c, d, a, b}},
        {"TwoSwapShort", {a, b, c}, "72", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"IfDupTrue", {"01"}, "73", NONE, BASE, SERR_NONE, {"01", "01"}},
        {"IfDupFalse", {""}, "73", NONE, BASE, SERR_NONE, {""}},
        {"IfDupNegativeZero", {"0080"}, "73", NONE, BASE, SERR_NONE, {"0080"}},
        {"IfDupEmpty", {}, "73", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Depth", {a, b}, "74", NONE, BASE, SERR_NONE, {a, b, "02"}},
        {"DepthEmpty", {}, "74", NONE, BASE, SERR_NONE, {""}},
        {"Drop", {a, b}, "75", NONE, BASE, SERR_NONE, {a}},
        {"DropEmpty", {}, "75", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Dup", {a}, "76", NONE, BASE, SERR_NONE, {a, a}},
        {"DupEmpty", {}, "76", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Nip", {a, b}, "77", NONE, BASE, SERR_NONE, {b}},
        {"NipShort", {a}, "77", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Over", {a, b}, "78", NONE, BASE, SERR_NONE, {a, b, a}},
        {"OverShort", {a}, "78", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"PickZero", {a, b, c, ""}, "79", NONE, BASE, SERR_NONE, {a, b, c, c}},
        {"PickTwo", {a, b, c, "02"}, "79", NONE, BASE, SERR_NONE, {a, b, c, a}},
        {"PickPastBottom", {a, b, c, "03"}, "79", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"PickNegative", {a, b, c, "81"}, "79", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"PickShort", {""}, "79", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"PickNonMinimal", {a, "0000"}, "79", MINIMAL, BASE, SERR_NUMBER_ENCODING, {}},
        {"RollTwo", {a, b, c, "02"}, "7a", NONE, BASE, SERR_NONE, {b, c, a}},
        {"RollZero", {a, b, c, ""}, "7a", NONE, BASE, SERR_NONE, {a, b, c}},
        {"RollPastBottom", {a, "01"}, "7a", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Rot", {a, b, c}, "7b", NONE, BASE, SERR_NONE, {b, c, a}},
        {"RotShort", {a, b}, "7b", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Swap", {a, b}, "7c", NONE, BASE, SERR_NONE, {b, a}},
        {"SwapShort", {a}, "7c", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Tuck", {a, b}, "7d", NONE, BASE, SERR_NONE, {b, a, b}},
        {"TuckShort", {a}, "7d", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Size", {"aabbcc"}, "82", NONE, BASE, SERR_NONE, {"aabbcc", "03"}},
        {"SizeEmptyElement", {""}, "82", NONE, BASE, SERR_NONE, {"", ""}},
        {"SizeEmpty", {}, "82", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"EqualSame", {a, a}, "87", NONE, BASE, SERR_NONE, {"01"}},
        {"EqualDifferent", {a, b}, "87", NONE, BASE, SERR_NONE, {""}},
        {"EqualIsBytewise", {"00", ""}, "87", NONE, BASE, SERR_NONE, {""}},
        {"EqualShort", {a}, "87", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"EqualVerify", {c, a, a}, "88", NONE, BASE, SERR_NONE, {c}},
        {"EqualVerifyFails", {a, b}, "88", NONE, BASE, SERR_EQUALVERIFY_FAILED, {}},

        // Arithmetic.
        {"OneAdd", {"05"}, "8b", NONE, BASE, SERR_NONE, {"06"}},
        {"OneAddCarry", {"7f"}, "8b", NONE, BASE, SERR_NONE, {"8000"}},
        {"OneAddMinusOne", {"81"}, "8b", NONE, BASE, SERR_NONE, {""}},
        {"OneSubZero", {""}, "8c", NONE, BASE, SERR_NONE, {"81"}},
        {"Negate", {"05"}, "8f", NONE, BASE, SERR_NONE, {"85"}},
        {"NegateZero", {""}, "8f", NONE, BASE, SERR_NONE, {""}},
        {"AbsNegative", {"85"}, "90", NONE, BASE, SERR_NONE, {"05"}},
        {"AbsPositive", {"05"}, "90", NONE, BASE, SERR_NONE, {"05"}},
        {"NotZero", {""}, "91", NONE, BASE, SERR_NONE, {"01"}},
        {"NotFive", {"05"}, "91", NONE, BASE, SERR_NONE, {""}},
        {"NotNegativeZero", {"80"}, "91", NONE, BASE, SERR_NONE, {"01"}},
        {"ZeroNotEqualFive", {"05"}, "92", NONE, BASE, SERR_NONE, {"01"}},
        {"ZeroNotEqualZero", {""}, "92", NONE, BASE, SERR_NONE, {""}},
        {"UnaryEmpty", {}, "8b", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Add", {"02", "03"}, "93", NONE, BASE, SERR_NONE, {"05"}},
        {"Sub", {"02", "03"}, "94", NONE, BASE, SERR_NONE, {"81"}},
        {"AddShort", {"02"}, "93", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"BoolAndFalse", {"01", ""}, "9a", NONE, BASE, SERR_NONE, {""}},
        {"BoolAndTrue", {"01", "02"}, "9a", NONE, BASE, SERR_NONE, {"01"}},
        {"BoolOrFalse", {"", ""}, "9b", NONE, BASE, SERR_NONE, {""}},
        {"BoolOrTrue", {"", "02"}, "9b", NONE, BASE, SERR_NONE, {"01"}},
        {"NumEqual", {"02", "02"}, "9c", NONE, BASE, SERR_NONE, {"01"}},
        {"NumEqualNonMinimalZero", {"00", ""}, "9c", NONE, BASE, SERR_NONE, {"01"}},
        {"NumEqualNonMinimalRejected", {"00", ""}, "9c", MINIMAL, BASE, SERR_NUMBER_ENCODING, {}},
        {"NumEqualVerify", {"02", "02"}, "9d", NONE, BASE, SERR_NONE, {}},
        {"NumEqualVerifyFails", {"02", "03"}, "9d", NONE, BASE, SERR_NUMEQUALVERIFY_FAILED, {}},
        {"NumNotEqual", {"02", "03"}, "9e", NONE, BASE, SERR_NONE, {"01"}},
        {"LessThan", {"02", "03"}, "9f", NONE, BASE, SERR_NONE, {"01"}},
        {"LessThanNot", {"03", "02"}, "9f", NONE, BASE, SERR_NONE, {""}},
        {"LessThanNegative", {"81", ""}, "9f", NONE, BASE, SERR_NONE, {"01"}},
        {"GreaterThan", {"03", "02"}, "a0", NONE, BASE, SERR_NONE, {"01"}},
        {"LessOrEqual", {"02", "02"}, "a1", NONE, BASE, SERR_NONE, {"01"}},
        {"GreaterOrEqualNot", {"01", "02"}, "a2", NONE, BASE, SERR_NONE, {""}},
        {"Min", {"02", "03"}, "a3", NONE, BASE, SERR_NONE, {"02"}},
        {"Max", {"02", "03"}, "a4", NONE, BASE, SERR_NONE, {"03"}},
        {"WithinAtMin", {"05", "05", "0a"}, "a5", NONE, BASE, SERR_NONE, {"01"}},
        {"WithinAtMax", {"0a", "05", "0a"}, "a5", NONE, BASE, SERR_NONE, {""}},
        {"WithinBelow", {"04", "05", "0a"}, "a5", NONE, BASE, SERR_NONE, {""}},
        {"WithinShort", {"05", "0a"}, "a5", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"AddOfLargest", {}, "04ffffff7f04ffffff7f93", NONE, BASE, SERR_NONE, {"feffffff00"}},
        {"FiveByteResultNotAnOperand", {}, "04ffffff7f04ffffff7f938b", NONE, BASE, SERR_NUMBER_ENCODING, {}},
        {"FiveByteOperand", {}, "05ffffffff008b", NONE, BASE, SERR_NUMBER_ENCODING, {}},
        {"NonMinimalOperandAllowed", {}, "0201008b", NONE, BASE, SERR_NONE, {"02"}},
        {"NonMinimalOperandRejected", {}, "0201008b", MINIMAL, BASE, SERR_NUMBER_ENCODING, {}},

        // Hashes.
        {"Ripemd160", {""}, "a6", NONE, BASE, SERR_NONE, {"9c1185a5c5e9fc54612808977ee8f548b2258d31"}},
        {"Ripemd160Abc", {"616263"}, "a6", NONE, BASE, SERR_NONE, {"8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"}},
        {"Sha1", {""}, "a7", NONE, BASE, SERR_NONE, {"da39a3ee5e6b4b0d3255bfef95601890afd80709"}},
        {"Sha1Abc", {"616263"}, "a7", NONE, BASE, SERR_NONE, {"a9993e364706816aba3e25717850c26c9cd0d89d"}},
        {"Sha256", {"616263"}, "a8", NONE, BASE, SERR_NONE, {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
        {"Hash160", {""}, "a9", NONE, BASE, SERR_NONE, {"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"}},
        {"Hash256", {""}, "aa", NONE, BASE, SERR_NONE, {"5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"}},
        {"Ripemd160Empty", {}, "a6", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Sha1Empty", {}, "a7", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Sha256Empty", {}, "a8", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Hash160Empty", {}, "a9", NONE, BASE, SERR_STACK_UNDERFLOW, {}},
        {"Hash256Empty", {}, "aa", NONE, BASE, SERR_STACK_UNDERFLOW, {}},

        // Code separators.
        {"CodeSeparator", {a}, "ab", NONE, BASE, SERR_NONE, {a}},
        {"CodeSeparatorConstScriptCode", {}, "ab", CONST_CODE, BASE, SERR_CODESEPARATOR_IN_LEGACY, {}},
        {"CodeSeparatorConstUnexecuted", {}, "0063ab68", CONST_CODE, BASE, SERR_CODESEPARATOR_IN_LEGACY, {}},
        {"CodeSeparatorConstInV0", {}, "ab", CONST_CODE, V0, SERR_NONE, {}},

        // Lock times and upgradable no-ops (the base checker fails every check).
        {"CltvOffIsNop", {}, "b1", NO_NOPS, BASE, SERR_NONE, {}},
        {"CltvEmpty", {}, "b1", CLTV, BASE, SERR_STACK_UNDERFLOW, {}},
        {"CltvNegative", {"81"}, "b1", CLTV, BASE, SERR_NEGATIVE_LOCK_TIME, {}},
        {"CltvNotMet", {"05"}, "b1", CLTV, BASE, SERR_LOCK_TIME_NOT_MET, {}},
        {"CltvSixBytes", {"ffffffffff00"}, "b1", CLTV, BASE, SERR_NUMBER_ENCODING, {}},
        {"CsvOffIsNop", {}, "b2", NO_NOPS, BASE, SERR_NONE, {}},
        {"CsvEmpty", {}, "b2", CSV, BASE, SERR_STACK_UNDERFLOW, {}},
        {"CsvNegative", {"81"}, "b2", CSV, BASE, SERR_NEGATIVE_LOCK_TIME, {}},
        {"CsvNotMet", {"05"}, "b2", CSV, BASE, SERR_LOCK_TIME_NOT_MET, {}},
        {"CsvDisableBit", {"0000008000"}, "b2", CSV, BASE, SERR_NONE, {"0000008000"}},
        {"Nop1", {}, "b0", NONE, BASE, SERR_NONE, {}},
        {"Nop10", {}, "b9", NONE, BASE, SERR_NONE, {}},
        {"Nop1Discouraged", {}, "b0", NO_NOPS, BASE, SERR_UPGRADABLE_NOP, {}},
        {"Nop4Discouraged", {}, "b3", NO_NOPS, BASE, SERR_UPGRADABLE_NOP, {}},
        {"Nop10Discouraged", {}, "b9", NO_NOPS, TAP, SERR_UPGRADABLE_NOP, {}},
        {"NopDiscouragedUnexecuted", {}, "0063b068", NO_NOPS, BASE, SERR_NONE, {}},

        // Limits.
        {"Ops201", {}, Repeat("61", 201), NONE, BASE, SERR_NONE, {}},
        {"Ops202", {}, Repeat("61", 202), NONE, BASE, SERR_TOO_MANY_OPS, {}},
        {"Ops202InV0", {}, Repeat("61", 202), NONE, V0, SERR_TOO_MANY_OPS, {}},
        {"Ops202Tapscript", {}, Repeat("61", 202), NONE, TAP, SERR_NONE, {}},
        {"UnexecutedOpsCount", {}, "0063" + Repeat("61", 200) + "68", NONE, BASE, SERR_TOO_MANY_OPS, {}},
        {"PushesDoNotCount", {}, Repeat("00", 250) + Repeat("61", 201), NONE, BASE, SERR_NONE, std::vector<std::string>(250, "")},
        {"ScriptOf10000Bytes", {}, Repeat(Push520() + "75", 19) + Repeat("61", 44), NONE, BASE, SERR_NONE, {}},
        {"ScriptTooBig", {}, Repeat("00", 10001), NONE, BASE, SERR_SCRIPT_TOO_BIG, {}},
        {"ScriptTooBigInV0", {}, Repeat("61", 10001), NONE, V0, SERR_SCRIPT_TOO_BIG, {}},
        {"BigTapscript", {}, Repeat("61", 10001), NONE, TAP, SERR_NONE, {}},
        {"Stack1000", {}, Repeat("51", 1000) + Repeat("75", 1000), NONE, TAP, SERR_NONE, {}},
        {"Stack1001", {}, Repeat("51", 1001), NONE, BASE, SERR_STACK_TOO_BIG, {}},
        {"AltstackCounts", {}, Repeat("51", 1000) + "6b51", NONE, TAP, SERR_STACK_TOO_BIG, {}},
    // clang-format on
    };
}

class EvaluateScriptTest : public testing::TestWithParam<EvalCase>
{
};

TEST_P(EvaluateScriptTest, ResultAndStack)
{
    const EvalCase& c = GetParam();
    Stack stack = StackOf(c.stack_in);
    // No row expects SERR_UNKNOWN, so this start value exposes an evaluation that returns without
    // writing the error. Success has to write too: it must replace the value with SERR_NONE.
    ScriptError_t error = SERR_UNKNOWN;
    const bool ok = EvaluateScript(stack, S(c.script), c.flags, BaseSignatureChecker{}, c.sigversion, &error);
    EXPECT_EQ(error, c.error) << ScriptErrorMessage(error);
    EXPECT_EQ(ok, c.error == SERR_NONE);
    // Only a successful run has its stack compared, so the {} in an error row says nothing about
    // what the script leaves behind.
    if (ok) {
        EXPECT_EQ(HexItems(stack), c.stack_out);
    }
}

// The row name becomes the end of the test name, so it has to be unique and made of letters,
// digits or underscores; GoogleTest aborts at registration on a duplicate or invalid name. Cases()
// runs at that point too, before any test body.
INSTANTIATE_TEST_SUITE_P(Table, EvaluateScriptTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<EvalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EvaluateScriptTest, NullErrorPointerChangesNothingElse)
{
    Stack stack;
    // 5193 pushes 1 and then asks ADD for two operands, so it fails on underflow. With no error
    // pointer given, the return value has to carry the failure.
    EXPECT_FALSE(EvaluateScript(stack, S("5193"), NONE, BaseSignatureChecker{}, BASE));
    // The failed run may have left elements behind, and they would sit below the 01 and 02
    // expected next.
    stack.clear();
    EXPECT_TRUE(EvaluateScript(stack, S("5152"), NONE, BaseSignatureChecker{}, BASE));
    EXPECT_EQ(HexItems(stack), (std::vector<std::string>{"01", "02"}));
}

TEST(EvaluateScriptTest, InitialStackCountsTowardsTheLimit)
{
    // 1000 elements are exactly the limit, so the single push makes 1001 and fails. The count
    // covers the alt stack as well: in AltstackCounts 1000 pushes pass, 6b moves one across
    // without changing the sum, and the next push goes over.
    Stack stack(1000, Bytes{1});
    ScriptError_t error;
    EXPECT_FALSE(EvaluateScript(stack, S("51"), NONE, BaseSignatureChecker{}, BASE, &error));
    EXPECT_EQ(error, SERR_STACK_TOO_BIG);
}

TEST(EvaluateScriptTest, DeepNestingStaysCorrect)
{
    // 100 nested IFs; the innermost branch is taken only when all are true.
    for (const bool inner_true : {false, true}) {
        // Each 5163 opens a true IF, and the innermost 63 tests the chosen 51 or 00: true runs 55
        // and leaves 05, false runs the 56 after the 67 and leaves 06. The closing 68 bytes must
        // match the opens, 1 + 99 for 100, or the script ends in SERR_UNBALANCED_IF.
        std::string script = Repeat("5163", 99) + (inner_true ? "51" : "00") + "63" + "55" + "67" + "56" +
                             "68" + Repeat("68", 99);
        Stack stack;
        ScriptError_t error;
        ASSERT_TRUE(EvaluateScript(stack, S(script), NONE, BaseSignatureChecker{}, TAP, &error))
            << ScriptErrorMessage(error);
        EXPECT_EQ(HexItems(stack), (std::vector<std::string>{inner_true ? "05" : "06"}));
    }
    // A false outer level hides every inner level, whatever their values.
    Stack stack;
    // The outer 0063 is false, so the fifty 5163 pairs are skipped: their 51 pushes nothing and
    // their IF takes nothing from the stack, yet still adds a level. Fifty 68 bytes close these
    // levels, 67 then flips the outer one, and 56 leaves 06. Losing count of skipped levels would
    // tie the 67 to an inner IF.
    EXPECT_TRUE(EvaluateScript(stack, S("0063" + Repeat("5163", 50) + "55" + Repeat("68", 50) + "675668"),
                               NONE, BaseSignatureChecker{}, TAP));
    EXPECT_EQ(HexItems(stack), (std::vector<std::string>{"06"}));
}

TEST(EvaluateScriptTest, LockTimeOperandsReachTheChecker)
{
    // One checker serves all four runs and keeps the operands it is asked about, so the expected
    // lists cover the test so far, not just the last run. Both answers are set to true to let the
    // opcodes succeed.
    ScriptedChecker checker;
    checker.m_lock_time_ok = true;
    checker.m_sequence_ok = true;
    const script_verify_flags flags = SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;

    // A five-byte operand is accepted by both lock-time opcodes; the operand stays.
    Stack stack;
    ScriptError_t error;
    // The bytes ff ff ff ff 00 are 4294967295; the extra 00 keeps the top bit of the fourth byte
    // from being read as a sign. Arithmetic opcodes stop at four bytes, as FiveByteOperand shows,
    // so lock times need a wider limit of their own; CltvSixBytes is already past it.
    ASSERT_TRUE(EvaluateScript(stack, S("05ffffffff00b1"), flags, checker, BASE, &error))
        << ScriptErrorMessage(error);
    EXPECT_EQ(HexItems(stack), (std::vector<std::string>{"ffffffff00"}));
    stack.clear();
    // The operand 10 27 is little-endian 0x2710, so the checker must see 10000, the decoded number
    // and not the bytes.
    ASSERT_TRUE(EvaluateScript(stack, S("021027b2"), flags, checker, BASE, &error));
    EXPECT_EQ(checker.m_lock_times, (std::vector<int64_t>{0xffffffffLL}));
    EXPECT_EQ(checker.m_sequences, (std::vector<int64_t>{10000}));

    // With the disable bit the checker is not asked.
    stack.clear();
    // 00 00 00 80 00 is 0x80000000: bit 31 is the disable bit, and the fifth byte keeps the number
    // positive. The opcode then acts as a no-op, so the list of sequences still has the one entry
    // from the run before.
    ASSERT_TRUE(EvaluateScript(stack, S("050000008000b2"), flags, checker, BASE, &error));
    EXPECT_EQ(checker.m_sequences.size(), 1u);

    // Minimal encoding applies to the operand under MINIMALDATA.
    stack.clear();
    // The push 020500 is itself minimal, since two bytes need a direct push. What fails is the
    // number: 05 00 is 5 with a needless zero byte, so the error is SERR_NUMBER_ENCODING and not
    // SERR_NON_MINIMAL_PUSH.
    EXPECT_FALSE(EvaluateScript(stack, S("020500b1"), flags | MINIMAL, checker, BASE, &error));
    EXPECT_EQ(error, SERR_NUMBER_ENCODING);
}

TEST(EvaluateScriptTest, CodeSeparatorPositionIsTheOperationIndex)
{
    struct Case
    {
        const char* script;
        uint32_t pos;
    };
    // Operations are numbered from 0, and a push with its data is one operation. In 02aabb75ab the
    // push is 0, the drop 1 and the separator 2. The last executed separator wins, so ab61ab gives
    // 2, and 0xFFFFFFFF means that none was executed.
    for (const Case& c : {Case{"", 0xFFFFFFFF}, Case{"51", 0xFFFFFFFF}, Case{"61ab61", 1}, Case{"ab61ab", 2},
                          // Pushes and skipped operations count; unexecuted separators do not move it.
                          Case{"02aabb75ab", 2}, Case{"0063ab68", 0xFFFFFFFF}, Case{"51ab0063ab6861", 1}}) {
        ScriptExecData execdata;
        // The leftover 7 matches no expected position, so a run that does not reset the field is
        // caught, even for the empty script.
        execdata.m_codeseparator_pos = 7;
        Stack stack;
        ScriptError_t error;
        ASSERT_TRUE(EvaluateScript(stack, S(c.script), NONE, BaseSignatureChecker{}, TAP, execdata, &error))
            << c.script << ": " << ScriptErrorMessage(error);
        EXPECT_TRUE(execdata.m_codeseparator_pos_init);
        EXPECT_EQ(execdata.m_codeseparator_pos, c.pos) << c.script;
    }
}

TEST(EvaluateScriptTest, LegacyEvaluationTouchesOnlyTheCodeSeparatorFields)
{
    for (const SigVersion sigversion : {BASE, V0}) {
        ScriptExecData execdata;
        Stack stack;
        // 51 is operation 0, ab is 1, and 76 duplicates the 01, so the script succeeds. The
        // separator passes in BASE because the flags are NONE; with CONST_CODE it would end in
        // SERR_CODESEPARATOR_IN_LEGACY.
        ASSERT_TRUE(EvaluateScript(stack, S("51ab76"), NONE, BaseSignatureChecker{}, sigversion, execdata));
        EXPECT_TRUE(execdata.m_codeseparator_pos_init);
        EXPECT_EQ(execdata.m_codeseparator_pos, 1u);
        EXPECT_FALSE(execdata.m_tapleaf_hash_init);
        EXPECT_TRUE(execdata.m_tapleaf_hash.IsNull());
        EXPECT_FALSE(execdata.m_annex_init);
        EXPECT_FALSE(execdata.m_has_annex);
        EXPECT_TRUE(execdata.m_annex_digest.IsNull());
        EXPECT_FALSE(execdata.m_validation_weight_left_init);
        EXPECT_EQ(execdata.m_validation_weight_left, 0);
        EXPECT_FALSE(execdata.m_single_output_hash.has_value());
    }
}

// A fresh position of 0 is also the position of a separator at the start of a script, so the value
// alone is ambiguous; m_codeseparator_pos_init tells whether an evaluation has set it. After a run
// without separators the value is 0xFFFFFFFF, not 0.
TEST(ScriptExecDataTest, FreshRecordIsZero)
{
    const ScriptExecData execdata;
    EXPECT_FALSE(execdata.m_tapleaf_hash_init);
    EXPECT_TRUE(execdata.m_tapleaf_hash.IsNull());
    EXPECT_FALSE(execdata.m_codeseparator_pos_init);
    EXPECT_EQ(execdata.m_codeseparator_pos, 0u);
    EXPECT_FALSE(execdata.m_annex_init);
    EXPECT_FALSE(execdata.m_has_annex);
    EXPECT_TRUE(execdata.m_annex_digest.IsNull());
    EXPECT_FALSE(execdata.m_validation_weight_left_init);
    EXPECT_EQ(execdata.m_validation_weight_left, 0);
    EXPECT_FALSE(execdata.m_single_output_hash.has_value());
}

TEST(EvaluateScriptDeathTest, UnsupportedSigVersionStops)
{
    Stack stack;
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program.
    // The pattern is matched against the assertion text on stderr, with the pipes escaped because
    // they would mean alternation. Rewording the condition in EvaluateScript therefore breaks this
    // test.
    EXPECT_DEATH(EvaluateScript(stack, S("51"), NONE, BaseSignatureChecker{}, SigVersion::TAPROOT),
                 "sigversion == SigVersion::BASE \\|\\| sigversion == SigVersion::WITNESS_V0 \\|\\| "
                 "sigversion == SigVersion::TAPSCRIPT");
}

TEST(StackElementIsTrueTest, Table)
{
    struct Case
    {
        const char* hex;
        bool value;
    };
    // An element is true when some byte is nonzero, with one exception: 80 in the last byte after
    // nothing but zeros is negative zero and false. So 000080 is false, but 8000 is true because
    // its 80 is not last and the number is 128. Length is no criterion: 0000 is as false as the
    // empty element.
    for (const Case& c : {Case{"", false}, Case{"00", false}, Case{"0000", false}, Case{"80", false},
                          Case{"000080", false}, Case{"01", true}, Case{"81", true}, Case{"8000", true},
                          Case{"000001", true}, Case{"008000", true}}) {
        EXPECT_EQ(StackElementIsTrue(B(c.hex)), c.value) << c.hex;
    }
}

TEST(PopStackTest, EmptyStackThrows)
{
    Stack stack{B("aa")};
    popstack(stack);
    EXPECT_TRUE(stack.empty());
    // The pop above took the only element, so this one must throw. FAIL() is reached only if it
    // returns normally, and an exception of an unrelated type escapes the catch and fails the test
    // through GoogleTest.
    try {
        popstack(stack);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "popstack(): stack empty");
    }
}

TEST(IfNestingTest, Operations)
{
    IfNesting n;
    EXPECT_TRUE(n.empty());
    // With no open IF there is nothing false, so code at the top level of a script runs.
    EXPECT_TRUE(n.all_true());
    n.push_back(true);
    n.push_back(false);
    n.push_back(true);
    EXPECT_FALSE(n.empty());
    EXPECT_FALSE(n.all_true());
    // Only the first false entry matters: toggling a deeper entry changes nothing.
    n.toggle_top();
    EXPECT_FALSE(n.all_true());
    // Dropping the third level leaves true, false. The false entry is now on top, so the toggles
    // below reach it: to true, true and back to true, false.
    n.pop_back();
    EXPECT_FALSE(n.all_true());
    n.toggle_top(); // the false entry becomes true
    EXPECT_TRUE(n.all_true());
    n.toggle_top();
    EXPECT_FALSE(n.all_true());
    // Removing the top entry while it is false must restore all_true, as an ENDIF after an untaken
    // branch lets the script go on.
    n.pop_back();
    EXPECT_TRUE(n.all_true());
    n.pop_back();
    EXPECT_TRUE(n.empty());
}

TEST(ScriptFlagsTest, NameTable)
{
    const auto& table = ScriptFlagNameTable();
    ASSERT_EQ(table.size(), 21u);
    std::set<unsigned> bits;
    // The table maps names to bit positions, not masks: P2SH has bit 0 and so the mask 1. 21
    // distinct unsigned positions with a highest of 20 can only be 0 to 20, so the checks on the
    // set rule out both gaps and duplicates.
    for (const auto& [name, bit] : table)
        bits.insert(bit);
    EXPECT_EQ(bits.size(), 21u);
    EXPECT_EQ(*bits.rbegin(), 20u);
    EXPECT_EQ(table.at("P2SH"), 0u);
    EXPECT_EQ(table.at("CONST_SCRIPTCODE"), 16u);
    EXPECT_EQ(table.at("DISCOURAGE_UPGRADABLE_PUBKEYTYPE"), 20u);
    EXPECT_EQ(table.begin()->first, "CHECKLOCKTIMEVERIFY");
}

TEST(ScriptFlagsTest, NamesOf)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(ScriptFlagNamesOf(0), V{});
    EXPECT_EQ(ScriptFlagNamesOf(SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_P2SH), (V{"P2SH", "WITNESS"}));
    // Bit 21 lies just past the highest named bit, 20, so it comes back as a hex mask padded to
    // eight digits.
    EXPECT_EQ(ScriptFlagNamesOf(1ULL << 21), V{"0x00200000"});
    // Unnamed bits follow the names. Eight digits are a minimum, not a limit: bit 40 needs eleven
    // and gets them. The ULL suffix is required, as shifting a 32-bit int by 40 is undefined.
    EXPECT_EQ(ScriptFlagNamesOf(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | (1ULL << 40)),
              (V{"P2SH", "WITNESS", "0x10000000000"}));
    // Names come back in alphabetical order: TAPROOT is given first here and listed last.
    EXPECT_EQ(ScriptFlagNamesOf(SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CLEANSTACK),
              (V{"CLEANSTACK", "DERSIG", "TAPROOT"}));
}

} // namespace
