/*
 * Translates between output types and their names, classifies destinations by address family, and
 * builds script destinations. Name lookup and listing both walk SelectableOutputTypes, so a type
 * added there becomes selectable in both. The two MakeScriptDestination overloads differ only in
 * how they store a script and share one template for the rest.
 */
#include <common/keys/outputtype.h>

#include <util/base/check.h>
#include <util/names/shared_texts.h>

#include <variant>

std::optional<OutputType> OutputTypeFromName(const std::string& name)
{
    // UNKNOWN is not in this list, so its name is not accepted as a choice although OutputTypeName
    // can return it.
    for (const OutputType type : SelectableOutputTypes) {
        if (name == OutputTypeName(type)) return type;
    }
    return std::nullopt;
}

const std::string& OutputTypeName(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

std::string JoinedOutputTypeNames()
{
    std::string ret;
    for (const OutputType type : SelectableOutputTypes) {
        if (!ret.empty()) ret += ", ";
        ret += '"' + OutputTypeName(type) + '"';
    }
    return ret;
}

std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest)
{
    // A script hash does not reveal what it wraps, so P2SH_SEGWIT is not returned here: a
    // destination made with that type comes back as LEGACY.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) {
        return OutputType::BECH32;
    }
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) {
        return OutputType::BECH32M;
    }
    return std::nullopt;
}

namespace {
//! The destination of `type` that pays `script`; `store` receives the script
//! and, for the witness types, its witness program script.
template<typename Store>
CTxDestination ScriptDestinationOfType(const Store& store, const CScript& script, OutputType type)
{
    // Storing goes through a callable because the two providers insert scripts differently.
    store(script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHash{script};
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        const WitnessV0ScriptHash witness{script};
        const CScript program = ScriptForDestination(witness);
        // The program is stored as well because spending the wrapped form goes from script hash to
        // program to script, and each step needs the script behind the hash.
        store(program);
        if (type == OutputType::BECH32) return witness;
        // Hashes the 34-byte program (version 0, a push and the 32-byte script hash), not the
        // script itself, which is what sets this result apart from LEGACY.
        return ScriptHash{program};
    }
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        break;
    }
    Assert(false);
    return CNoDestination{};
}
} // namespace

CTxDestination MakeScriptDestination(FlatSigningProvider& provider, const CScript& script, OutputType type)
{
    return ScriptDestinationOfType(
        [&provider](const CScript& s) { provider.scripts.emplace(ScriptIdFromScript(s), s); }, script, type);
}

CTxDestination MakeScriptDestination(FillableSigningProvider& provider, const CScript& script, OutputType type)
{
    return ScriptDestinationOfType([&provider](const CScript& s) { provider.AddCScript(s); }, script, type);
}
