// Evaluation of one script on the stack machine, with every opcode; the
// signature opcodes apply the encoding rules of interpreter_sigencoding.cpp
// and ask the checker for the verification itself.
#include <consensus/script/interpreter.h>
#include <consensus/script/interpreter_internal.h>

#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha1.h>
#include <crypto/hash/sha256.h>
#include <consensus/script/script.h>
#include <util/format/tinyformat.h>
#include <util/base/check.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

using namespace interpreter_detail;

namespace {

using valtype = std::vector<unsigned char>;
using Stack = std::vector<valtype>;

/** The element at depth -i from the top (i >= 1); the caller checked the size. */
valtype& StackTop(Stack& stack, size_t i) { return stack[stack.size() - i]; }

// False is the empty vector and true the single byte 01, the same bytes a script number gives for
// 0 and 1, so later opcodes can read the result as either a flag or a number.
valtype Bool(bool value) { return value ? valtype{1} : valtype{}; }

// EvaluateScript asks this for each opcode before looking at the branch state, so one of these
// opcodes fails the script even inside an IF branch that is not taken.
bool IsDisabledOpcode(Opcode opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

/** Replaces the top element by its digest under the hash opcode. */
void HashTop(Stack& stack, Opcode opcode)
{
    // The reference stays valid because the stack is not resized here: the element is overwritten
    // in place and the depth does not change.
    valtype& top = StackTop(stack, 1);
    // The digest needs a buffer of its own, since `top` is still the input while the hasher runs.
    valtype digest;
    switch (opcode) {
    case OP_RIPEMD160:
        digest.resize(Ripemd160Hasher::OUTPUT_SIZE);
        Ripemd160Hasher{}.Append(top.data(), top.size()).Digest(digest.data());
        break;
    case OP_SHA1:
        digest.resize(Sha1Hasher::OUTPUT_SIZE);
        Sha1Hasher{}.Append(top.data(), top.size()).Digest(digest.data());
        break;
    case OP_SHA256:
        digest.resize(Sha256Hasher::OUTPUT_SIZE);
        Sha256Hasher{}.Append(top.data(), top.size()).Digest(digest.data());
        break;
    case OP_HASH160: {
        // RIPEMD-160 runs over the 32-byte SHA-256 digest, so the element that remains is 20 bytes
        // long.
        unsigned char sha[Sha256Hasher::OUTPUT_SIZE];
        Sha256Hasher{}.Append(top.data(), top.size()).Digest(sha);
        digest.resize(Ripemd160Hasher::OUTPUT_SIZE);
        Ripemd160Hasher{}.Append(sha, sizeof(sha)).Digest(digest.data());
        break;
    }
    case OP_HASH256: {
        digest.resize(Sha256Hasher::OUTPUT_SIZE);
        Sha256Hasher hasher;
        hasher.Append(top.data(), top.size()).Digest(digest.data());
        // The first digest is absorbed by Append before Digest overwrites the same buffer, so one
        // 32-byte buffer serves both rounds.
        hasher.Restart().Append(digest.data(), digest.size()).Digest(digest.data());
        break;
    }
    default:
        Assert(!"invalid opcode");
    }
    top = std::move(digest);
}

/** The result of a one-operand arithmetic opcode. */
ScriptNum UnaryArithmetic(Opcode opcode, const ScriptNum& x)
{
    // Execute passes just the six opcodes listed here; a new one-operand opcode needs a case both
    // there and here, or the Assert stops the program.
    switch (opcode) {
    case OP_1ADD:
        return x + 1;
    case OP_1SUB:
        return x - 1;
    case OP_NEGATE:
        return -x;
    case OP_ABS:
        return x < 0 ? -x : x;
    case OP_NOT:
        // Tests the numeric value, not the bytes: 0 gives 1, and any other number, such as 5 or
        // -1, gives 0.
        return ScriptNum{x == 0};
    case OP_0NOTEQUAL:
        return ScriptNum{x != 0};
    default:
        Assert(!"invalid opcode");
    }
    return x;
}

/** The result of a two-operand arithmetic opcode (x1 the deeper operand). */
ScriptNum BinaryArithmetic(Opcode opcode, const ScriptNum& x1, const ScriptNum& x2)
{
    // The deeper operand is the left one, so a script that pushes 5, then 3, then runs OP_SUB gets
    // 5 - 3 = 2, and OP_LESSTHAN gives 0.
    switch (opcode) {
    case OP_ADD:
        return x1 + x2;
    case OP_SUB:
        return x1 - x2;
    case OP_BOOLAND:
        return ScriptNum{x1 != 0 && x2 != 0};
    case OP_BOOLOR:
        return ScriptNum{x1 != 0 || x2 != 0};
    case OP_NUMEQUAL:
    // The VERIFY form computes the same 0 or 1; Execute then checks and removes it.
    case OP_NUMEQUALVERIFY:
        return ScriptNum{x1 == x2};
    case OP_NUMNOTEQUAL:
        return ScriptNum{x1 != x2};
    case OP_LESSTHAN:
        return ScriptNum{x1 < x2};
    case OP_GREATERTHAN:
        return ScriptNum{x1 > x2};
    case OP_LESSTHANOREQUAL:
        return ScriptNum{x1 <= x2};
    case OP_GREATERTHANOREQUAL:
        return ScriptNum{x1 >= x2};
    case OP_MIN:
        return x1 < x2 ? x1 : x2;
    case OP_MAX:
        return x1 > x2 ? x1 : x2;
    default:
        Assert(!"invalid opcode");
    }
    return x1;
}

/** OP_CHECKSIG and OP_CHECKSIGVERIFY outside tapscript: the script code from
 *  code_start, with the signature's pushes removed in BASE, the encoding
 *  rules, then the checker. */
bool EvalChecksigPreTapscript(const valtype& sig, const valtype& pubkey, const unsigned char* code_start,
                              const unsigned char* code_end, script_verify_flags flags,
                              const BaseSignatureChecker& checker, SigVersion sigversion,
                              ScriptError_t* error, bool& success)
{
    // The copy matters: signature pushes are cut out of it below, while the running script must
    // stay intact.
    CScript script_code(code_start, code_end);
    if (sigversion == SigVersion::BASE) {
        // A signature cannot cover itself, so its own serialized push is taken out of the code
        // that gets hashed. This applies to BASE alone; WITNESS_V0 hands the script code over
        // unchanged.
        const int found = EraseSignaturePushes(script_code, CScript{} << std::span<const unsigned char>{sig});
        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE))
            return Fail(error, SERR_SIG_IN_SCRIPT_CODE);
    }
    // A badly encoded signature or key aborts the whole script, whereas a well-formed signature
    // that does not verify just yields false. The order also keeps such data from reaching the
    // checker.
    if (!ValidateSignatureEncoding(sig, flags, error) ||
        !ValidatePubKeyEncoding(pubkey, flags, sigversion, error)) {
        return false;
    }
    success = checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion);
    // Under NULLFAIL an empty signature is the one accepted way to let the check fail; a non-empty
    // one that does not verify ends the script instead of pushing false.
    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) && !sig.empty()) {
        return Fail(error, SERR_NONEMPTY_FAILED_SIG);
    }
    return true;
}

// Two results come back: the return value says whether the script may go on, and `success` holds
// the outcome of the signature check. Returning true with `success` false lets OP_CHECKSIG push
// false and continue.
bool EvalChecksig(const valtype& sig, const valtype& pubkey, const unsigned char* code_start,
                  const unsigned char* code_end, ScriptExecData& execdata, script_verify_flags flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* error,
                  bool& success)
{
    if (sigversion == SigVersion::TAPSCRIPT) {
        return CheckTapscriptSignature(sig, pubkey, execdata, flags, checker, error, success);
    }
    return EvalChecksigPreTapscript(sig, pubkey, code_start, code_end, flags, checker, sigversion, error,
                                    success);
}

/** OP_CHECKMULTISIG and OP_CHECKMULTISIGVERIFY (BASE and WITNESS_V0): leaves
 *  the result on the stack. Positions count from the top, 1 being the top. */
bool EvalCheckMultisig(Stack& stack, const unsigned char* code_start, const unsigned char* code_end,
                       script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                       bool require_minimal, int& op_count, ScriptError_t* error)
{
    // For 2 of 3, the stack from the bottom is: extra element, sig1, sig2, 2, key1, key2, key3, 3.
    // The key count is at position 1, the keys at 2 to 4, the signature count at 5 and the
    // signatures at 6 and 7, so `counted` is 7 and the extra element lies at 8.
    if (stack.size() < 1) return Fail(error, SERR_STACK_UNDERFLOW);
    const int key_count = ScriptNum(StackTop(stack, 1), require_minimal).GetInt();
    // This range check has to precede the casts to size_t below, where a negative count would turn
    // into a huge position.
    if (key_count < 0 || key_count > MAX_PUBKEYS_PER_MULTISIG) return Fail(error, SERR_BAD_KEY_COUNT);
    // The full key count is charged against the opcode limit, however many keys the loop below
    // ends up trying. `op_count` is the running counter of the Machine, so the charge lasts for
    // the rest of the script.
    op_count += key_count;
    if (op_count > MAX_COUNTED_OPS) return Fail(error, SERR_TOO_MANY_OPS);

    const size_t first_key = 2;
    const size_t sig_count_pos = static_cast<size_t>(key_count) + 2;
    if (stack.size() < sig_count_pos) return Fail(error, SERR_STACK_UNDERFLOW);
    const int sig_count = ScriptNum(StackTop(stack, sig_count_pos), require_minimal).GetInt();
    // Zero signatures are allowed: the matching loop then does not run and the result is true.
    if (sig_count < 0 || sig_count > key_count) return Fail(error, SERR_BAD_SIG_COUNT);
    const size_t first_sig = sig_count_pos + 1;
    const size_t counted = static_cast<size_t>(key_count) + static_cast<size_t>(sig_count) + 2;
    if (stack.size() < counted) return Fail(error, SERR_STACK_UNDERFLOW);

    CScript script_code(code_start, code_end);
    if (sigversion == SigVersion::BASE) {
        // The pushes of all signatures are removed before the first one is checked, so each is
        // verified against the same script code, whatever its place in the list.
        for (int k = 0; k < sig_count; ++k) {
            const valtype& sig = StackTop(stack, first_sig + static_cast<size_t>(k));
            const int found =
                EraseSignaturePushes(script_code, CScript{} << std::span<const unsigned char>{sig});
            if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE))
                return Fail(error, SERR_SIG_IN_SCRIPT_CODE);
        }
    }

    // Each signature must match a key deeper than the one its predecessor
    // matched; once the signatures left outnumber the keys left it fails.
    bool success = true;
    // Matching starts at the top, with the last pushed signature and the last pushed key, and
    // works downwards.
    size_t isig = first_sig;
    size_t ikey = first_key;
    int sigs_left = sig_count;
    int keys_left = key_count;
    // In the 2 of 3 example, suppose sig2 belongs to key1. It fails on key3 (2 signatures, 2 keys
    // left) and on key2 (2 signatures, 1 key left), and the loop stops there without trying key1.
    while (success && sigs_left > 0) {
        const valtype& sig = StackTop(stack, isig);
        const valtype& pubkey = StackTop(stack, ikey);
        // Encodings are checked pair by pair as the loop reaches them, so a badly encoded key that
        // is not reached does not fail the script.
        if (!ValidateSignatureEncoding(sig, flags, error) ||
            !ValidatePubKeyEncoding(pubkey, flags, sigversion, error)) {
            return false;
        }
        if (checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion)) {
            ++isig;
            --sigs_left;
        }
        // The key is used up whether or not it matched, so one key cannot satisfy two signatures.
        ++ikey;
        --keys_left;
        if (sigs_left > keys_left) success = false;
    }

    // Pop the counted elements, top first; a failed check requires every
    // signature to be empty under NULLFAIL.
    const size_t non_signatures = static_cast<size_t>(key_count) + 2;
    for (size_t popped = 0; popped < counted; ++popped) {
        // The first key_count + 2 pops remove both counts and the keys. In the 2 of 3 example that
        // is 5 pops, so the top is a signature when `popped` is 5 or 6.
        if (popped >= non_signatures && !success && (flags & SCRIPT_VERIFY_NULLFAIL) &&
            !StackTop(stack, 1).empty()) {
            return Fail(error, SERR_NONEMPTY_FAILED_SIG);
        }
        popstack(stack);
    }

    // The extra element every multisig consumes.
    if (stack.empty()) return Fail(error, SERR_STACK_UNDERFLOW);
    // The extra element takes no part in the matching, so without this flag its content has no
    // effect on the result.
    if ((flags & SCRIPT_VERIFY_NULLDUMMY) && !StackTop(stack, 1).empty())
        return Fail(error, SERR_NONZERO_DUMMY);
    popstack(stack);

    stack.push_back(Bool(success));
    return true;
}

/** Carries out one executed (or flow-control) non-push opcode. */
struct Machine
{
    // Refers to the caller's stack, so changes are visible there at once, including those made
    // before an opcode fails.
    Stack& stack;
    // Belongs to one evaluation: it starts empty and whatever is left on it is dropped at the end.
    Stack altstack;
    // Holds one entry per open IF or NOTIF. Opcodes outside flow control run only while all
    // entries are true.
    IfNesting conditions;
    const script_verify_flags flags;
    const BaseSignatureChecker& checker;
    const SigVersion sigversion;
    ScriptExecData& execdata;
    ScriptError_t* const error;
    const bool require_minimal;
    // Start of the code that signatures cover. It begins at the script's first byte and moves
    // forward with each executed OP_CODESEPARATOR.
    const unsigned char* code_start;
    const unsigned char* const code_end;
    // Counts opcodes above OP_16 plus the keys of each multisig; EvaluateScript and
    // EvalCheckMultisig both add to it.
    int op_count{0};

    // Reads the element at depth i without removing it; the caller must have checked the depth
    // with Needs. A malformed number throws, which EvaluateScript turns into SERR_NUMBER_ENCODING.
    ScriptNum Num(size_t i, size_t max_size = ScriptNum::DEFAULT_MAX_SIZE)
    {
        return ScriptNum(StackTop(stack, i), require_minimal, max_size);
    }

    bool Needs(size_t n) const { return stack.size() >= n; }

    bool Execute(Opcode opcode, bool executing, const unsigned char* pc, uint32_t op_index);
};

// `pc` already points past the opcode. `executing` can be false just for the range OP_IF to
// OP_ENDIF, which EvaluateScript passes on even in a skipped branch to keep the nesting right. A
// false return ends the script.
bool Machine::Execute(Opcode opcode, bool executing, const unsigned char* pc, uint32_t op_index)
{
    switch (opcode) {
    // Constants and flow.
    case OP_1NEGATE:
    case OP_1:
    case OP_2:
    case OP_3:
    case OP_4:
    case OP_5:
    case OP_6:
    case OP_7:
    case OP_8:
    case OP_9:
    case OP_10:
    case OP_11:
    case OP_12:
    case OP_13:
    case OP_14:
    case OP_15:
    case OP_16:
        // The opcodes for 1 to 16 are consecutive, so the distance from OP_1 - 1 is the number:
        // OP_16 gives 16. OP_1NEGATE lies two below OP_1 and gives -1.
        stack.push_back(ScriptNum::Serialize(static_cast<int64_t>(opcode) - (OP_1 - 1)));
        return true;

    case OP_NOP:
        return true;

    case OP_IF:
    case OP_NOTIF: {
        bool value = false;
        // In a skipped branch the stack is left alone and false is pushed, so a nested IF still
        // pairs with its own ENDIF while none of its contents run.
        if (executing) {
            if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
            const valtype& top = StackTop(stack, 1);
            if (sigversion == SigVersion::TAPSCRIPT) {
                // Consensus in tapscript: the argument is empty or exactly 01.
                if (top.size() > 1 || (top.size() == 1 && top[0] != 1)) {
                    return Fail(error, SERR_TAPSCRIPT_NON_MINIMAL_IF);
                }
            }
            if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF)) {
                if (top.size() > 1) return Fail(error, SERR_NON_MINIMAL_IF);
                if (top.size() == 1 && top[0] != 1) return Fail(error, SERR_NON_MINIMAL_IF);
            }
            value = StackElementIsTrue(top);
            // The inversion comes after the encoding rules, which are therefore the same for OP_IF
            // and OP_NOTIF.
            if (opcode == OP_NOTIF) value = !value;
            popstack(stack);
        }
        conditions.push_back(value);
        return true;
    }

    case OP_ELSE:
        if (conditions.empty()) return Fail(error, SERR_UNBALANCED_IF);
        // Flips the innermost level alone, so an ELSE nested in a skipped outer branch still does
        // not run. Several ELSEs in one IF are accepted, each flipping the state again.
        conditions.toggle_top();
        return true;

    case OP_ENDIF:
        if (conditions.empty()) return Fail(error, SERR_UNBALANCED_IF);
        conditions.pop_back();
        return true;

    case OP_VERIFY:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        if (!StackElementIsTrue(StackTop(stack, 1))) return Fail(error, SERR_VERIFY_FAILED);
        popstack(stack);
        return true;

    case OP_RETURN:
        return Fail(error, SERR_RETURN_OPCODE);

    // Stack operations.
    case OP_TOALTSTACK:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        // The element is moved out first; the pop then discards the empty shell left behind.
        altstack.push_back(std::move(StackTop(stack, 1)));
        popstack(stack);
        return true;

    case OP_FROMALTSTACK:
        if (altstack.empty()) return Fail(error, SERR_ALTSTACK_UNDERFLOW);
        stack.push_back(std::move(altstack.back()));
        altstack.pop_back();
        return true;

    case OP_2DROP:
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        popstack(stack);
        popstack(stack);
        return true;

    case OP_2DUP: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        // Both copies are taken before the first push, since that push shifts the depths by one
        // and may reallocate the stack.
        valtype a = StackTop(stack, 2);
        valtype b = StackTop(stack, 1);
        stack.push_back(std::move(a));
        stack.push_back(std::move(b));
        return true;
    }

    case OP_3DUP: {
        if (!Needs(3)) return Fail(error, SERR_STACK_UNDERFLOW);
        valtype a = StackTop(stack, 3);
        valtype b = StackTop(stack, 2);
        valtype c = StackTop(stack, 1);
        stack.push_back(std::move(a));
        stack.push_back(std::move(b));
        stack.push_back(std::move(c));
        return true;
    }

    case OP_2OVER: {
        if (!Needs(4)) return Fail(error, SERR_STACK_UNDERFLOW);
        // With a b c d on the stack, d on top, the result is a b c d a b.
        valtype a = StackTop(stack, 4);
        valtype b = StackTop(stack, 3);
        stack.push_back(std::move(a));
        stack.push_back(std::move(b));
        return true;
    }

    case OP_2ROT: {
        if (!Needs(6)) return Fail(error, SERR_STACK_UNDERFLOW);
        valtype a = std::move(StackTop(stack, 6));
        valtype b = std::move(StackTop(stack, 5));
        // With a b c d e f the two deepest of the six are moved out, their slots erased and the
        // pair pushed again: c d e f a b.
        stack.erase(stack.end() - 6, stack.end() - 4);
        stack.push_back(std::move(a));
        stack.push_back(std::move(b));
        return true;
    }

    case OP_2SWAP:
        if (!Needs(4)) return Fail(error, SERR_STACK_UNDERFLOW);
        // Swapping depths 4 and 2, then 3 and 1, turns a b c d into c d a b without resizing the
        // stack.
        std::swap(StackTop(stack, 4), StackTop(stack, 2));
        std::swap(StackTop(stack, 3), StackTop(stack, 1));
        return true;

    case OP_IFDUP:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        if (StackElementIsTrue(StackTop(stack, 1))) {
            valtype copy = StackTop(stack, 1);
            stack.push_back(std::move(copy));
        }
        return true;

    case OP_DEPTH:
        // The size is taken before the push, so the result does not count itself: two elements
        // give 2.
        stack.push_back(ScriptNum::Serialize(static_cast<int64_t>(stack.size())));
        return true;

    case OP_DROP:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        popstack(stack);
        return true;

    case OP_DUP: {
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        valtype copy = StackTop(stack, 1);
        stack.push_back(std::move(copy));
        return true;
    }

    case OP_NIP:
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        stack.erase(stack.end() - 2);
        return true;

    case OP_OVER: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        valtype copy = StackTop(stack, 2);
        stack.push_back(std::move(copy));
        return true;
    }

    case OP_PICK:
    case OP_ROLL: {
        // Two elements are needed at least: the index and something for it to select.
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        const int n = Num(1).GetInt();
        popstack(stack);
        // Tested after the index has been popped, so n counts from the element below it, with 0
        // the nearest. For a b c, n may be 0 to 2.
        if (n < 0 || static_cast<size_t>(n) >= stack.size()) return Fail(error, SERR_STACK_UNDERFLOW);
        const size_t depth = static_cast<size_t>(n) + 1;
        // Copied before the erase, which would otherwise remove the value. For a b c with n = 2,
        // depth is 3 and the value is a: OP_PICK leaves a b c a, OP_ROLL leaves b c a.
        valtype value = StackTop(stack, depth);
        if (opcode == OP_ROLL) stack.erase(stack.end() - static_cast<std::ptrdiff_t>(depth));
        stack.push_back(std::move(value));
        return true;
    }

    case OP_ROT:
        if (!Needs(3)) return Fail(error, SERR_STACK_UNDERFLOW);
        // For a b c the first swap gives b a c and the second b c a.
        std::swap(StackTop(stack, 3), StackTop(stack, 2));
        std::swap(StackTop(stack, 2), StackTop(stack, 1));
        return true;

    case OP_SWAP:
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        std::swap(StackTop(stack, 2), StackTop(stack, 1));
        return true;

    case OP_TUCK: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        valtype copy = StackTop(stack, 1);
        // Inserted below the top two: a b becomes b a b.
        stack.insert(stack.end() - 2, std::move(copy));
        return true;
    }

    case OP_SIZE:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        // The measured element stays on the stack, with its length in bytes pushed above it.
        stack.push_back(ScriptNum::Serialize(static_cast<int64_t>(StackTop(stack, 1).size())));
        return true;

    case OP_EQUAL:
    case OP_EQUALVERIFY: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        // Compares bytes, not numbers: an empty element and a single zero byte are unequal here,
        // although both count as false.
        const bool equal = StackTop(stack, 2) == StackTop(stack, 1);
        popstack(stack);
        popstack(stack);
        stack.push_back(Bool(equal));
        if (opcode == OP_EQUALVERIFY) {
            if (!equal) return Fail(error, SERR_EQUALVERIFY_FAILED);
            popstack(stack);
        }
        return true;
    }

    // Arithmetic: operands are read (and may throw) before anything is popped.
    case OP_1ADD:
    case OP_1SUB:
    case OP_NEGATE:
    case OP_ABS:
    case OP_NOT:
    case OP_0NOTEQUAL: {
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        // A result may outgrow the operand size: 2147483647 + 1 is pushed as a 5-byte element, but
        // reading it again as a default-size number fails.
        const ScriptNum result = UnaryArithmetic(opcode, Num(1));
        popstack(stack);
        stack.push_back(ScriptNum::Serialize(result.GetInt64()));
        return true;
    }

    case OP_ADD:
    case OP_SUB:
    case OP_BOOLAND:
    case OP_BOOLOR:
    case OP_NUMEQUAL:
    case OP_NUMEQUALVERIFY:
    case OP_NUMNOTEQUAL:
    case OP_LESSTHAN:
    case OP_GREATERTHAN:
    case OP_LESSTHANOREQUAL:
    case OP_GREATERTHANOREQUAL:
    case OP_MIN:
    case OP_MAX: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        const ScriptNum x1 = Num(2);
        const ScriptNum x2 = Num(1);
        const ScriptNum result = BinaryArithmetic(opcode, x1, x2);
        popstack(stack);
        popstack(stack);
        stack.push_back(ScriptNum::Serialize(result.GetInt64()));
        if (opcode == OP_NUMEQUALVERIFY) {
            if (!StackElementIsTrue(StackTop(stack, 1))) return Fail(error, SERR_NUMEQUALVERIFY_FAILED);
            popstack(stack);
        }
        return true;
    }

    case OP_WITHIN: {
        if (!Needs(3)) return Fail(error, SERR_STACK_UNDERFLOW);
        const ScriptNum x = Num(3);
        const ScriptNum min = Num(2);
        const ScriptNum max = Num(1);
        popstack(stack);
        popstack(stack);
        popstack(stack);
        // The range includes its lower bound and excludes the upper one: with bounds 5 and 10, x =
        // 5 is true and x = 10 is false.
        stack.push_back(Bool(min <= x && x < max));
        return true;
    }

    // Hashes and the code separator.
    case OP_RIPEMD160:
    case OP_SHA1:
    case OP_SHA256:
    case OP_HASH160:
    case OP_HASH256:
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        HashTop(stack, opcode);
        return true;

    case OP_CODESEPARATOR:
        // Later signature checks use the code after this opcode. A separator in a skipped branch
        // does not get here and so has no effect on them.
        code_start = pc;
        execdata.m_codeseparator_pos = op_index;
        return true;

    // Lock times and upgradable no-ops.
    case OP_CHECKLOCKTIMEVERIFY: {
        // Without the flag the opcode does nothing, as a NOP. With it, the operand is only
        // inspected and stays on the stack, so the opcode has the same stack effect either way.
        if (!(flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) return true;
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        // Five bytes: lock times reach 2^32 - 1, beyond a 4-byte number.
        const ScriptNum lock_time = Num(1, 5);
        if (lock_time < 0) return Fail(error, SERR_NEGATIVE_LOCK_TIME);
        if (!checker.CheckLockTime(lock_time)) return Fail(error, SERR_LOCK_TIME_NOT_MET);
        return true;
    }

    case OP_CHECKSEQUENCEVERIFY: {
        if (!(flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) return true;
        if (!Needs(1)) return Fail(error, SERR_STACK_UNDERFLOW);
        const ScriptNum sequence = Num(1, 5);
        if (sequence < 0) return Fail(error, SERR_NEGATIVE_LOCK_TIME);
        // The disable bit makes the operand mean nothing yet.
        if ((sequence.GetInt64() & 0x80000000) != 0) return true;
        if (!checker.CheckSequence(sequence)) return Fail(error, SERR_LOCK_TIME_NOT_MET);
        return true;
    }

    case OP_NOP1:
    case OP_NOP4:
    case OP_NOP5:
    case OP_NOP6:
    case OP_NOP7:
    case OP_NOP8:
    case OP_NOP9:
    case OP_NOP10:
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) return Fail(error, SERR_UPGRADABLE_NOP);
        return true;

    // Signature opcodes.
    case OP_CHECKSIG:
    case OP_CHECKSIGVERIFY: {
        if (!Needs(2)) return Fail(error, SERR_STACK_UNDERFLOW);
        bool success = true;
        // The signature and key are passed as references into the stack, which is why both pops
        // have to wait until the check has returned.
        if (!EvalChecksig(StackTop(stack, 2), StackTop(stack, 1), code_start, code_end, execdata, flags,
                          checker, sigversion, error, success)) {
            return false;
        }
        popstack(stack);
        popstack(stack);
        stack.push_back(Bool(success));
        if (opcode == OP_CHECKSIGVERIFY) {
            if (!success) return Fail(error, SERR_CHECKSIGVERIFY_FAILED);
            popstack(stack);
        }
        return true;
    }

    case OP_CHECKSIGADD: {
        // Outside tapscript this opcode is treated like an unassigned one.
        if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
            return Fail(error, SERR_UNKNOWN_OPCODE);
        }
        if (!Needs(3)) return Fail(error, SERR_STACK_UNDERFLOW);
        // From the bottom the operands are signature, counter, key. The counter is read first, so
        // a malformed number fails before any signature work.
        const ScriptNum n = Num(2);
        bool success = true;
        if (!CheckTapscriptSignature(StackTop(stack, 3), StackTop(stack, 1), execdata, flags, checker, error,
                                     success)) {
            return false;
        }
        popstack(stack);
        popstack(stack);
        popstack(stack);
        // The counter grows by one for a valid signature and is pushed back unchanged otherwise: 1
        // becomes 2 or stays 1. A chain of these opcodes can so count valid signatures.
        stack.push_back(ScriptNum::Serialize((n + (success ? 1 : 0)).GetInt64()));
        return true;
    }

    case OP_CHECKMULTISIG:
    case OP_CHECKMULTISIGVERIFY: {
        if (sigversion == SigVersion::TAPSCRIPT) return Fail(error, SERR_TAPSCRIPT_MULTISIG);
        if (!EvalCheckMultisig(stack, code_start, code_end, flags, checker, sigversion, require_minimal,
                               op_count, error)) {
            return false;
        }
        if (opcode == OP_CHECKMULTISIGVERIFY) {
            if (!StackElementIsTrue(StackTop(stack, 1))) return Fail(error, SERR_CHECKMULTISIGVERIFY_FAILED);
            popstack(stack);
        }
        return true;
    }

    // OP_RESERVED, OP_VER, OP_VERIF, OP_VERNOTIF, OP_RESERVED1, OP_RESERVED2
    // and everything above OP_CHECKSIGADD.
    default:
        // OP_VERIF and OP_VERNOTIF lie between OP_IF and OP_ENDIF, so they arrive here and fail
        // the script even in a skipped branch; the other opcodes listed fail only when executed.
        return Fail(error, SERR_UNKNOWN_OPCODE);
    }
}

} // namespace

// An element is false when all its bytes are zero, except that the last may be 80. So the empty
// element, 00 00 and 00 80 are false, while 80 00 is true because its 80 is not the last byte.
bool StackElementIsTrue(const std::vector<unsigned char>& element)
{
    for (size_t i = 0; i < element.size(); ++i) {
        if (element[i] != 0) {
            // Negative zero is false too.
            return !(i == element.size() - 1 && element[i] == 0x80);
        }
    }
    return false;
}

void popstack(std::vector<std::vector<unsigned char>>& stack)
{
    // The opcodes check the depth before they pop. Should one not, the exception ends the
    // evaluation with SERR_UNKNOWN, through the catch-all in EvaluateScript.
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// Runs the script from first to last opcode against the caller's stack. Success means that no rule
// was broken and each IF was closed; whether the top element is true is left for the caller to
// test.
bool EvaluateScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                    script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptExecData& execdata, ScriptError_t* error)
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 ||
           sigversion == SigVersion::TAPSCRIPT);
    // Tapscript is exempt from the script size and opcode count limits here, but the limits on
    // element size and stack depth still apply to it.
    const bool counted_limits = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    if (counted_limits && script.size() > MAX_SCRIPT_BYTES) return Fail(error, SERR_SCRIPT_TOO_BIG);

    if (error != nullptr) *error = SERR_UNKNOWN;
    // Stands for "no separator executed yet". It is set before the early return for an empty
    // script, so `execdata` is initialized on that path too.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    execdata.m_codeseparator_pos_init = true;
    if (script.empty()) return Succeed(error);

    Machine m{.stack = stack,
              .altstack = {},
              .conditions = {},
              .flags = flags,
              .checker = checker,
              .sigversion = sigversion,
              .execdata = execdata,
              .error = error,
              .require_minimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0,
              .code_start = script.begin(),
              .code_end = script.end()};
    const unsigned char* pc = script.begin();
    const unsigned char* const end = script.end();
    uint32_t op_index = 0;
    try {
        while (pc < end) {
            // Taken before the opcode runs, so an OP_IF or OP_ELSE affects the opcodes after it
            // and not itself.
            const bool executing = m.conditions.all_true();
            Opcode opcode;
            valtype data;
            // Advances `pc` past the opcode and its data. A push that runs beyond the end of the
            // script fails here, in skipped branches as well.
            if (!ReadScriptOp(pc, end, opcode, &data)) return Fail(error, SERR_UNKNOWN_OPCODE);
            if (data.size() > MAX_ELEMENT_BYTES) return Fail(error, SERR_PUSH_TOO_BIG);
            // Small constants and data pushes are free. Opcodes in skipped branches count too,
            // because the branch state is not consulted here.
            if (counted_limits && opcode > OP_16 && ++m.op_count > MAX_COUNTED_OPS) {
                return Fail(error, SERR_TOO_MANY_OPS);
            }
            if (IsDisabledOpcode(opcode)) return Fail(error, SERR_DISABLED_OPCODE);
            // Like the disabled opcodes, this is rejected whether or not the branch is taken.
            if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE &&
                (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                return Fail(error, SERR_CODESEPARATOR_IN_LEGACY);
            }

            if (executing && opcode <= OP_PUSHDATA4) {
                // Minimal encoding is demanded of executed pushes alone; a push in a skipped
                // branch is read over without this check.
                if (m.require_minimal && !IsMinimalPush(data, opcode))
                    return Fail(error, SERR_NON_MINIMAL_PUSH);
                stack.push_back(std::move(data));
            } else if (executing || (opcode >= OP_IF && opcode <= OP_ENDIF)) {
                if (!m.Execute(opcode, executing, pc, op_index)) return false;
            }

            // Both stacks share one limit, tested after each opcode, so moving elements to the alt
            // stack gains no room.
            if (stack.size() + m.altstack.size() > MAX_STACK_ITEMS) return Fail(error, SERR_STACK_TOO_BIG);
            // Counts opcodes, not bytes, with pushes and skipped opcodes included. This is the
            // position that OP_CODESEPARATOR records.
            ++op_index;
        }
    } catch (const scriptnum_error&) {
        // Number decoding reports errors by throwing from deep inside an opcode; here they become
        // an ordinary script failure, so they do not reach the caller as exceptions.
        return Fail(error, SERR_NUMBER_ENCODING);
    } catch (...) {
        return Fail(error, SERR_UNKNOWN);
    }

    // An IF or NOTIF is still open at the end of the script.
    if (!m.conditions.empty()) return Fail(error, SERR_UNBALANCED_IF);
    return Succeed(error);
}

bool EvaluateScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                    script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptError_t* error)
{
    // Scratch data for callers that do not need it: it starts with defaults and is discarded on
    // return, including the recorded separator position.
    ScriptExecData execdata;
    return EvaluateScript(stack, script, flags, checker, sigversion, execdata, error);
}

// Maps each flag name to its bit number, not to its mask; ScriptFlagNamesOf does the shift. The
// table is built on the first call and shared afterwards, so the returned reference stays valid.
const std::map<std::string, unsigned>& ScriptFlagNameTable()
{
    static const std::map<std::string, unsigned> table{
        {"P2SH", 0},
        {"STRICTENC", 1},
        {"DERSIG", 2},
        {"LOW_S", 3},
        {"NULLDUMMY", 4},
        {"SIGPUSHONLY", 5},
        {"MINIMALDATA", 6},
        {"DISCOURAGE_UPGRADABLE_NOPS", 7},
        {"CLEANSTACK", 8},
        {"CHECKLOCKTIMEVERIFY", 9},
        {"CHECKSEQUENCEVERIFY", 10},
        {"WITNESS", 11},
        {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", 12},
        {"MINIMALIF", 13},
        {"NULLFAIL", 14},
        {"WITNESS_PUBKEYTYPE", 15},
        {"CONST_SCRIPTCODE", 16},
        {"TAPROOT", 17},
        {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", 18},
        {"DISCOURAGE_OP_SUCCESS", 19},
        {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", 20},
    };
    return table;
}

// The names come in the map's alphabetical order, not by bit: bits 0 and 2 together give DERSIG,
// then P2SH. No flags give an empty list.
std::vector<std::string> ScriptFlagNamesOf(script_verify_flags flags)
{
    std::vector<std::string> names;
    if (flags == 0) return names;
    script_verify_flags leftover = flags;
    for (const auto& [name, bit] : ScriptFlagNameTable()) {
        const script_verify_flags mask = script_verify_flags{1} << bit;
        if (flags & mask) {
            names.push_back(name);
            leftover &= ~mask;
        }
    }
    // Bits without a name are reported together as one hexadecimal entry, so none is lost: bit 21
    // alone gives 0x00200000.
    if (leftover != 0) names.push_back(tinyformat::FormatToString("0x%08x", leftover));
    return names;
}
