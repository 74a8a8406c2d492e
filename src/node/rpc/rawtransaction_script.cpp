// decodescript: a script's asm, descriptor, type and address, and the
// pay-to-script-hash and version-0 witness wrappings it may be spent through.
#include <node/rpc/rawtransaction.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/hash.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

//! Opcode OP_CHECKSIGADD or an OP_SUCCESS opcode: the script means something
//! else (or anything) as a tapscript, so no wrapping is offered.
bool HasTapscriptOnlyOps(const CScript& script)
{
    // The cursor moves past an operation together with its push data, so a byte inside a push that
    // happens to equal OP_CHECKSIGADD is not taken for an opcode.
    const unsigned char* pc{script.data()};
    const unsigned char* end{script.data() + script.size()};
    while (pc < end) {
        Opcode op;
        // HasOnlyKnownOps ran first, so every operation reads.
        CHECK_NONFATAL(ReadScriptOp(pc, end, op));
        if (op == OP_CHECKSIGADD || IsSuccessOpcode(op)) return true;
    }
    // An empty script gets here at once, with the loop never entered.
    return false;
}

// Decides about "p2sh", and about "segwit" as well, since DecodeScript returns before looking at
// witness wrappings when this says no.
bool MayWrapInScriptHash(OutputScriptType type, const CScript& script)
{
    switch (type) {
    case OutputScriptType::SCRIPTHASH:
    case OutputScriptType::NULLDATA:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::WITNESS_V1_TAPROOT:
    case OutputScriptType::ANCHOR:
        return false;
    // Version-0 witness outputs pass here: they may sit inside a script hash and so get a "p2sh"
    // address, while MayWrapInWitness turns them down later.
    default:
        break;
    }
    // The order matters: HasTapscriptOnlyOps treats an operation it cannot read as an internal
    // error, so HasOnlyKnownOps has to screen out malformed scripts first.
    return script.HasOnlyKnownOps() && !script.IsUnspendable() && !HasTapscriptOnlyOps(script);
}

//! A compressed public key, or a single byte (the counts of a multisig).
bool IsCompressedOrCount(const std::vector<unsigned char>& item)
{
    // A 2-of-3 multisig yields five items, {2}, three keys and {3}; the two counts pass here and
    // the keys go on to the next test.
    if (item.size() == 1) return true;
    // An uncompressed key is 65 bytes long and fails on its size.
    return item.size() == CPubKey::COMPRESSED_SIZE && (item[0] == 0x02 || item[0] == 0x03);
}

// Expects a type that MayWrapInScriptHash has let through. The switch names its cases without a
// default, so a new script type has to be placed deliberately or it ends at the check below.
bool MayWrapInWitness(OutputScriptType type, const std::vector<std::vector<unsigned char>>& solutions)
{
    switch (type) {
    // No key can be tested here: a nonstandard script has no recognised keys, and a key-hash
    // script shows only the hash, not the form of the key.
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::PUBKEYHASH:
        return true;
    case OutputScriptType::PUBKEY:
    case OutputScriptType::MULTISIG:
        // One uncompressed key is enough to refuse: a 1-of-2 multisig with a 33-byte and a 65-byte
        // key keeps its "p2sh" and gets no "segwit".
        return std::ranges::all_of(solutions, IsCompressedOrCount);
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
    case OutputScriptType::WITNESS_V0_KEYHASH:
    case OutputScriptType::SCRIPTHASH:
    case OutputScriptType::NULLDATA:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::WITNESS_V1_TAPROOT:
    case OutputScriptType::ANCHOR:
        return false;
    }
    UNREACHABLE_NONFATAL();
}

// Picks the shorter key-hash program when the script boils down to one key, and the script-hash
// program otherwise. Only the latter hides a script, so only then is `provider` filled.
CScript WitnessWrapping(OutputScriptType type, const std::vector<std::vector<unsigned char>>& solutions,
                        const CScript& script, FlatSigningProvider& provider)
{
    // The script holds the key itself, the first solution, which is hashed here to the 20 bytes of
    // the program.
    if (type == OutputScriptType::PUBKEY) {
        return ScriptForDestination(WitnessV0KeyHash{Hash160(solutions.at(0))});
    }
    // The solution is already the key's hash and is reused as it is; hashing it again would name a
    // different key. The size is checked before the span is turned into a uint160.
    if (type == OutputScriptType::PUBKEYHASH) {
        CHECK_NONFATAL(solutions.at(0).size() == uint160::size());
        return ScriptForDestination(WitnessV0KeyHash{uint160{std::span<const uint8_t>{solutions[0]}}});
    }
    // The program holds only a hash of the script. With the script in the provider, the
    // description of the output can look inside that hash.
    provider.scripts.emplace(ScriptIdFromScript(script), script);
    return ScriptForDestination(WitnessV0ScriptHash{script});
}

// The result grows in stages: the description of the script, then "p2sh", then "segwit". Each
// early return leaves out the later members, which is why the help marks them optional.
UniValue DecodeScript(const RPCMethod&, const JSONRPCRequest& request)
{
    CScript script;
    // An empty argument skips the hex parser and leaves the script empty, which is then described
    // like any other.
    if (!request.params[0].get_str().empty()) {
        const std::vector<unsigned char> bytes{ParseHexParam(request.params[0], "argument")};
        script = CScript{std::span<const unsigned char>{bytes}};
    }
    UniValue result{UniValue::JOBJ};
    ScriptToUniv(script, result, /*include_hex=*/false, /*include_address=*/true);

    // ClassifyScript fills these with the keys, hashes or counts it finds; both the witness test
    // and the wrapping read them by position.
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type{ClassifyScript(script, solutions)};
    if (!MayWrapInScriptHash(type, script)) return result;

    result.append_pair("p2sh", FormatDestination(ScriptHash{script}));
    if (!MayWrapInWitness(type, solutions)) return result;

    FlatSigningProvider provider;
    const CScript witness_output{WitnessWrapping(type, solutions, script, provider)};
    UniValue segwit{UniValue::JOBJ};
    // The hex is included this time because the caller has not seen this script, unlike the one
    // passed in.
    ScriptToUniv(witness_output, segwit, /*include_hex=*/true, /*include_address=*/true, &provider);
    // This address hashes the witness output, not the decoded script, so it differs from the
    // "p2sh" member above: spending through it takes the witness program as redeem script.
    segwit.append_pair("p2sh-segwit", FormatDestination(ScriptHash{witness_output}));
    result.append_pair("segwit", std::move(segwit));
    return result;
}
} // namespace

// The help text for "type" takes its examples from JoinScriptTypeNames, so the list of names is
// not repeated here.
RPCMethod decodescript()
{
    return RPCMethod{
        "decodescript",
        "Decode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::STR, "asm", "Disassembly of the script"},
                {Type::STR, "desc", "Inferred descriptor for the script"},
                {Type::STR, "type", "The output type (e.g. " + JoinScriptTypeNames() + ")"},
                {Type::STR, "address", /*optional=*/true,
                 "The Zarnock address (only if a well-defined address exists)"},
                {Type::STR, "p2sh", /*optional=*/true,
                 "address of P2SH script wrapping this redeem script (not returned for types that should not "
                 "be "
                 "wrapped)"},
                {Type::OBJ,
                 "segwit",
                 /*optional=*/true,
                 "Result of a witness output script wrapping this redeem script (not returned for types that "
                 "should not be wrapped)",
                 {
                     {Type::STR, "asm", "Disassembly of the output script"},
                     {Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                     {Type::STR, "type",
                      "The type of the output script (e.g. witness_v0_keyhash or witness_v0_scripthash)"},
                     {Type::STR, "address", /*optional=*/true,
                      "The Zarnock address (only if a well-defined address exists)"},
                     {Type::STR, "desc", "Inferred descriptor for the script"},
                     {Type::STR, "p2sh-segwit",
                      "address of the P2SH script wrapping this witness redeem script"},
                 }},
            },
        },
        RPCExamples{HelpExampleCommandLine("decodescript", "\"hexstring\"") +
                    HelpExampleJsonRpc("decodescript", "\"hexstring\"")},
        DecodeScript,
    };
}
