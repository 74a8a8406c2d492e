// The help of what the funding commands share: the four option keys that
// every funding command appends to its own, and the element descriptions of
// an outputs argument. Built anew on every call, so each command owns its
// copy.
#include <wallet/rpc/fund.h>

#include <common/texts/messages.h>
#include <util/names/shared_texts.h>

namespace wallet {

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

std::vector<RPCArg> OutputsArgDoc()
{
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
