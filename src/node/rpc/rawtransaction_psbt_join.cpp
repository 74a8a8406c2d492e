// joinpsbts and converttopsbt: PSBTs built from distinct version 0 PSBTs or
// from a network transaction. No node state is read.
#include <node/rpc/rawtransaction.h>

#include <common/rpc/protocol.h>
#include <common/script/psbt_map.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>
#include <util/format/tinyformat.h>
#include <util/random/random.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {
using Type = RPCResult::Type;

//! A uniformly random order, from a context seeded afresh for this call.
//! The positions are shuffled, then the records are put in that order in
//! place, one cycle of the permutation at a time: each record moves once
//! (a swap moves three times) and no second array of these large records
//! is ever allocated.
template<typename T> void ShuffleRecords(std::vector<T>& records)
{
    FastRandomContext rng;
    // Shuffling small positions first keeps the random swaps off the records. Each number from 0
    // to size - 1 appears exactly once in order, and the cycle walk below relies on that to end.
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Fisher-Yates from the back: with three records, i = 3 draws from positions 0 to 2, then i =
    // 2 from 0 and 1. Stopping at i > 1 also keeps an empty vector from reaching order[i - 1].
    for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[rng.UniformBelow(i)]);
    // Position i takes the record at order[i].
    std::vector<bool> placed(records.size());
    // For records A, B, C and order 2, 0, 1, the walk from 0 holds A, moves C to position 0 and B
    // to position 2, then puts A in position 1, which gives C, A, B.
    for (size_t start = 0; start < records.size(); ++start) {
        // Skipping placed positions is essential: walking a finished cycle again would permute its
        // records a second time. A position that maps to itself needs no move.
        if (placed[start] || order[start] == start) continue;
        T held{std::move(records[start])};
        size_t to{start};
        while (order[to] != start) {
            records[to] = std::move(records[order[to]]);
            placed[to] = true;
            to = order[to];
        }
        // The loop stopped at the position whose source is start. That record was overwritten by
        // the first move, so it has to come from held.
        records[to] = std::move(held);
        placed[to] = true;
    }
}

// Decodes and checks every argument before merging any, then moves their records into one PSBT,
// shuffles and encodes it. An error at any point throws, so no partial join is returned.
UniValue JoinPSBTs(const RPCMethod&, const JSONRPCRequest& request)
{
    const UniValue& txs{request.params[0].as_array()};
    if (txs.size() <= 1) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "At least two PSBTs are required to join PSBTs.");
    }
    // The highest transaction version wins, and it is never below 1.
    uint32_t best_version{1};
    // Starting from the largest value lets the first PSBT set the minimum. A missing fallback
    // locktime counts as 0, so locktimes of 500 and none give 0.
    uint32_t best_locktime{0xFFFFFFFF};
    std::vector<PartiallySignedTransaction> psbts;
    psbts.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        PartiallySignedTransaction psbt{DecodePSBTArgument(txs[i].get_str())};
        if (psbt.GetVersion() != 0) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "joinpsbts only operates on version 0 PSBTs");
        }
        best_version = std::max(best_version, psbt.m_tx_version);
        best_locktime = std::min(best_locktime, psbt.m_fallback_locktime.value_or(0));
        psbts.push_back(std::move(psbt));
    }

    CMutableTransaction tx;
    tx.version = best_version;
    tx.nLockTime = best_locktime;
    // The transaction has no inputs or outputs yet, so merged starts without records and takes
    // only the version and locktime from it. Calling front() is valid because at least two PSBTs
    // were decoded, and the version is 0 for all of them.
    PartiallySignedTransaction merged{tx, psbts.front().GetVersion()};
    size_t input_count{0};
    size_t output_count{0};
    // Totals are taken first so that the reserve calls below can allocate once. Growing the
    // vectors step by step would move the large records again and again.
    for (const PartiallySignedTransaction& psbt : psbts) {
        input_count += psbt.inputs.size();
        output_count += psbt.outputs.size();
    }
    merged.inputs.reserve(input_count);
    merged.outputs.reserve(output_count);
    // The joined outpoints, so that each append looks its outpoint up once
    // instead of scanning every input joined before it.
    PSBTInputIndex joined{merged, input_count};
    // Joining PSBTs of millions of records takes as long as reading them: a
    // shutdown ends it too.
    const PSBTRecordCheck check{RPCInterruptionPoint};
    for (PartiallySignedTransaction& psbt : psbts) {
        // The records are taken over: each argument's PSBT is used only here.
        for (PSBTInput& input : psbt.inputs) {
            CountPSBTRecord();
            if (!merged.AppendInput(std::move(input), &joined)) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    tinyformat::FormatToString("Input %s:%d exists in multiple PSBTs",
                                               input.m_previous_txid.ToUint256().ToReversedHex(),
                                               input.m_previous_output_index));
            }
        }
        for (PSBTOutput& output : psbt.outputs) {
            CountPSBTRecord();
            merged.AppendOutput(std::move(output));
        }
        // The records of this psbt have been moved out by now, so from here on only its global
        // data may be read.
        merged.MergeGlobalData(psbt);
        AddCountedRecords(merged.m_proprietary, psbt.m_proprietary);
        AddCountedRecords(merged.m_unknown, psbt.m_unknown);
        // Freed now, so that the memory serves the encoding that follows.
        psbt.inputs = {};
        psbt.outputs = {};
    }

    // Until here the records stand grouped by argument, in argument order. Inputs and outputs get
    // separate random orders, so callers cannot rely on a record's position.
    ShuffleRecords(merged.inputs);
    ShuffleRecords(merged.outputs);
    return EncodePSBTToBase64(merged);
}

UniValue ConvertToPSBT(const RPCMethod&, const JSONRPCRequest& request)
{
    // The null test comes first, so read_bool runs only on a given value and an omitted argument
    // means false.
    const bool permit_sig_data{!request.params[1].is_null() && request.params[1].read_bool()};
    const UniValue& iswitness{request.params[2]};
    // When iswitness is omitted, both flags are true and both encodings are tried. A given value
    // turns on exactly one: true only witness, false only non-witness.
    const bool try_witness{iswitness.is_null() || iswitness.read_bool()};
    const bool try_no_witness{iswitness.is_null() || !iswitness.read_bool()};
    CMutableTransaction tx;
    if (!TransactionFromHex(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }
    for (CTxIn& input : tx.vin) {
        if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permit_sig_data) {
            throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                      "Inputs must not have scriptSigs and scriptWitnesses");
        }
        // With permitsigdata set this discards the signatures. Without it both fields are already
        // empty, since the check above has thrown otherwise.
        input.scriptSig.clear();
        input.scriptWitness.SetNull();
    }
    // The fallback of 2 repeats the default declared in converttopsbt, so change the two together.
    const uint32_t psbt_version{request.params[3].is_null() ? 2U : request.params[3].read_int<uint32_t>()};
    if (psbt_version != 2 && psbt_version != 0) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "The PSBT version can only be 2 or 0");
    }
    return EncodePSBTToBase64(PartiallySignedTransaction{tx, psbt_version});
}

} // namespace

// JoinPSBTs enforces the rules stated in this help text, version 0 and no shared inputs, so keep
// the two in step.
RPCMethod joinpsbts()
{
    return RPCMethod{
        "joinpsbts",
        "Joins multiple distinct version 0 PSBTs with different inputs and outputs into one version 0 PSBT "
        "with "
        "inputs and outputs from all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{HelpExampleCommandLine("joinpsbts", "\"psbt\"")},
        JoinPSBTs,
    };
}

// The handler reads its arguments by position: 0 hexstring, 1 permitsigdata, 2 the witness flag, 3
// psbt_version. Reordering this list without changing ConvertToPSBT would make it read the wrong
// values.
RPCMethod converttopsbt()
{
    return RPCMethod{
        "converttopsbt",
        "Converts a network serialized transaction to a PSBT. This should be used only with "
        "createrawtransaction "
        "and fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are "
             "present."},
            IsWitnessArg(),
            {"psbt_version", RPCArg::Type::NUM, RPCArg::Default{2}, "The PSBT version number to use."},
        },
        RPCResult{Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpExampleCommandLine("createrawtransaction",
                                           "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                           "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                    "\nConvert the transaction to a PSBT\n" +
                    HelpExampleCommandLine("converttopsbt", "\"rawtransaction\"")},
        ConvertToPSBT,
    };
}
