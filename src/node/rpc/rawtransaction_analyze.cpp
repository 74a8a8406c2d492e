// analyzepsbt: what a PSBT still needs, per input and as a whole, and who
// acts on it next. Reads no node state and takes no lock.
#include <node/rpc/rawtransaction.h>

#include <common/policy/feerate.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <node/psbt/inspection.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>
#include <util/names/shared_texts.h>

#include <span>
#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

// Takes any run of bytes and writes them as stored, so the key ids and script hashes below appear
// in hash output order.
std::string BlobHex(std::span<const uint8_t> bytes) { return BytesToHex(bytes); }

// Keeps the order of the vector and drops no duplicates. An empty vector would give an empty
// array, so MissingToUniValue tests for that first and leaves the member out.
UniValue KeyIdsToUniValue(const std::vector<CKeyID>& ids)
{
    UniValue list{UniValue::JARR};
    for (const CKeyID& id : ids)
        list.append(BlobHex(std::span<const uint8_t>{id.begin(), id.end()}));
    return list;
}

/** The "missing" object of one input; empty when nothing is missing. */
UniValue MissingToUniValue(const PSBTInputInspection& input)
{
    // Members are added only for what is absent from the PSBT, so an object that stays empty is
    // itself the signal that the input lacks nothing; InspectionToUniValue relies on that.
    UniValue missing{UniValue::JOBJ};
    if (!input.missing_pubkeys.empty())
        missing.set_member("pubkeys", KeyIdsToUniValue(input.missing_pubkeys));
    // A null hash stands for "not missing". The script itself is unknown at this point, so its
    // hash is what the caller gets to look it up by.
    if (!input.missing_redeem_script.IsNull()) {
        missing.set_member("redeemscript",
                           BlobHex(std::span<const uint8_t>{input.missing_redeem_script.begin(),
                                                            input.missing_redeem_script.end()}));
    }
    if (!input.missing_witness_script.IsNull()) {
        missing.set_member("witnessscript",
                           BlobHex(std::span<const uint8_t>{input.missing_witness_script.begin(),
                                                            input.missing_witness_script.end()}));
    }
    // These are key ids, not signatures: each names a key that still has to sign.
    if (!input.missing_signatures.empty()) {
        missing.set_member("signatures", KeyIdsToUniValue(input.missing_signatures));
    }
    return missing;
}

// Turns the finished inspection into JSON without judging anything itself. Each condition here
// pairs with an optional mark in AnalyzeResultDoc, so a member that becomes conditional here must
// become optional there.
UniValue InspectionToUniValue(const PSBTInspection& inspection)
{
    UniValue result{UniValue::JOBJ};
    UniValue inputs{UniValue::JARR};
    for (const PSBTInputInspection& input : inspection.inputs) {
        UniValue entry{UniValue::JOBJ};
        entry.set_member("has_utxo", input.has_utxo);
        entry.set_member("is_final", input.is_final);
        // Set for each input, finalized or not; the role for the whole PSBT is a separate field,
        // written further down.
        entry.set_member("next", PSBTRoleToString(input.next));
        // Built before it is attached so that an empty object can be dropped: an input that lacks
        // nothing shows no "missing" member rather than an empty one.
        UniValue missing{MissingToUniValue(input)};
        if (!missing.empty()) entry.set_member("missing", std::move(missing));
        inputs.append(std::move(entry));
    }
    // A PSBT without inputs shows no "inputs" member at all, which is why the array is documented
    // as optional.
    if (!inputs.empty()) result.set_member("inputs", std::move(inputs));
    if (inspection.estimated_vsize) result.set_member("estimated_vsize", *inspection.estimated_vsize);
    // The rate is per 1000 virtual bytes: a fee of 1000 base units over 250 virtual bytes gives
    // 4000, which is then written as a currency amount.
    if (inspection.estimated_feerate) {
        result.set_member("estimated_feerate", AmountToUniValue(inspection.estimated_feerate->FeePerKvb()));
    }
    // Tested apart from the size and the feerate, since each of the three is its own optional and
    // may be absent alone.
    if (inspection.fee) result.set_member("fee", AmountToUniValue(*inspection.fee));
    result.set_member("next", PSBTRoleToString(inspection.next));
    // An empty string means no error. The error goes into the result beside "next" and is not
    // thrown, so the caller still sees the rest of the report.
    if (!inspection.error.empty()) result.set_member("error", inspection.error);
    return result;
}

// Shared by the two key id lists of "missing". The list is marked optional because
// MissingToUniValue omits an empty one.
RPCResult KeyIdListDoc(const std::string& key, const std::string& description)
{
    return {Type::ARR, key, /*optional=*/true, "", {{Type::STR_HEX, "keyid", description}}};
}

// Describes the same tree that InspectionToUniValue builds. Names, types and nesting have to be
// changed in both places together.
RPCResult AnalyzeResultDoc()
{
    return RPCResult{
        Type::OBJ,
        "",
        "",
        {
            {Type::ARR,
             "inputs",
             /*optional=*/true,
             "",
             {
                 {Type::OBJ,
                  "",
                  "",
                  {
                      {Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
                      {Type::BOOL, "is_final", "Whether the input is finalized"},
                      {Type::OBJ,
                       "missing",
                       /*optional=*/true,
                       "Things that are missing that are required to complete this input",
                       {
                           KeyIdListDoc("pubkeys",
                                        "Public key ID, hash160 of the public key, of a public key "
                                        "whose VIP 32 derivation path is missing"),
                           KeyIdListDoc("signatures",
                                        "Public key ID, hash160 of the public key, of a public key "
                                        "whose signature is missing"),
                           {Type::STR_HEX, "redeemscript", /*optional=*/true,
                            "Hash160 of the redeem script that is missing"},
                           {Type::STR_HEX, "witnessscript", /*optional=*/true,
                            "SHA256 of the witness script that is missing"},
                       }},
                      {Type::STR, "next", /*optional=*/true,
                       "Role of the next person that this input needs to go to"},
                  }},
             }},
            {Type::NUM, "estimated_vsize", /*optional=*/true,
             "Estimated vsize of the final signed transaction"},
            {Type::AMOUNT, "estimated_feerate", /*optional=*/true,
             "Estimated feerate of the final signed transaction in " + CURRENCY_UNIT +
                 "/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
            {Type::AMOUNT, "fee", /*optional=*/true,
             "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
            {Type::STR, "next", "Role of the next person that this psbt needs to go to"},
            {Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
        }};
}

} // namespace

// The handler is one expression: decode the argument, inspect it, convert the inspection. The
// decoded PSBT is a temporary that lives until the whole return expression ends, so it outlasts
// both the inspection and the conversion.
RPCMethod analyzepsbt()
{
    return RPCMethod{
        "analyzepsbt",
        "Analyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
        },
        AnalyzeResultDoc(),
        RPCExamples{HelpExampleCommandLine("analyzepsbt", "\"psbt\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Both signing passes walk every input: a shutdown ends them.
            return InspectionToUniValue(
                InspectPSBT(DecodePSBTArgument(request.params[0].get_str()), RPCInterruptionPoint));
        },
    };
}
