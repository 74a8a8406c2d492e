// The pieces that RPC command families build their results, result
// documentation and errors from: the JSON description of a destination, the
// documentation of an output script object, the elision of a group of result
// nodes, the "warnings" member, the error objects of PSBT and broadcast
// failures, the joining of declaration lists and the target of a block.
// Nothing here keeps state.
#ifndef ZARNOCK_NODE_RPC_RESULT_HELPERS_H
#define ZARNOCK_NODE_RPC_RESULT_HELPERS_H

#include <common/keys/addresstype.h>
#include <common/texts/types.h>
#include <consensus/arith/uint256.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>

#include <string>
#include <vector>

class CBlockIndex;

//! "isscript", "iswitness", "witness_version" and "witness_program" as far
//! as the kind of destination has them; an empty object for destinations
//! without an address.
UniValue DescribeDestination(const CTxDestination& dest);

//! The five nodes of an output script object: "asm", "desc", "hex",
//! "address" (optional) and "type".
std::vector<RPCResult> ScriptPubKeyResultDoc();

//! A copy of `results` that help shows as one "..." row with `summary`: the
//! first node carries the summary, every later one is elided silently.
std::vector<RPCResult> ElideResultsWithSummary(const std::vector<RPCResult>& results,
                                               const std::string& summary);

//! The untranslated texts in order; the list must not be empty (non-fatal
//! check).
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);

//! Sets "warnings" of `obj` to the messages when there are any (replacing a
//! member of that name); no messages add nothing.
void AddWarningsField(const UniValue& warnings, UniValue& obj);
void AddWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj);

//! The error objects of a PSBT and a broadcast failure, with the codes of
//! PSBTErrorToRPCCode and TransactionErrorToRPCCode. The broadcast message is
//! `err_string` when not empty, else the kind's own message. Never throw.
UniValue PSBTErrorToRPCError(common::PSBTError err);
UniValue TransactionErrorToRPCError(node::TransactionError err, const std::string& err_string = {});

//! `first` followed by copies of `second`.
std::vector<RPCArg> ConcatRPCArgs(std::vector<RPCArg> first, const std::vector<RPCArg>& second);
std::vector<RPCResult> ConcatRPCResults(std::vector<RPCResult> first, const std::vector<RPCResult>& second);

//! The target that the entry's nBits encodes against `pow_limit`; an
//! encoding that is not a valid target fails a non-fatal check.
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

#endif // ZARNOCK_NODE_RPC_RESULT_HELPERS_H
