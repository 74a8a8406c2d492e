// Producing the scriptSig and witness of one input, template by template.
#include <common/policy/policy.h>
#include <common/script/sign.h>
#include <common/script/sign_satisfier.h>
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha256.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace {
using Items = std::vector<std::vector<unsigned char>>;

// Turns a 20-byte template solution into a hash. Any other length is a broken precondition and
// stops the program.
uint160 FixedHash20(const std::vector<unsigned char>& bytes)
{
    assert(bytes.size() == 20);
    return uint160{bytes};
}

/** The miniscript fallback of a P2WSH witness script; items stay empty
 *  unless a non-malleable satisfaction with a signature exists. */
bool SatisfyWitnessScript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                          const CScript& witness_script, SignatureData& sigdata, Items& items)
{
    // The satisfier only borrows its arguments. As a temporary it lives until the call has
    // returned, which is long enough.
    return SatisfyMiniscript(witness_script, WshSatisfier{provider, sigdata, creator, witness_script}, items);
}

/** Whether a script for the P2WSH `program` can be found at all: the
 *  provider may hold scripts, the record holds one, or the program commits
 *  to the empty script, which the record's empty scripts match. */
bool WitnessScriptMayBeFound(const SigningProvider& provider, const SignatureData& sigdata,
                             const std::vector<unsigned char>& program)
{
    if (provider.MayHoldScripts() || !sigdata.m_redeem_script.empty() || !sigdata.m_witness_script.empty())
        return true;
    // SHA-256 of no input, computed once on first use and kept for later calls.
    static const std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE> empty_script_hash{[] {
        std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE> hash;
        Sha256Hasher{}.Digest(hash.data());
        return hash;
    }()};
    // The four-iterator form also compares lengths, so a program of another size yields false
    // instead of reading past the end of the array.
    return std::equal(program.begin(), program.end(), empty_script_hash.begin(), empty_script_hash.end());
}

CScript ScriptOf(const std::vector<unsigned char>& bytes)
{
    return CScript{std::span<const unsigned char>{bytes}};
}
} // namespace

// Encodes each item with its shortest push, as the minimal-push rule demands. An item {0x05}
// becomes OP_1 + 5 - 1, which is OP_5, and {0x81} becomes OP_1NEGATE. The items {0x00} and {0x11}
// have no such opcode and go in as one-byte data pushes.
CScript BuildPushOnlyScript(const Items& items)
{
    CScript result;
    for (const auto& item : items) {
        if (item.empty()) {
            result << OP_0;
        } else if (item.size() == 1 && item[0] >= 1 && item[0] <= 16) {
            result << static_cast<Opcode>(OP_1 + item[0] - 1);
        } else if (item.size() == 1 && item[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << item;
        }
    }
    return result;
}

// Solves one level only. For the script-hash and key-hash witness types, items[0] is not a
// finished stack but the script or program that ProduceScriptSignature solves next. A false return
// may still leave useful results: missing keys or scripts noted in sigdata, and a partly filled
// multisig stack.
bool SolveAndSignScript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                        const CScript& script, Items& items, OutputScriptType& type, SigVersion sigversion,
                        SignatureData& sigdata)
{
    items.clear();
    std::vector<std::vector<unsigned char>> solutions;
    type = ClassifyScript(script, solutions);
    std::vector<unsigned char> sig;
    switch (type) {
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::NULLDATA:
    case OutputScriptType::WITNESS_UNKNOWN:
        return false;
    // An anchor needs no signature, so success comes with no items.
    case OutputScriptType::ANCHOR:
        return true;
    case OutputScriptType::PUBKEY:
        if (!SignWithKey(creator, sigdata, provider, sig, CPubKey{solutions[0]}, script, sigversion))
            return false;
        items.push_back(std::move(sig));
        return true;
    case OutputScriptType::PUBKEYHASH: {
        const CKeyID keyid{FixedHash20(solutions[0])};
        CPubKey pubkey;
        if (!LookupSigningPubKey(provider, sigdata, keyid, pubkey)) {
            sigdata.m_missing_pubkeys.push_back(keyid);
            return false;
        }
        if (!SignWithKey(creator, sigdata, provider, sig, pubkey, script, sigversion)) return false;
        items.push_back(std::move(sig));
        // The key goes after the signature so that it ends on top of the stack, where OP_DUP
        // OP_HASH160 expects it.
        items.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case OutputScriptType::SCRIPTHASH: {
        const uint160 hash = FixedHash20(solutions[0]);
        CScript redeem;
        if (LookupSigningScript(provider, sigdata, ScriptId{hash}, redeem)) {
            items.emplace_back(redeem.begin(), redeem.end());
            return true;
        }
        sigdata.m_missing_redeem_script = hash;
        return false;
    }
    case OutputScriptType::MULTISIG: {
        // The first solution holds the required count and the last is not a key, so the loop
        // leaves out both. For 2-of-3 there are five solutions, and i runs from 1 to 3.
        const size_t required = solutions.front()[0];
        // OP_CHECKMULTISIG pops one element more than it uses. This empty item supplies it and is
        // why the sizes below are compared with required + 1.
        items.emplace_back();
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            // Every key is asked, so every signature that can be made is
            // recorded and every key that cannot sign is listed.
            if (SignWithKey(creator, sigdata, provider, sig, CPubKey{solutions[i]}, script, sigversion) &&
                items.size() < required + 1) {
                // Copied rather than moved, since sig is reused for the next key. SignWithKey
                // stands first in the condition because the size test would otherwise stop later
                // keys from being asked.
                items.push_back(sig);
            }
        }
        const bool ok = items.size() == required + 1;
        // Missing signatures are padded with empty items. A 2-of-3 with one signature gives dummy,
        // signature, empty and returns false; being non-empty, it also keeps the caller from
        // trying the miniscript fallback.
        while (items.size() < required + 1)
            items.emplace_back();
        return ok;
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        // The lookup id is a RIPEMD-160 of the program; it is worked out
        // only when some script could match it (an updater's provider often
        // holds none, and a PSBT may carry none for the input).
        if (WitnessScriptMayBeFound(provider, sigdata, solutions[0])) {
            // The program is the SHA-256 of the script, so its RIPEMD-160 equals the script's
            // HASH160, the form of id that the P2SH case looks up too.
            Ripemd160Hasher hasher;
            hasher.Append(solutions[0].data(), solutions[0].size());
            uint160 id;
            hasher.Digest(id.begin());
            CScript witness_script;
            if (LookupSigningScript(provider, sigdata, ScriptId{id}, witness_script)) {
                items.emplace_back(witness_script.begin(), witness_script.end());
                return true;
            }
        }
        assert(solutions[0].size() == 32);
        sigdata.m_missing_witness_script = uint256{solutions[0]};
        return false;
    }
    case OutputScriptType::WITNESS_V0_KEYHASH:
        items.push_back(solutions[0]);
        return true;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        assert(solutions[0].size() == 32);
        return SignTaprootOutput(provider, creator, XOnlyPubKey{solutions[0]}, sigdata, items);
    }
    // Each case above returns, so only a type value without a case gets here.
    assert(false);
    return false;
}

// Unwraps P2SH first and then a witness program, reusing items and type at each level. The scripts
// and stacks found are written to sigdata even when signing falls short, so partial results
// survive; the return value equals m_complete.
bool ProduceScriptSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                            const CScript& script_pubkey, SignatureData& sigdata)
{
    if (sigdata.m_complete) return true;

    Items items;
    OutputScriptType type;
    bool solved =
        SolveAndSignScript(provider, creator, script_pubkey, items, type, SigVersion::BASE, sigdata);
    bool p2sh{false};
    CScript subscript;

    if (solved && type == OutputScriptType::SCRIPTHASH) {
        // The subscript is taken out before the next call, which clears items. That call also
        // overwrites type, so the witness branches below see the inner script's type. P2SH inside
        // P2SH is refused.
        subscript = ScriptOf(items[0]);
        sigdata.m_redeem_script = subscript;
        solved = SolveAndSignScript(provider, creator, subscript, items, type, SigVersion::BASE, sigdata) &&
                 type != OutputScriptType::SCRIPTHASH;
        p2sh = true;
    }

    if (solved && type == OutputScriptType::WITNESS_V0_KEYHASH) {
        CScript witness_script;
        // A P2WPKH program is signed as if it were the matching pay-to-pubkey-hash script, built
        // here from the 20-byte hash.
        witness_script << OP_DUP << OP_HASH160 << items[0] << OP_EQUALVERIFY << OP_CHECKSIG;
        solved = SolveAndSignScript(provider, creator, witness_script, items, type, SigVersion::WITNESS_V0,
                                    sigdata);
        sigdata.m_script_witness.stack = std::move(items);
        sigdata.m_witness = true;
        // The clear makes the moved-from vector certainly empty, so witness items do not end up in
        // the scriptSig.
        items.clear();
    } else if (solved && type == OutputScriptType::WITNESS_V0_SCRIPTHASH) {
        const CScript witness_script = ScriptOf(items[0]);
        sigdata.m_witness_script = witness_script;
        solved = SolveAndSignScript(provider, creator, witness_script, items, type, SigVersion::WITNESS_V0,
                                    sigdata) &&
                 type != OutputScriptType::SCRIPTHASH && type != OutputScriptType::WITNESS_V0_SCRIPTHASH &&
                 type != OutputScriptType::WITNESS_V0_KEYHASH;
        // Miniscript is tried only if the template solver left no items.
        if (!solved && items.empty()) {
            solved = SatisfyWitnessScript(provider, creator, witness_script, sigdata, items);
        }
        // The witness script must be the last stack element, where P2WSH validation takes it from.
        items.emplace_back(witness_script.begin(), witness_script.end());
        sigdata.m_script_witness.stack = items;
        sigdata.m_witness = true;
        items.clear();
    } else if (type == OutputScriptType::WITNESS_V1_TAPROOT && !p2sh) {
        sigdata.m_witness = true;
        if (solved) sigdata.m_script_witness.stack = std::move(items);
        items.clear();
    }

    if (!sigdata.m_witness) sigdata.m_script_witness.stack.clear();
    // P2SH takes the redeem script from the last push. For a wrapped P2WPKH, items is empty by
    // now, so this is the only push.
    if (p2sh) items.emplace_back(subscript.begin(), subscript.end());
    sigdata.m_script_sig = BuildPushOnlyScript(items);

    // Solving alone is not enough: the assembled scripts must also pass verification under the
    // policy flags.
    sigdata.m_complete =
        solved && VerifyInputScripts(sigdata.m_script_sig, script_pubkey, &sigdata.m_script_witness,
                                     POLICY_VERIFY_FLAGS, creator.Checker());
    return sigdata.m_complete;
}
