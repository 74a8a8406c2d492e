// setwalletflag: switches one of the flags a wallet may change after its
// creation, and stores the new flag word.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <node/rpc/examples.h>
#include <util/format/tinyformat.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <memory>
#include <string>

namespace wallet {

namespace {

//! The changeable flags' names in name order, joined by ", ".
std::string MutableFlagNames()
{
    // Grows in the map's own order. With three flags a, b and c of which b is not changeable, the
    // loop gives "a, c".
    std::string names;
    for (const auto& [name, flag] : WALLET_FLAGS_BY_NAME) {
        // The mask holds the bits of the changeable flags, so a flag that shares no bit with it is
        // left out. Skipping before the separator is added keeps an unlisted flag from leaving a
        // stray comma.
        if (!(flag & MUTABLE_WALLET_FLAGS)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

} // namespace

// The help lists its flags through the same mask that the handler tests, so a flag added to the
// mask shows up in both. The handler makes its checks first and touches the wallet last, so a
// refused call changes nothing.
RPCMethod setwalletflag()
{
    return RPCMethod{
        "setwalletflag",
        "Change the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name of the flag to change. Current available flags: " + MutableFlagNames()},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                      {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                      {RPCResult::Type::STR, "warnings", /*optional=*/true,
                       "Any warnings associated with the change"},
                  }},
        RPCExamples{HelpExampleCommandLine("setwalletflag", "avoid_reuse") +
                    HelpExampleJsonRpc("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string flag_name{request.params[0].get_str()};
            // Looked up by name, so the declared default of true applies when the caller leaves
            // the value out.
            const bool value{self.ArgValue<bool>(self.GetParamIndex("value"))};

            const auto named{WALLET_FLAGS_BY_NAME.find(flag_name)};
            // An unknown name and a known but fixed flag get different messages. The unknown one
            // is free text from the caller and is therefore quoted through QuoteWord; past this
            // point the name is known to be one from the table.
            if (named == WALLET_FLAGS_BY_NAME.end()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Unknown wallet flag: " + QuoteWord(flag_name, InputQuotes::Bare));
            }
            const uint64_t flag{named->second};
            if (!(flag & MUTABLE_WALLET_FLAGS)) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Wallet flag is immutable: " + flag_name);
            }
            // Asking for the state the flag already has is an error, not a silent success. For a
            // flag that is on, a call without a value defaults to true and ends here.
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          tinyformat::FormatToString("Wallet flag is already set to %s: %s",
                                                                     value ? "true" : "false", flag_name));
            }

            UniValue result{UniValue::JOBJ};
            result.append_pair("flag_name", flag_name);
            result.append_pair("flag_state", value);
            if (value) {
                wallet->SetWalletFlag(flag);
                // Warnings belong to switching a flag on. Without an entry for the flag, or when
                // switching off, the result has no "warnings" key, which is why the help marks it
                // optional.
                const auto warning{WALLET_FLAG_WARNINGS.find(flag)};
                if (warning != WALLET_FLAG_WARNINGS.end()) result.append_pair("warnings", warning->second);
            } else {
                wallet->UnsetWalletFlag(flag);
            }
            return result;
        }};
}

} // namespace wallet
