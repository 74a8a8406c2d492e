// Verification of one input against the output it spends: the scriptSig and
// scriptPubKey, pay-to-script-hash, witness version 0, and the taproot key
// and script paths with their leaf and branch hashes.
#include <consensus/script/interpreter.h>
#include <consensus/script/interpreter_internal.h>

#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>

#include <algorithm>
#include <cstring>

using namespace interpreter_detail;

namespace {

using valtype = std::vector<unsigned char>;

// Built during static initialisation, before any script is checked, and only
// copied afterwards.
const HashWriter HASHER_TAPLEAF{MakeTaggedHasher("TapLeaf")};
// A tag of its own keeps branch hashes apart from leaf hashes, so a script cannot pass for an
// inner node of the tree.
const HashWriter HASHER_TAPBRANCH{MakeTaggedHasher("TapBranch")};

// A single SHA-256, the hash a version 0 script program holds, not the double one of
// HashWriter::GetHash.
uint256 Sha256Of(std::span<const unsigned char> data)
{
    uint256 out;
    Sha256Hasher{}.Append(data.data(), data.size()).Digest(out.data());
    return out;
}

/** The script path of a taproot spend with stack = [..., script, control]. */
bool CheckTaprootScriptPath(std::span<const valtype> stack, const std::vector<unsigned char>& program,
                            const CScriptWitness& witness, script_verify_flags flags,
                            const BaseSignatureChecker& checker, ScriptExecData& execdata,
                            ScriptError_t* error)
{
    // At least two elements are present: CheckTaproot refuses an empty witness and takes a single
    // remaining element as a key path signature.
    const valtype& control = stack.back();
    const valtype& script_bytes = stack[stack.size() - 2];
    const std::span<const valtype> initial = stack.first(stack.size() - 2);

    // The control block is 33 bytes plus 32 for each tree level, so 33, 65 and 97 pass and 98
    // fails. Bad sizes must be caught here, because TaprootMerkleRootFromPath asserts them and
    // would stop the program.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return Fail(error, SERR_CONTROL_BLOCK_SIZE);
    }

    // The first byte holds two values: 0xc1 is leaf version 0xc0 with a low bit of 1, the parity
    // of the output key used in the tweak check below.
    const unsigned char leaf_version = control[0] & TAPROOT_LEAF_MASK;
    execdata.m_tapleaf_hash = TapLeafHash(leaf_version, script_bytes);
    const uint256 merkle_root = TaprootMerkleRootFromPath(control, execdata.m_tapleaf_hash);
    const XOnlyPubKey internal_key{std::span{control}.subspan(1, 32)};
    const XOnlyPubKey output_key{std::span{program}};
    // This ties the script to the output: the internal key tweaked with the root must give the
    // program's key, with the stated parity. Nothing of the script runs before it holds.
    if (!output_key.MatchesTapTweak(internal_key, &merkle_root, (control[0] & 1) != 0)) {
        return Fail(error, SERR_PROGRAM_MISMATCH);
    }
    execdata.m_tapleaf_hash_init = true;

    if (leaf_version == TAPSCRIPT_LEAF_VERSION) {
        // The budget: one signature check per 50 bytes of witness, plus one.
        execdata.m_validation_weight_left =
            static_cast<int64_t>(GetSerializeSize(witness.stack)) + TAPSCRIPT_BUDGET_BASE;
        // The size is taken from the full witness, so annex, script and control block add to the
        // budget too. At 120 bytes it is 120 + 50 = 170: three checks leave 20, and a fourth goes
        // below zero and fails.
        execdata.m_validation_weight_left_init = true;
        const CScript script(script_bytes.begin(), script_bytes.end());
        return RunWitnessScript(initial, script, flags, SigVersion::TAPSCRIPT, checker, execdata, error);
    }
    // Other leaf versions are left to future soft forks.
    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) {
        return Fail(error, SERR_UPGRADABLE_LEAF_VERSION);
    }
    // The commitment has been proven by now, but the script of an unknown leaf version is not run.
    return Succeed(error);
}

/** Version 1, 32-byte program, outside P2SH. */
bool CheckTaproot(const CScriptWitness& witness, const std::vector<unsigned char>& program,
                  script_verify_flags flags, const BaseSignatureChecker& checker, ScriptExecData& execdata,
                  ScriptError_t* error)
{
    // Without the flag a version 1 output has no rules, so any witness succeeds.
    if (!(flags & SCRIPT_VERIFY_TAPROOT)) return Succeed(error);
    std::span<const valtype> stack{witness.stack};
    if (stack.empty()) return Fail(error, SERR_EMPTY_WITNESS);

    // The annex needs a second element beside it, so a lone element is taken as the signature
    // whatever its first byte.
    if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_FIRST_BYTE) {
        const valtype& annex = stack.back();
        HashWriter annex_writer;
        // The vector is written with its length prefix, so the digest covers the size of the annex
        // as well as its bytes.
        annex_writer << annex;
        execdata.m_annex_digest = annex_writer.GetSingleSha256();
        execdata.m_has_annex = true;
        // Only the view shrinks. The witness keeps the annex, which the budget in the script path
        // counts.
        stack = stack.first(stack.size() - 1);
    } else {
        execdata.m_has_annex = false;
    }
    // Set in both cases, because ComputeTaprootSignatureHash asserts that the annex question has
    // been settled.
    execdata.m_annex_init = true;

    if (stack.size() == 1) {
        // Key path. A checker that fails without a code (missing data) must
        // not leave the earlier success code behind.
        if (error != nullptr) *error = SERR_UNKNOWN;
        // In a key path spend the program is itself the 32-byte public key and the one element
        // left is the signature.
        if (!checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, error)) {
            return false;
        }
        return Succeed(error);
    }
    return CheckTaprootScriptPath(stack, program, witness, flags, checker, execdata, error);
}

} // namespace

uint256 TapLeafHash(unsigned char leaf_version, std::span<const unsigned char> script)
{
    HashWriter writer{HASHER_TAPLEAF};
    writer << leaf_version;
    PutCompactSize(writer, script.size());
    writer.write(std::as_bytes(script));
    return writer.GetSingleSha256();
}

uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    HashWriter writer{HASHER_TAPBRANCH};
    // The two hashes are put in ascending order, so a proof need not say which child is left or
    // right. Swapping exchanges the views, not the bytes.
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) std::swap(a, b);
    writer.write(std::as_bytes(a));
    writer.write(std::as_bytes(b));
    return writer.GetSingleSha256();
}

uint256 TaprootMerkleRootFromPath(std::span<const unsigned char> control, const uint256& leaf_hash)
{
    // Callers check the size first; breaking these conditions is a programming error, not an
    // invalid spend.
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    uint256 current = leaf_hash;
    const size_t node_count = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    for (size_t i = 0; i < node_count; ++i) {
        // The path runs from the leaf up to the root: a 97-byte block has two nodes, at offsets 33
        // and 65. With no nodes the leaf hash is itself the root.
        const auto node = control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i,
                                          TAPROOT_CONTROL_NODE_SIZE);
        current = TapBranchHash(current, node);
    }
    return current;
}

bool RunWitnessScript(std::span<const std::vector<unsigned char>> items, const CScript& script,
                      script_verify_flags flags, SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecData& execdata, ScriptError_t* error)
{
    // Evaluation changes its stack, so it works on a copy and the witness stays intact.
    std::vector<valtype> stack(items.begin(), items.end());

    if (sigversion == SigVersion::TAPSCRIPT) {
        // An OP_SUCCESS anywhere makes the script succeed unexamined, so the
        // whole script is read before anything runs.
        const unsigned char* pc = script.begin();
        while (pc < script.end()) {
            Opcode opcode;
            // The walk stops at the first OP_SUCCESS, so a broken push before one fails the
            // script, while one after it is never seen.
            if (!ReadScriptOp(pc, script.end(), opcode)) return Fail(error, SERR_UNKNOWN_OPCODE);
            if (IsSuccessOpcode(opcode)) {
                if (flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) return Fail(error, SERR_SUCCESS_OPCODE);
                // This return also skips the size limits and the final stack test below.
                return Succeed(error);
            }
        }
        // For tapscript the limit applies to the initial stack too, before the first opcode has
        // run.
        if (stack.size() > MAX_STACK_ITEMS) return Fail(error, SERR_STACK_TOO_BIG);
    }

    for (const valtype& item : stack) {
        if (item.size() > MAX_ELEMENT_BYTES) return Fail(error, SERR_PUSH_TOO_BIG);
    }

    if (!EvaluateScript(stack, script, flags, checker, sigversion, execdata, error)) return false;

    // Witness scripts must leave exactly one element whether or not SCRIPT_VERIFY_CLEANSTACK is
    // set.
    if (stack.size() != 1) return Fail(error, SERR_UNCLEAN_STACK);
    if (!StackElementIsTrue(stack.back())) return Fail(error, SERR_FALSE_RESULT);
    return true;
}

bool CheckWitnessProgram(const CScriptWitness& witness, int version,
                         const std::vector<unsigned char>& program, script_verify_flags flags,
                         const BaseSignatureChecker& checker, ScriptError_t* error, bool is_p2sh)
{
    // Each program starts with fresh data, so the annex, leaf hash and budget never carry over
    // from another input.
    ScriptExecData execdata;
    const std::span<const valtype> stack{witness.stack};

    if (version == 0) {
        if (program.size() == V0_SCRIPT_PROGRAM_BYTES) {
            if (stack.empty()) return Fail(error, SERR_EMPTY_WITNESS);
            const valtype& script_bytes = stack.back();
            const uint256 hash = Sha256Of(script_bytes);
            // The program size was checked above, so 32 bytes can be compared.
            if (std::memcmp(hash.data(), program.data(), 32) != 0) return Fail(error, SERR_PROGRAM_MISMATCH);
            const CScript script(script_bytes.begin(), script_bytes.end());
            return RunWitnessScript(stack.first(stack.size() - 1), script, flags, SigVersion::WITNESS_V0,
                                    checker, execdata, error);
        }
        if (program.size() == V0_KEY_PROGRAM_BYTES) {
            if (stack.size() != 2) return Fail(error, SERR_PROGRAM_MISMATCH);
            CScript script;
            // A key program stands for the usual pay-to-public-key-hash script around its 20
            // bytes. The two witness elements, signature and key, are its whole starting stack.
            script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{program} << OP_EQUALVERIFY
                   << OP_CHECKSIG;
            return RunWitnessScript(stack, script, flags, SigVersion::WITNESS_V0, checker, execdata, error);
        }
        // Version 0 is fully defined, so other lengths fail here instead of being left open like
        // later versions.
        return Fail(error, SERR_PROGRAM_LENGTH);
    }
    // Taproot does not apply inside P2SH; such a program falls through to the rules for undefined
    // ones.
    if (version == 1 && program.size() == TAPROOT_PROGRAM_BYTES && !is_p2sh) {
        return CheckTaproot(witness, program, flags, checker, execdata, error);
    }
    // This comes before the discourage flag, so anchor outputs stay spendable under it.
    if (!is_p2sh && IsAnchorProgram(version, program)) return true;
    // Versions and sizes without rules yet: open for future soft forks.
    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) {
        return Fail(error, SERR_UPGRADABLE_WITNESS_VERSION);
    }
    return true;
}

bool VerifyInputScripts(const CScript& script_sig, const CScript& script_pubkey,
                        const CScriptWitness* witness, script_verify_flags flags,
                        const BaseSignatureChecker& checker, ScriptError_t* error)
{
    static const CScriptWitness empty_witness;
    if (witness == nullptr) witness = &empty_witness;
    bool had_witness = false;

    // Paths that return false without a code of their own then report this one, not a value left
    // from an earlier call.
    if (error != nullptr) *error = SERR_UNKNOWN;

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) && !script_sig.HasOnlyPushes()) {
        return Fail(error, SERR_SCRIPTSIG_NOT_PUSH_ONLY);
    }

    // The two scripts run one after the other on one stack, never
    // concatenated, so a scriptSig cannot reach into the scriptPubKey's
    // conditionals.
    std::vector<valtype> stack;
    std::vector<valtype> stack_copy;
    if (!EvaluateScript(stack, script_sig, flags, checker, SigVersion::BASE, error)) return false;
    // Running the scriptPubKey consumes the redeem script, so P2SH needs the stack as the
    // scriptSig left it.
    if (flags & SCRIPT_VERIFY_P2SH) stack_copy = stack;
    if (!EvaluateScript(stack, script_pubkey, flags, checker, SigVersion::BASE, error)) return false;
    if (stack.empty() || !StackElementIsTrue(stack.back())) return Fail(error, SERR_FALSE_RESULT);

    int version;
    std::vector<unsigned char> program;
    if ((flags & SCRIPT_VERIFY_WITNESS) && script_pubkey.ExtractWitnessProgram(version, program)) {
        had_witness = true;
        // A malleable scriptSig would change the txid of a witness spend.
        if (!script_sig.empty()) return Fail(error, SERR_WITNESS_NEEDS_EMPTY_SCRIPTSIG);
        if (!CheckWitnessProgram(*witness, version, program, flags, checker, error, /*is_p2sh=*/false)) {
            return false;
        }
        // The witness program leaves its own verdict; the rest of the stack
        // must not trip the clean-stack rule.
        stack.resize(1);
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && script_pubkey.IsScriptHashOutput()) {
        // P2SH demands this even without SCRIPT_VERIFY_SIGPUSHONLY.
        if (!script_sig.HasOnlyPushes()) return Fail(error, SERR_SCRIPTSIG_NOT_PUSH_ONLY);

        std::swap(stack, stack_copy);
        // The scriptSig left at least the element the scriptPubKey hashed.
        Assert(!stack.empty());
        // A copy, because popstack removes the element and the bytes are needed again for the
        // comparison with the scriptSig.
        const valtype redeem_bytes = stack.back();
        const CScript redeem_script(redeem_bytes.begin(), redeem_bytes.end());
        popstack(stack);

        if (!EvaluateScript(stack, redeem_script, flags, checker, SigVersion::BASE, error)) return false;
        if (stack.empty() || !StackElementIsTrue(stack.back())) return Fail(error, SERR_FALSE_RESULT);

        if ((flags & SCRIPT_VERIFY_WITNESS) && redeem_script.ExtractWitnessProgram(version, program)) {
            had_witness = true;
            // The scriptSig must be exactly the push of the redeem script.
            CScript expected;
            // For a 22-byte version 0 key program the scriptSig must be 23 bytes: the push length
            // 0x16 and the program. Another encoding of the push would change the txid.
            expected << std::span<const unsigned char>{redeem_bytes};
            if (script_sig != expected) return Fail(error, SERR_WITNESS_NEEDS_REDEEM_ONLY);
            if (!CheckWitnessProgram(*witness, version, program, flags, checker, error, /*is_p2sh=*/true)) {
                return false;
            }
            // The redeem script left its version and program on the stack; one element is kept so
            // the clean-stack test passes.
            stack.resize(1);
        }
    }

    if (flags & SCRIPT_VERIFY_CLEANSTACK) {
        // Without P2SH and witness evaluation, arguments meant for those stages would still lie on
        // the stack and fail the test wrongly.
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return Fail(error, SERR_UNCLEAN_STACK);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // A witness that no program consumed is refused, since otherwise anyone could attach data
        // to the input without making it invalid.
        if (!had_witness && !witness->IsNull()) return Fail(error, SERR_UNEXPECTED_WITNESS);
    }

    return Succeed(error);
}
