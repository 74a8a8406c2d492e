/*
 * Converts node data into the JSON values and help declarations that commands hand out.
 * DescribeDestination picks the members by destination type and leaves the two program members to
 * SetWitness. Both AddWarningsField overloads write the same member, the vector one by way of
 * BilingualStringsToUniValue. The error functions look up a code and a message and return the
 * object, so throwing it or placing it in a result is up to the caller. The functions for
 * declarations work on copies and leave the caller's lists as they were.
 */
#include <node/rpc/result_helpers.h>

#include <common/pow/pow.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/texts/messages.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/base/vector.h>

#include <span>
#include <type_traits>
#include <variant>

namespace {
// Needs only data() and size() over bytes, so the fixed-size hashes and the program of an unknown
// witness version share this one path.
template<typename Bytes> std::string ProgramHex(const Bytes& bytes)
{
    return BytesToHex(std::span<const uint8_t>{bytes.data(), bytes.size()});
}

void SetWitness(UniValue& obj, unsigned int version, const std::string& program_hex)
{
    obj.append_pair("witness_version", version);
    obj.append_pair("witness_program", program_hex);
}
} // namespace

// The members depend on the kind: a PKHash gives isscript false and iswitness false and nothing
// more, while a WitnessV0ScriptHash gives true for both, witness_version 0 and its 32-byte hash as
// 64 hex digits.
UniValue DescribeDestination(const CTxDestination& dest)
{
    UniValue obj{UniValue::JOBJ};
    std::visit(
        [&obj](const auto& d) {
            using D = std::remove_cvref_t<decltype(d)>;
            // The branch is chosen at compile time for each destination type, so the witness
            // getters used further down need to exist only on WitnessUnknown.
            if constexpr (std::is_same_v<D, PKHash> || std::is_same_v<D, ScriptHash>) {
                obj.append_pair("isscript", std::is_same_v<D, ScriptHash>);
                obj.append_pair("iswitness", false);
            } else if constexpr (std::is_same_v<D, WitnessV0ScriptHash> ||
                                 std::is_same_v<D, WitnessV0KeyHash>) {
                obj.append_pair("isscript", std::is_same_v<D, WitnessV0ScriptHash>);
                obj.append_pair("iswitness", true);
                SetWitness(obj, 0, ProgramHex(d));
            } else if constexpr (std::is_same_v<D, WitnessV1Taproot>) {
                obj.append_pair("isscript", true);
                obj.append_pair("iswitness", true);
                SetWitness(obj, 1, ProgramHex(d));
            } else if constexpr (std::is_same_v<D, PayToAnchor>) {
                // An anchor is reported by its two flags alone; unlike the other witness kinds it
                // gets no version or program member.
                obj.append_pair("isscript", true);
                obj.append_pair("iswitness", true);
            } else if constexpr (std::is_same_v<D, WitnessUnknown>) {
                // No isscript member here: for a witness version without a type of its own,
                // nothing tells whether the program stands for a script.
                obj.append_pair("iswitness", true);
                SetWitness(obj, d.GetWitnessVersion(), ProgramHex(d.GetWitnessProgram()));
            }
            // No address (CNoDestination, PubKeyDestination): nothing to say.
        },
        dest);
    return obj;
}

// The list is built anew on each call, and the type names come from JoinScriptTypeNames, so the
// help follows that function without a second list to maintain here.
std::vector<RPCResult> ScriptPubKeyResultDoc()
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true,
         "The Zarnock address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + JoinScriptTypeNames() + ")"},
    };
}

// Only the elision of each node changes; its other options are copied, and an elision it already
// had is overwritten. With three results, the first gets the summary and the other two a
// SilentElision, so help draws a single row. An empty list stays empty and the summary goes
// unused.
std::vector<RPCResult> ElideResultsWithSummary(const std::vector<RPCResult>& results,
                                               const std::string& summary)
{
    std::vector<RPCResult> elided;
    elided.reserve(results.size());
    for (const RPCResult& result : results) {
        RPCResultOptions opts{result.m_opts};
        // True for the first node only, since each pass appends one.
        if (elided.empty()) {
            opts.elision = summary;
        } else {
            opts.elision = SilentElision{};
        }
        elided.emplace_back(result, std::move(opts));
    }
    return elided;
}

// Taking the untranslated half keeps the RPC output the same whatever language the user has set.
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue texts{UniValue::JARR};
    for (const bilingual_str& message : bilingual_strings)
        texts.append(message.untranslated);
    return texts;
}

void AddWarningsField(const UniValue& warnings, UniValue& obj)
{
    if (warnings.empty()) return;
    obj.set_member("warnings", warnings);
}

void AddWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj)
{
    // This return is also needed for the call below, whose check fails on an empty list.
    if (warnings.empty()) return;
    obj.set_member("warnings", BilingualStringsToUniValue(warnings));
}

UniValue PSBTErrorToRPCError(common::PSBTError err)
{
    return BuildRPCErrorObject(PSBTErrorToRPCCode(err), PSBTErrorMessage(err).untranslated);
}

UniValue TransactionErrorToRPCError(node::TransactionError err, const std::string& err_string)
{
    const std::string message{err_string.empty() ? TransactionErrorMessage(err).untranslated : err_string};
    return BuildRPCErrorObject(TransactionErrorToRPCCode(err), message);
}

// The first list is taken by value and moved on, so a caller that passes a temporary pays no copy
// for it.
std::vector<RPCArg> ConcatRPCArgs(std::vector<RPCArg> first, const std::vector<RPCArg>& second)
{
    return ConcatVectors(std::move(first), second);
}

std::vector<RPCResult> ConcatRPCResults(std::vector<RPCResult> first, const std::vector<RPCResult>& second)
{
    return ConcatVectors(std::move(first), second);
}

uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit_hash)
{
    const arith_uint256 pow_limit{UintToArith256(pow_limit_hash)};
    // CHECK_NONFATAL throws when no target could be derived, so the optional holds a value when it
    // is dereferenced below.
    const std::optional<arith_uint256> target{CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit))};
    return ArithToUint256(*target);
}
