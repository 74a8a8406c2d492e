// The help of what the funding commands share: the four option keys that
// every funding command appends to its own, and the element descriptions of
// an outputs argument. Built anew on every call, so each command owns its
// copy.
#include <wallet/rpc/fund.h>

#include <common/keys/outputtype.h>
#include <common/texts/messages.h>
#include <util/names/shared_texts.h>

#include <string>
#include <utility>
#include <vector>

namespace wallet {

// Builds the shared pieces of the funding commands' help as plain RPCArg and RPCResult values. The
// functions hold no state and do not depend on each other, so they can be called in any order and
// a caller may change what it gets. Where commands spell a key differently or need an extra
// remark, the name or text comes in as a parameter, and the rest of the wording stays the same for
// all callers. Nothing here checks a value: defaults and limits given as text describe behaviour
// that the commands themselves have to provide.
std::vector<RPCArg> FundingOptionsDoc()
{
    // conf_target and estimate_mode may repeat a top-level parameter of the
    // same name (send and sendall take both), which the declaration check
    // refuses for an options member unless it says so.
    std::vector<RPCArg> args{
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
         "Confirmation target in blocks", RPCArgOptions{.also_positional = true}},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
         "The fee estimate mode, must be one of (case insensitive):\n" +
             DescribeFeeEstimateModes("economical mode is used if the transaction is replaceable;\n"
                                      "otherwise, conservative mode is used"),
         RPCArgOptions{.also_positional = true}},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
         "Marks this transaction as VIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees"},
    };
    // Built in place at the end, so it follows replaceable in the help. The three arrays default
    // to empty and their elements are omittable, which lets a caller give only descriptors, for
    // example, and leave out pubkeys and scripts.
    args.emplace_back(
        "solving_data", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE,
        "Keys and scripts needed for producing a final transaction with a dummy signature.\n"
        "Used for fee estimation during coin selection.",
        std::vector<RPCArg>{
            {"pubkeys",
             RPCArg::Type::ARR,
             RPCArg::Default{UniValue{UniValue::JARR}},
             "Public keys involved in this transaction.",
             {
                 {"pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A public key"},
             }},
            {"scripts",
             RPCArg::Type::ARR,
             RPCArg::Default{UniValue{UniValue::JARR}},
             "Scripts involved in this transaction.",
             {
                 {"script", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A script"},
             }},
            {"descriptors",
             RPCArg::Type::ARR,
             RPCArg::Default{UniValue{UniValue::JARR}},
             "Descriptors that provide solving data for this transaction.",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A descriptor"},
             }},
        });
    return args;
}

// Describes the two shapes one element of the array may take, so an array such as [{"<address>":
// 0.1}, {"data": "00ff"}] uses both. The result is meant as the inner list of an array argument,
// which is why the two entries have empty names.
std::vector<RPCArg> OutputsArgDoc()
{
    // The types differ on purpose: under OBJ_USER_KEYS the word "address" only stands for a key
    // the caller makes up, while under OBJ the key "data" is meant literally.
    return {
        {"",
         RPCArg::Type::OBJ_USER_KEYS,
         RPCArg::Presence::OMITTABLE,
         "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
              "A key-value pair. The key (string) is the zarnock address,\n"
              "the value (float or string) is the amount in " +
                  CURRENCY_UNIT},
         }},
        {"",
         RPCArg::Type::OBJ,
         RPCArg::Presence::OMITTABLE,
         "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part "
              "of an OP_RETURN output"},
         }},
    };
}

} // namespace wallet

namespace wallet {

// The default is false, so a caller has to opt in to inputs whose parent transaction may still
// vanish.
RPCArg IncludeUnsafeDoc()
{
    return {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false},
            "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and "
            "unconfirmed replacement transactions).\n"
            "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
            "If that happens, you will need to fund the transaction with different inputs and republish it."};
}

// A default of 0 sets no lower bound, so unconfirmed coins are not ruled out by this option alone.
RPCArg MinConfDoc()
{
    return {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
            "If add_inputs is specified, require inputs with at least this many confirmations."};
}

// Omittable instead of defaulted, unlike minconf: leaving it out means there is no upper bound,
// and no number is shown that could be taken for one.
RPCArg MaxConfDoc()
{
    return {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
            "If add_inputs is specified, require inputs with at most this many confirmations."};
}

// The default is a text because it depends on another argument: no single boolean would be right
// both with and without "inputs".
RPCArg AutomaticInputsDoc()
{
    return {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
            "Automatically include coins from the wallet to cover the target amount.\n"};
}

// change_key is the name under which the calling command takes its change address, and it is put
// into the sentence as given: "change_address" yields "Only valid if change_address is not
// specified." The list of types is joined at call time, so it follows the output types the program
// knows.
RPCArg ChangeTypeDoc(const std::string& change_key)
{
    return {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
            "The output type to use. Only valid if " + change_key + " is not specified. Options are " +
                JoinedOutputTypeNames() + "."};
}

// Declares a boolean key that has lost its effect, under whatever name the command gave it. While
// it is declared, the key still appears in the help, marked as deprecated.
RPCArg NoLongerUsedDoc(const std::string& name)
{
    return {name, RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"};
}

RPCArg LockUnspentsDoc(const std::string& name)
{
    return {name, RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"};
}

// opts lets a command add its own flags, for instance also_positional when fee_rate is a top-level
// parameter as well, as with conf_target above. It is taken by value and moved into the result.
RPCArg FeeRateDoc(RPCArgOptions opts)
{
    return {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in " + CURRENCY_ATOM + "/vB.", std::move(opts)};
}

// Differs from fee_rate in unit as well as in spelling: this one counts whole currency units per
// 1000 virtual bytes, the other the smallest unit per single virtual byte. Swapping the two
// descriptions would mislead callers by orders of magnitude.
RPCArg FeeRatePerKvbDoc()
{
    return {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in " + CURRENCY_UNIT + "/kvB."};
}

// lead is the command's own first sentence, and the shared rules follow on the next line. With a
// fee of 300 and the indexes 0 and 2, each of those outputs loses 150. Indexes count the outputs
// as the caller listed them, so a change output inserted later does not shift their meaning.
RPCArg SubtractFeeOutputsDoc(const std::string& name, const std::string& lead)
{
    return {name,
            RPCArg::Type::ARR,
            RPCArg::Default{UniValue{UniValue::JARR}},
            lead + "\n"
                   "The fee will be equally deducted from the amount of each specified output.\n"
                   "Those recipients will receive less zarnocks than you enter in their corresponding amount field.\n"
                   "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                 "The zero-based output index, before a change output is added."},
            }};
}

// The default is the constant itself, not a number typed into the text, so the help follows when
// the constant changes.
RPCArg MaxTxWeightDoc()
{
    return {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{MAX_INPUT_WEIGHT},
            "The maximum acceptable transaction weight.\n"
            "Transaction building will fail if this can not be satisfied."};
}

// The figure is in weight units, where a byte outside the witness counts four and a witness byte
// one. Outpoint and sequence number take 36 + 4 bytes, hence 160 units, and a 73-byte signature
// adds 292 in a script but 73 in a witness.
RPCArg InputWeightDoc()
{
    return {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
            "The maximum weight for this input, including the weight of the outpoint and sequence number. Note "
            "that signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 "
            "bytes should be used when considering ECDSA signatures.Remember to convert serialized sizes to weight "
            "units when necessary."};
}

// Describes the reply of a command that may end with a finished transaction or with one that still
// lacks signatures.
RPCResult SendResultDoc()
{
    using Type = RPCResult::Type;
    // Only "complete" is not marked optional, so a reply has to carry it in every case. The other
    // three depend on the outcome and on add_to_wallet, and a caller must be ready for any of them
    // to be absent.
    return {Type::OBJ,
            "",
            "",
            {
                {Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {Type::STR_HEX, "txid", /*optional=*/true,
                 "The transaction id for the send. Only 1 transaction is created regardless of the number of "
                 "addresses."},
                {Type::STR_HEX, "hex", /*optional=*/true,
                 "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
                {Type::STR, "psbt", /*optional=*/true,
                 "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) "
                 "signed transaction"},
            }};
}

} // namespace wallet
