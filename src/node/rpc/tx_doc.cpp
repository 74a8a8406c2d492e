/*
 * Builds the result nodes of a transaction object from one set of options. TxDoc checks the
 * options, lays out the full list with the input and output subtrees, and applies the top-level
 * elision last, to the finished list. That elision changes how a node is marked and drops none, so
 * an elided list still names every member in the same order. The inner elision of inputs is
 * separate and already done when the "vin" node is built.
 */
#include <node/rpc/tx_doc.h>

#include <node/rpc/result_helpers.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>

#include <utility>

namespace {
using Type = RPCResult::Type;

// Starts from the node's own options so that its skip_type_check setting survives and only the
// elision changes. The copying constructor reruns no checks, and the inner nodes are shared rather
// than duplicated.
RPCResult WithElision(const RPCResult& node, RPCResultElision elision)
{
    RPCResultOptions opts{node.m_opts};
    opts.elision = std::move(elision);
    return RPCResult{node, std::move(opts)};
}

std::vector<RPCResult> InputMembers(const TxDocOptions& opts)
{
    std::vector<RPCResult> members{
        {Type::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
        {Type::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
        {Type::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
        {Type::OBJ,
         "scriptSig",
         /*optional=*/true,
         "The script (if not coinbase transaction)",
         {
             {Type::STR, "asm", "Disassembly of the signature script"},
             {Type::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
         }},
        {Type::ARR,
         "txinwitness",
         /*optional=*/true,
         "",
         {
             {Type::STR_HEX, "hex", "hex-encoded witness data (if any)"},
         }},
    };
    if (opts.prevout) {
        members.emplace_back(
            Type::OBJ, "prevout", opts.prevout_optional,
            opts.prevout_doc.value_or("The previous output, omitted if block undo data is not available"),
            std::vector<RPCResult>{
                {Type::BOOL, "generated", "Coinbase or not"},
                {Type::NUM, "height", "The height of the prevout"},
                {Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                {Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
            });
    }
    members.emplace_back(Type::NUM, "sequence", "The script sequence number");

    if (!opts.vin_inner_elision) return members;
    // Everything but "prevout" collapses into one summary row.
    std::vector<RPCResult> elided{ElideResultsWithSummary(members, *opts.vin_inner_elision)};
    // Pairs the two lists by position, so it needs one elided entry per member in unchanged order.
    // With prevout on, "prevout" has index 5 of the seven members, and the original members[5]
    // replaces its elided copy. Without prevout nothing matches and the list stays as it is.
    for (size_t i = 0; i < elided.size(); ++i) {
        if (elided[i].m_key_name == "prevout") elided[i] = WithElision(members[i], NoElision{});
    }
    return elided;
}

std::vector<RPCResult> OutputMembers(const TxDocOptions& opts)
{
    std::vector<RPCResult> members{
        {Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
        {Type::NUM, "n", "index"},
        {Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
    };
    if (opts.ischange) {
        members.emplace_back(Type::BOOL, "ischange", /*optional=*/true,
                             "Output script is change (only present if true)");
    }
    return members;
}

std::vector<RPCResult> ElideTopLevel(const std::vector<RPCResult>& nodes, const TxDocOptions& opts)
{
    // An inner summary shows only if the "vin" node around it is drawn, so asking for one keeps
    // "vin" at the top level in both elision modes.
    const bool keep_vin{opts.vin_inner_elision.has_value()};
    std::vector<RPCResult> elided;
    elided.reserve(nodes.size());
    bool summary_placed{false};
    for (const RPCResult& node : nodes) {
        // With a summary, no vin_inner_elision and both fee and hex on, "txid" comes first and
        // takes the summary row, "hash" through "vout" turn silent, "fee" stays drawn and "hex"
        // turns silent too.
        const bool kept{(node.m_key_name == "vin" && keep_vin) ||
                        (node.m_key_name == "fee" && opts.elision_mode == ElisionMode::WithSummary)};
        if (kept) {
            elided.push_back(node);
        } else if (opts.elision_mode == ElisionMode::WithSummary && !summary_placed) {
            elided.push_back(WithElision(node, opts.elision_summary.value_or("")));
            summary_placed = true;
        } else {
            elided.push_back(WithElision(node, SilentElision{}));
        }
    }
    return elided;
}
} // namespace

std::vector<RPCResult> TxDoc(const TxDocOptions& opts)
{
    // A text given without the switch it depends on would be dropped unnoticed, and summary mode
    // without a text would leave its row blank, so these combinations fail here.
    CHECK_NONFATAL(!opts.fee_doc || opts.fee);
    CHECK_NONFATAL(!opts.prevout_doc || opts.prevout);
    CHECK_NONFATAL(!opts.vin_item_doc || opts.vin_inner_elision);
    CHECK_NONFATAL(opts.elision_mode != ElisionMode::WithSummary || opts.elision_summary.has_value());

    const std::string vin_item_doc{opts.vin_inner_elision ? opts.vin_item_doc.value_or("utxo being spent")
                                                          : ""};
    std::vector<RPCResult> nodes{
        {Type::STR_HEX, "txid", opts.txid_doc},
        {Type::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {Type::NUM, "size", "The serialized transaction size"},
        {Type::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {Type::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {Type::NUM, "version", "The version"},
        {Type::NUM_TIMESTAMP, "locktime", "The lock time"},
        {Type::ARR, "vin", "", {{Type::OBJ, "", vin_item_doc, InputMembers(opts)}}},
        {Type::ARR, "vout", "", {{Type::OBJ, "", "", OutputMembers(opts)}}},
    };
    if (opts.fee) {
        nodes.emplace_back(Type::NUM, "fee", /*optional=*/true,
                           opts.fee_doc.value_or("transaction fee in " + CURRENCY_UNIT +
                                                 ", omitted if block undo data is not available"));
    }
    if (opts.hex) nodes.emplace_back(Type::STR_HEX, "hex", "The hex-encoded transaction data");

    // ElisionMode::None skips the top-level pass only; inputs shortened through vin_inner_elision
    // stay shortened.
    if (opts.elision_mode == ElisionMode::None) return nodes;
    return ElideTopLevel(nodes, opts);
}
