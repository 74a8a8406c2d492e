/*
 * Maps a script verification result to a fixed English text through one switch, keeping no state.
 */
#include <consensus/script/script_error.h>

// Success also has a text, so an empty string never signals it. Some texts begin with another one
// whole: "Invalid Schnorr signature" also starts the size and hash type messages. Code that tells
// results apart by text must therefore compare all of it.
std::string ScriptErrorMessage(ScriptError_t code)
{
    // There is no default case, which lets compilers that check enum switches point out an
    // enumerator without a text. A new code needs its case here, or it falls through to the last
    // return.
    switch (code) {
    case SERR_NONE: return "No error";
    case SERR_UNKNOWN: return "unknown error";
    case SERR_FALSE_RESULT: return "Script evaluated without error but finished with a false/empty top stack element";
    case SERR_RETURN_OPCODE: return "OP_RETURN was encountered";
    // One code covers both conditions for which the ScriptNum constructor throws, so the text
    // names both.
    case SERR_NUMBER_ENCODING: return "Script number overflowed or is non-minimally encoded";
    case SERR_SCRIPT_TOO_BIG: return "Script is too big";
    case SERR_PUSH_TOO_BIG: return "Push value size limit exceeded";
    case SERR_TOO_MANY_OPS: return "Operation limit exceeded";
    case SERR_STACK_TOO_BIG: return "Stack size limit exceeded";
    case SERR_BAD_SIG_COUNT: return "Signature count negative or greater than pubkey count";
    case SERR_BAD_KEY_COUNT: return "Pubkey count negative or limit exceeded";
    case SERR_VERIFY_FAILED: return "Script failed an OP_VERIFY operation";
    case SERR_EQUALVERIFY_FAILED: return "Script failed an OP_EQUALVERIFY operation";
    case SERR_CHECKMULTISIGVERIFY_FAILED: return "Script failed an OP_CHECKMULTISIGVERIFY operation";
    case SERR_CHECKSIGVERIFY_FAILED: return "Script failed an OP_CHECKSIGVERIFY operation";
    case SERR_NUMEQUALVERIFY_FAILED: return "Script failed an OP_NUMEQUALVERIFY operation";
    case SERR_UNKNOWN_OPCODE: return "Opcode missing or not understood";
    case SERR_DISABLED_OPCODE: return "Attempted to use a disabled opcode";
    case SERR_STACK_UNDERFLOW: return "Operation not valid with the current stack size";
    case SERR_ALTSTACK_UNDERFLOW: return "Operation not valid with the current altstack size";
    case SERR_UNBALANCED_IF: return "Invalid OP_IF construction";
    case SERR_NEGATIVE_LOCK_TIME: return "Negative locktime";
    case SERR_LOCK_TIME_NOT_MET: return "Locktime requirement not satisfied";
    case SERR_BAD_HASH_TYPE: return "Signature hash type missing or not understood";
    case SERR_BAD_DER: return "Non-canonical DER signature";
    case SERR_NON_MINIMAL_PUSH: return "Data push larger than necessary";
    case SERR_SCRIPTSIG_NOT_PUSH_ONLY: return "Only push operators allowed in signatures";
    case SERR_HIGH_S: return "Non-canonical signature: S value is unnecessarily high";
    // OP_CHECKMULTISIG takes one stack item more than its keys, signatures and counts use. This is
    // that item, and zero means an empty one.
    case SERR_NONZERO_DUMMY: return "Dummy CHECKMULTISIG argument must be zero";
    case SERR_BAD_KEY_TYPE: return "Public key is neither compressed or uncompressed";
    case SERR_UNCLEAN_STACK: return "Stack size must be exactly one after execution";
    case SERR_NON_MINIMAL_IF: return "OP_IF/NOTIF argument must be minimal";
    // Zero here means an empty byte string, not a signature with the value 0.
    case SERR_NONEMPTY_FAILED_SIG: return "Signature must be zero for failed CHECK(MULTI)SIG operation";
    case SERR_UPGRADABLE_NOP: return "NOPx reserved for soft-fork upgrades";
    case SERR_UPGRADABLE_WITNESS_VERSION: return "Witness version reserved for soft-fork upgrades";
    case SERR_UPGRADABLE_LEAF_VERSION: return "Taproot version reserved for soft-fork upgrades";
    // The x stands for the opcodes that IsSuccessOpcode accepts, not for a name that OpcodeName
    // returns: 0x7e is still named "OP_CAT" there.
    case SERR_SUCCESS_OPCODE: return "OP_SUCCESSx reserved for soft-fork upgrades";
    case SERR_UPGRADABLE_KEY_TYPE: return "Public key version reserved for soft-fork upgrades";
    case SERR_PROGRAM_LENGTH: return "Witness program has incorrect length";
    case SERR_EMPTY_WITNESS: return "Witness program was passed an empty witness";
    case SERR_PROGRAM_MISMATCH: return "Witness program hash mismatch";
    case SERR_WITNESS_NEEDS_EMPTY_SCRIPTSIG: return "Witness requires empty scriptSig";
    case SERR_WITNESS_NEEDS_REDEEM_ONLY: return "Witness requires only-redeemscript scriptSig";
    case SERR_UNEXPECTED_WITNESS: return "Witness provided for non-witness script";
    case SERR_UNCOMPRESSED_WITNESS_KEY: return "Using non-compressed keys in segwit";
    case SERR_SCHNORR_SIZE: return "Invalid Schnorr signature size";
    case SERR_SCHNORR_HASH_TYPE: return "Invalid Schnorr signature hash type";
    case SERR_SCHNORR_INVALID: return "Invalid Schnorr signature";
    case SERR_CONTROL_BLOCK_SIZE: return "Invalid Taproot control block size";
    case SERR_SIG_BUDGET_EXCEEDED: return "Too much signature validation relative to witness weight";
    case SERR_TAPSCRIPT_MULTISIG: return "OP_CHECKMULTISIG(VERIFY) is not available in tapscript";
    // Kept apart from SERR_NON_MINIMAL_IF so that the result shows which script version's rule was
    // broken.
    case SERR_TAPSCRIPT_NON_MINIMAL_IF: return "OP_IF/NOTIF argument must be minimal in tapscript";
    case SERR_TAPSCRIPT_EMPTY_KEY: return "Empty public key in tapscript";
    case SERR_CODESEPARATOR_IN_LEGACY: return "Using OP_CODESEPARATOR in non-witness script";
    case SERR_SIG_IN_SCRIPT_CODE: return "Signature is found in scriptCode";
    }
    // Reached by values without a case, such as an integer cast to the enum. The text is the same
    // as for SERR_UNKNOWN, so the two cannot be told apart by it.
    return "unknown error";
}
