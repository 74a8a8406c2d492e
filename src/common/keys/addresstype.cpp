/*
 * Converts between output scripts and destinations, and derives the hashes that destinations hold
 * from keys and scripts. DestinationFromScript classifies a script and wraps the solved parts in
 * the matching alternative; ScriptForDestination visits that alternative and writes the script
 * back. The alternative's type, not its bytes, decides the script's form, so a hash must be held
 * in the right type.
 */
#include <common/keys/addresstype.h>

#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/script/solver.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>

#include <span>

PKHash::PKHash(const CPubKey& pubkey) : uint160{pubkey.ComputeKeyID()} {}

CKeyID KeyIDFromHash(const PKHash& hash) { return CKeyID{static_cast<const uint160&>(hash)}; }

ScriptHash::ScriptHash(const CScript& script) : uint160{Hash160(std::span{script.data(), script.size()})} {}

ScriptId KeyIDFromHash(const ScriptHash& hash) { return ScriptId{static_cast<const uint160&>(hash)}; }

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script)
{
    // The digest is written straight into this object's own 32 bytes. ScriptHash uses Hash160
    // instead, so neither hash of a script can stand in for the other.
    Sha256Hasher{}.Append(script.data(), script.size()).Digest(data());
}

// Holds the same 20 bytes as PKHash for the same key; only the type tells the two apart.
WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : uint160{pubkey.ComputeKeyID()} {}

CKeyID KeyIDFromHash(const WitnessV0KeyHash& hash) { return CKeyID{static_cast<const uint160&>(hash)}; }

PayToAnchor::PayToAnchor() : WitnessUnknown{1u, PayToAnchorProgram} {}

bool IsValidDestination(const CTxDestination& dest)
{
    return !std::holds_alternative<CNoDestination>(dest) && !std::holds_alternative<PubKeyDestination>(dest);
}

namespace {

// A public key whose length is the one its header calls for.
bool IsWellFormedPubKey(const std::vector<unsigned char>& bytes)
{
    // The empty check must come first, since the header is read from bytes[0]. A header of 02
    // calls for 33 bytes, so 32 bytes starting with it are refused.
    return !bytes.empty() && CPubKey::LengthOfHeader(bytes[0]) == bytes.size();
}

} // namespace

bool DestinationFromScript(const CScript& script, CTxDestination& out)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (ClassifyScript(script, solutions)) {
    case OutputScriptType::PUBKEY:
        if (IsWellFormedPubKey(solutions[0])) {
            out = PubKeyDestination{CPubKey{solutions[0]}};
        } else {
            out = CNoDestination{script};
        }
        return false;
    case OutputScriptType::PUBKEYHASH:
        out = PKHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::SCRIPTHASH:
        out = ScriptHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_KEYHASH:
        out = WitnessV0KeyHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
        out = WitnessV0ScriptHash{uint256{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        out = WitnessV1Taproot{XOnlyPubKey{solutions[0]}};
        return true;
    case OutputScriptType::ANCHOR:
        out = PayToAnchor{};
        return true;
    case OutputScriptType::WITNESS_UNKNOWN:
        // The first solution carries the version in its first byte, the second the program.
        out = WitnessUnknown{static_cast<unsigned int>(solutions[0][0]), solutions[1]};
        return true;
    case OutputScriptType::MULTISIG:
    case OutputScriptType::NULLDATA:
    case OutputScriptType::NONSTANDARD:
        // Keeping the script lets ScriptForDestination return it unchanged.
        out = CNoDestination{script};
        return false;
    }
    Assert(false);
    return false;
}

namespace {

CScript WitnessScript(unsigned int version, std::span<const unsigned char> program)
{
    const int n = static_cast<int>(version);
    // The version has to fit a single opcode; an unsigned value beyond the int range turns
    // negative in the cast and stops here too.
    Assert(n >= 0 && n <= 16);
    CScript script;
    // Version 0 has its own opcode, while 1 to 16 count up from OP_1: version 2 gives OP_1 + 2 -
    // 1, which is OP_2.
    script << (n == 0 ? OP_0 : static_cast<Opcode>(OP_1 + n - 1));
    script << program;
    return script;
}

struct ScriptVisitor {
    CScript operator()(const CNoDestination& dest) const { return dest.GetScript(); }
    CScript operator()(const PubKeyDestination& dest) const
    {
        const CPubKey& key = dest.GetPubKey();
        return CScript{} << std::span{key.data(), key.size()} << OP_CHECKSIG;
    }
    CScript operator()(const PKHash& hash) const
    {
        return CScript{} << OP_DUP << OP_HASH160 << std::span{hash.data(), hash.size()} << OP_EQUALVERIFY << OP_CHECKSIG;
    }
    CScript operator()(const ScriptHash& hash) const
    {
        return CScript{} << OP_HASH160 << std::span{hash.data(), hash.size()} << OP_EQUAL;
    }
    CScript operator()(const WitnessV0ScriptHash& hash) const { return WitnessScript(0, std::span{hash.data(), hash.size()}); }
    CScript operator()(const WitnessV0KeyHash& hash) const { return WitnessScript(0, std::span{hash.data(), hash.size()}); }
    CScript operator()(const WitnessV1Taproot& key) const { return WitnessScript(1, std::span{key.data(), key.size()}); }
    // Also serves PayToAnchor, which has no overload of its own and converts to its base.
    CScript operator()(const WitnessUnknown& dest) const
    {
        return WitnessScript(dest.GetWitnessVersion(), dest.GetWitnessProgram());
    }
};

} // namespace

CScript ScriptForDestination(const CTxDestination& dest) { return std::visit(ScriptVisitor{}, dest); }
