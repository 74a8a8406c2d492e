// gettxspendingprevout: the spenders of given outputs, from the mempool
// and, for outputs no mempool transaction spends, from the output spender
// index.
#include <node/rpc/mempool_commands.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/index/txospenderindex.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <util/threads/sync.h>

#include <mutex>
#include <optional>
#include <vector>

namespace {

using Type = RPCResult::Type;

// The two strings below are built from this one during static initialization, which runs in order
// of definition within a source file, so it has to stay above them.
const std::string EXAMPLE_TXID{"5d3e9c0b7a41f28e6c1d0b9a8f7e6d5c4b3a29180f7e6d5c4b3a2918a7b6c5d4"};
const std::string EXAMPLE_OUTPUTS{"[{\"txid\":\"" + EXAMPLE_TXID + "\",\"vout\":3}]"};
// The same JSON as EXAMPLE_OUTPUTS, wrapped in quotes and with the inner quotes escaped, for
// examples that take the argument as one quoted string.
const std::string EXAMPLE_OUTPUTS_QUOTED{"\"[{\\\"txid\\\":\\\"" + EXAMPLE_TXID + "\\\",\\\"vout\\\":3}]\""};

//! A member present in the options read as a boolean (a null fails).
bool ReadBool(const UniValue& value)
{
    value.require_type(UniValue::JBOOL);
    return value.read_bool();
}

//! The caller's output object, with the spender's txid (and, asked for, the
//! spender itself) when there is one.
UniValue DescribeOutputSpender(const UniValue& outputs, bool return_spending_tx, size_t index,
                               const CTransaction* spender)
{
    // A copy, so the request's own object stays unchanged. With a null spender it is returned as
    // is, and the missing spendingtxid is what tells the caller that no spender was found.
    UniValue entry{outputs[index]};
    if (spender) {
        entry.append_pair("spendingtxid", spender->GetHash().HexText());
        if (return_spending_tx) entry.append_pair("spendingtx", TransactionToHex(*spender));
    }
    return entry;
}

} // namespace

RPCMethod gettxspendingprevout()
{
    return RPCMethod{
        "gettxspendingprevout",
        "Scans the mempool (and the txospenderindex, if available) to find transactions spending any of the "
        "given outputs",
        {
            {"outputs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The transaction outputs that we want to check, and within each, the txid (string) vout "
             "(numeric).",
             {{"",
               RPCArg::Type::OBJ,
               RPCArg::Presence::OMITTABLE,
               "",
               {
                   {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                   {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
               }}}},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"mempool_only", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"true if txospenderindex unavailable, otherwise false"},
                  "If false and mempool lacks a relevant spend, use txospenderindex (throws an exception if "
                  "not "
                  "available)."},
                 {"return_spending_tx", RPCArg::Type::BOOL, RPCArg::DefaultText{"false"},
                  "If true, return the full spending tx."},
             }},
        },
        RPCResult{
            Type::ARR,
            "",
            "",
            {{Type::OBJ,
              "",
              "",
              {
                  {Type::STR_HEX, "txid", "the transaction id of the checked output"},
                  {Type::NUM, "vout", "the vout value of the checked output"},
                  {Type::STR_HEX, "spendingtxid", /*optional=*/true,
                   "the transaction id of the mempool transaction spending this output (omitted if "
                   "unspent)"},
                  {Type::STR_HEX, "spendingtx", /*optional=*/true,
                   "the transaction spending this output (only if return_spending_tx is set, omitted if "
                   "unspent)"},
                  {Type::STR_HEX, "blockhash", /*optional=*/true,
                   "the hash of the spending block (omitted if unspent or the spending tx is not "
                   "confirmed)"},
              }}}},
        RPCExamples{HelpExampleCommandLine("gettxspendingprevout", EXAMPLE_OUTPUTS_QUOTED) +
                    HelpExampleJsonRpc("gettxspendingprevout", EXAMPLE_OUTPUTS_QUOTED) +
                    HelpExampleCommandLineNamed("gettxspendingprevout", {{"outputs", EXAMPLE_OUTPUTS},
                                                                         {"return_spending_tx", true}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& outputs{request.params[0].as_array()};
            if (outputs.empty()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing");
            }
            // An omitted options argument becomes an empty object, so the lookups below need no
            // separate null case and fall through to their defaults.
            const UniValue options{request.params[1].is_null() ? UniValue{UniValue::JOBJ}
                                                               : request.params[1]};
            // Either option may be left out, but strict checking refuses unknown keys, so a
            // misspelled option fails instead of being silently ignored.
            CheckObjectFieldTypes(
                options, {{"mempool_only", UniValue::JBOOL}, {"return_spending_tx", UniValue::JBOOL}},
                /*allow_null=*/true, /*strict=*/true);
            size_t index;
            // Without an explicit value the mode follows the index: no index means mempool only.
            // An explicit false is kept even when there is no index, and then fails further down
            // if some output has no mempool spender.
            const bool mempool_only{options.find_key_index("mempool_only", index)
                                        ? ReadBool(options["mempool_only"])
                                        : !g_output_spender_index};
            const bool return_spending_tx{options.find_key_index("return_spending_tx", index)
                                              ? ReadBool(options["return_spending_tx"])
                                              : false};

            // Filled in request order, so prevouts[i] always belongs to outputs[i]; the code below
            // relies on that shared index. All outputs are parsed before any lookup, so one bad
            // entry fails the whole call. Duplicates are kept and each gets its own answer.
            std::vector<COutPoint> prevouts;
            prevouts.reserve(outputs.size());
            for (const UniValue& output : outputs.element_values()) {
                const UniValue& object{output.as_object()};
                // Both fields are required and extra ones are refused, so the copy that is later
                // extended cannot already hold a key such as spendingtxid.
                CheckObjectFieldTypes(object, {{"txid", UniValue::JSTR}, {"vout", UniValue::JNUM}},
                                      /*allow_null=*/false, /*strict=*/true);
                const Txid txid{Txid::FromUint256(ParseHashField(object, "txid"))};
                const int vout{object["vout"].read_int<int>()};
                // The value is read as signed so that this test can work. Cast first, -1 would
                // turn into 4294967295 and pass for a real output number.
                if (vout < 0) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Invalid parameter, vout cannot be negative");
                }
                prevouts.emplace_back(txid, static_cast<uint32_t>(vout));
            }

            // One slot per output, sized up front because the slots are filled in two passes. For
            // outputs A, B and C where only B lacks a mempool spender, the first pass fills slots
            // 0 and 2 and leaves pending = {1}; the second fills slot 1, and the reply keeps the
            // caller's order.
            std::vector<UniValue> slots(prevouts.size());
            std::vector<size_t> pending;
            {
                const CTxMemPool& mempool{EnsureAnyMempool(request.context)};
                // Held across the whole loop, so all outputs are checked against one state of the
                // mempool. The spender is a raw pointer into the mempool, so it is also described
                // in here and must not be kept past this block.
                LockGuard lock{mempool.m_mutex};
                for (size_t i = 0; i < prevouts.size(); ++i) {
                    const CTransaction* spender{mempool.SpenderOfOutpoint(prevouts[i])};
                    // In mempool-only mode a missing spender is already the final answer.
                    // Otherwise the output is left for the index.
                    if (spender || mempool_only) {
                        slots[i] = DescribeOutputSpender(outputs, return_spending_tx, i, spender);
                    } else {
                        pending.push_back(i);
                    }
                }
            }
            // Runs after the mempool lock is released, so waiting for the index does not hold up
            // other mempool users. If the mempool answered everything, the index is not needed and
            // its absence is no error.
            if (!pending.empty()) {
                // The null test has to come first, as the index may not exist. The sync call makes
                // sure the index has caught up with the chain before its answers are used.
                if (!g_output_spender_index || !g_output_spender_index->BlockUntilSyncedToCurrentChain()) {
                    throw BuildRPCErrorObject(
                        RPC_MISC_ERROR,
                        "Mempool lacks a relevant spend, and txospenderindex is unavailable.");
                }
                for (const size_t i : pending) {
                    const auto found{g_output_spender_index->FindSpender(prevouts[i])};
                    // Two layers are unpacked here: the outer one tells whether the lookup worked,
                    // the inner optional whether a spender exists. A failed lookup ends the call,
                    // dropping the slots already filled, so it is never mistaken for an unspent
                    // output.
                    if (!found) throw BuildRPCErrorObject(RPC_MISC_ERROR, found.error());
                    if (const std::optional<TxoSpender>& spender{*found}) {
                        slots[i] = DescribeOutputSpender(outputs, return_spending_tx, i, spender->tx.get());
                        // Added for index results only, so an entry with spendingtxid but no
                        // blockhash was answered from the mempool.
                        slots[i].append_pair("blockhash", spender->block_hash.HexText());
                    } else {
                        // Neither source knows a spender, so the output goes back just as the
                        // caller gave it.
                        slots[i] = outputs[i];
                    }
                }
            }
            UniValue result{UniValue::JARR};
            // Every slot has been written by now, by the first pass or through pending, so they
            // can be moved out in order.
            for (UniValue& slot : slots)
                result.append(std::move(slot));
            return result;
        }};
}
