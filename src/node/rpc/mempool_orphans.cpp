// getorphantxs: the transactions of the orphan pool with the peers that
// announced them.
#include <node/rpc/mempool_commands.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/node_context.h>
#include <node/p2p/peerman.h>
#include <node/p2p/txorphanage.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>

#include <string>

namespace {

using Type = RPCResult::Type;

// Reports the orphan pool at three levels of detail: bare txids, objects with sizes and announcing
// peers, or those objects with the raw hex added. The handler takes the list from the peer manager
// once, then picks the form by verbosity. The result description and the JSON builder are separate
// functions that must name the same members, and levels 1 and 2 share both, so a member added to
// one has to be added to the other.
std::vector<RPCResult> OrphanEntryResults()
{
    return {
        {Type::STR_HEX, "txid", "The transaction hash in hex"},
        {Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {Type::NUM, "bytes", "The serialized transaction size in bytes"},
        {Type::NUM, "vsize",
         "(DEPRECATED) use vsize_vip141 instead. The virtual transaction size as defined in VIP 141. This is "
         "different from actual serialized size for witness transactions as witness data is discounted."},
        {Type::NUM, "vsize_vip141",
         "The virtual transaction size as defined in VIP 141. This is different from actual serialized size "
         "for "
         "witness transactions as witness data is discounted."},
        {Type::NUM, "weight", "The transaction weight as defined in VIP 141."},
        {Type::ARR, "from", "", {{Type::NUM, "peer_id", "Peer ID"}}},
    };
}

// Dereferences the orphan's transaction without a null test, so `m_tx` must be set. "from" is
// written even when there are no announcers, as an empty array.
UniValue OrphanEntryToJSON(const node::OrphanEntryInfo& orphan)
{
    const CTransaction& tx{*orphan.m_tx};
    // The sizes are counted over the serialization without building it.
    uint64_t total_size{0};
    // Both counters are handed over to be counted into, so they have to start at zero.
    uint64_t base_size{0};
    CountTransactionBytes(total_size, tx, /*with_witness=*/true);
    CountTransactionBytes(base_size, tx, /*with_witness=*/false);
    // The base bytes count four times and the witness bytes once, because the total already
    // contains the base. With 200 base bytes and 301 in total the weight is 3 * 200 + 301 = 901;
    // without witness data it is four times the size. The sum is made in 64 bits and then
    // narrowed.
    const int32_t weight{static_cast<int32_t>(3 * base_size + total_size)};
    // Adding 3 before the division rounds up: weight 901 gives 904 / 4 = 226, while weight 900
    // gives exactly 225.
    const int64_t vsize{(static_cast<int64_t>(weight) + 3) / 4};
    UniValue object{UniValue::JOBJ};
    object.append_pair("txid", tx.GetHash().HexText());
    object.append_pair("wtxid", tx.GetWitnessHash().HexText());
    object.append_pair("bytes", total_size);
    object.append_pair("vsize", vsize);
    // The same number as the deprecated "vsize": no sigops adjustment enters either of them here.
    object.append_pair("vsize_vip141", vsize);
    object.append_pair("weight", weight);
    UniValue from{UniValue::JARR};
    for (const NodeId peer : orphan.m_announcer_ids)
        from.append(peer);
    object.append_pair("from", std::move(from));
    return object;
}

} // namespace

RPCMethod getorphantxs()
{
    return RPCMethod{
        "getorphantxs",
        "Shows transactions in the tx orphanage.\n\nEXPERIMENTAL warning: this call may be changed in future "
        "releases.\n",
        {{"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
          "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and "
          "2 for "
          "details from (1) and tx hex",
          RPCArgOptions{.skip_type_check = true}}},
        {
            RPCResult{"for verbose = 0",
                      Type::ARR,
                      "",
                      "",
                      {{Type::STR_HEX, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", Type::ARR, "", "", {{Type::OBJ, "", "", OrphanEntryResults()}}},
            RPCResult{"for verbose = 2",
                      Type::ARR,
                      "",
                      "",
                      {{Type::OBJ, "", "",
                        ConcatRPCResults(
                            OrphanEntryResults(),
                            {{Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"}})}}},
        },
        RPCExamples{HelpExampleCommandLine("getorphantxs", "2") + HelpExampleJsonRpc("getorphantxs", "2")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman{EnsurePeerman(EnsureAnyNodeContext(request.context))};
            // Fetched before the verbosity is parsed, so a failure to get the peer manager is
            // reported ahead of a bad argument.
            const std::vector<node::OrphanEntryInfo> orphans{peerman.ListOrphanTransactions()};
            // The argument table switches off the general type check for this parameter, which
            // leaves judging its type to this call; booleans are not accepted as levels.
            const int verbosity{
                ParseVerbosityArg(request.params[0], /*default_verbosity=*/0, /*allow_bool=*/false)};
            UniValue result{UniValue::JARR};
            if (verbosity == 0) {
                // Nothing is merged here: a txid does not cover the witness, so two orphans that
                // differ only in their witness show the same txid twice.
                for (const node::OrphanEntryInfo& orphan : orphans)
                    result.append(orphan.m_tx->GetHash().HexText());
            } else if (verbosity == 1) {
                for (const node::OrphanEntryInfo& orphan : orphans)
                    result.append(OrphanEntryToJSON(orphan));
            } else if (verbosity == 2) {
                for (const node::OrphanEntryInfo& orphan : orphans) {
                    // Level 2 is the level 1 object with one more member at its end, so changes to
                    // the shared builder reach both.
                    UniValue object{OrphanEntryToJSON(orphan)};
                    object.append_pair("hex", TransactionToHex(*orphan.m_tx));
                    result.append(std::move(object));
                }
            } else {
                // Reached by numbers outside 0 to 2, such as 3 or -1, even when the orphan pool is
                // empty.
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Invalid verbosity value " + std::to_string(verbosity));
            }
            return result;
        }};
}
