// Message signing with bare keys: verifymessage checks a compact signature
// against a key-hash address, signmessagewithprivkey makes one.
#include <node/rpc/rawtransaction.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <common/rpc/protocol.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>

#include <string>

namespace {
using Type = RPCResult::Type;

//! A key-hash address of the selected network for the examples: the one of
//! the all-zero hash, which no key has.
std::string ExampleAddress() { return FormatDestination(PKHash{uint160{}}); }

// Separates input the caller has to correct, which becomes an error, from a well-formed signature
// that does not prove the address, which is the ordinary result false.
UniValue VerifyMessage(const RPCMethod& self, const JSONRPCRequest&)
{
    // The indexes follow the argument list in verifymessage: 0 address, 1 signature, 2 message.
    // Reordering that list means changing them here.
    const std::string address{self.ArgValue<std::string_view>(0)};
    const std::string signature{self.ArgValue<std::string_view>(1)};
    const std::string message{self.ArgValue<std::string_view>(2)};
    switch (CheckSignedMessage(address, signature, message, GetChainParams().Prefixes())) {
    case MessageCheckResult::INVALID_ADDRESS:
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
    case MessageCheckResult::ADDRESS_WITHOUT_KEY:
        throw BuildRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");
    case MessageCheckResult::MALFORMED_SIGNATURE:
        throw BuildRPCErrorObject(RPC_TYPE_ERROR, "Malformed base64 encoding");
    case MessageCheckResult::OK:
        return true;
    // A key that cannot be recovered and a signature that does not fit the address give the same
    // answer. With no default case, a result value not listed here would also end as false.
    case MessageCheckResult::KEY_NOT_RECOVERED:
    case MessageCheckResult::NOT_SIGNED:
        break;
    }
    return false;
}

// Reads parameters by position, 0 the key and 1 the message. A call with named parameters fits as
// well, because ExecuteRPCCommand puts it through TransformNamedParameters first.
UniValue SignMessageWithPrivKey(const RPCMethod&, const JSONRPCRequest& request)
{
    // The key text goes into no message: a near miss would show the key.
    const CKey key{ParseSecret(request.params[0].get_str())};
    // Checked before signing, so that a bad key text and a failed signing are told apart by their
    // message although they share one error code.
    if (!key.IsValid()) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
    std::string signature;
    if (!SignMessageCompact(key, request.params[1].get_str(), signature)) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
    }
    return signature;
}

} // namespace

// Runs more than once: CRPCCommand calls the factory twice when it is built and again for each
// request, so the function must stay free of side effects.
RPCMethod verifymessage()
{
    // The address follows the selected network, and so do the help examples made from it.
    const std::string example_address{ExampleAddress()};
    return RPCMethod{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The zarnock address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message that was signed."},
        },
        RPCResult{Type::BOOL, "", "If the signature is verified or not."},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" +
                    HelpExampleCommandLine("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nCreate the signature\n" +
                    HelpExampleCommandLine("signmessage", "\"" + example_address + "\" \"my message\"") +
                    "\nVerify the signature\n" +
                    HelpExampleCommandLine("verifymessage",
                                           "\"" + example_address + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("verifymessage",
                                       "\"" + example_address + "\", \"signature\", \"my message\"")},
        VerifyMessage,
    };
}

// The examples pair it with verifymessage, whose arguments are address, signature and message in
// that order; a change there has to be carried over into this text.
RPCMethod signmessagewithprivkey()
{
    const std::string example_address{ExampleAddress()};
    return RPCMethod{
        "signmessagewithprivkey",
        "Sign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The message to create a signature of."},
        },
        RPCResult{Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{"\nCreate the signature\n" +
                    HelpExampleCommandLine("signmessagewithprivkey", "\"privkey\" \"my message\"") +
                    "\nVerify the signature\n" +
                    HelpExampleCommandLine("verifymessage",
                                           "\"" + example_address + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        SignMessageWithPrivKey,
    };
}

void AppendSignMessageRPCCommands(CRPCTable& table)
{
    // Static, because the table stores the addresses of these objects. They are built on the first
    // call, not at program start, and building them runs both factories.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const CRPCCommand& command : commands) {
        // Fails with NonFatalCheckError while the server runs, so registration has to come before
        // StartRPC. A second call on the same table would register each command twice.
        table.appendCommand(command.name, &command);
    }
}
