// signmessage: a text signed with the key behind one of the wallet's
// key-hash addresses, for the node's verifymessage to check.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/rpc/examples.h>
#include <util/threads/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>

#include <memory>
#include <string>
#include <variant>

namespace wallet {

namespace {

//! A key-hash address of the main network, for the help examples only.
const std::string EXAMPLE_KEY_HASH_ADDRESS{"RKj23qGdUi7M2wJWGpjAicGFSqSmTL2TyF"};

} // namespace

// Both arguments are read under the wallet lock and the result is the bare signature string. Each
// refusal leaves as an RPC error object, thrown before or instead of a result.
RPCMethod signmessage()
{
    const std::string quoted{"\"" + EXAMPLE_KEY_HASH_ADDRESS + "\""};
    return RPCMethod{
        "signmessage",
        "Sign a message with the private key of an address" + PASSPHRASE_REQUIRED_HELP,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The zarnock address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{
            "\nUnlock the wallet for 30 seconds\n" +
            HelpExampleCommandLine("walletpassphrase", "\"mypassphrase\" 30") + "\nCreate the signature\n" +
            HelpExampleCommandLine("signmessage", quoted + " \"my message\"") + "\nVerify the signature\n" +
            HelpExampleCommandLine("verifymessage", quoted + " \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" + HelpExampleJsonRpc("signmessage", quoted + ", \"my message\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole call, including the time the
            // lock below is held.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held through the signing, so that no relock drops the key
            // between the unlocked check and the signature.
            LockGuard lock{wallet->m_wallet_mutex};
            // Checked before the arguments are read, so a locked wallet is reported even when the
            // address is also malformed.
            RequireUnlockedWallet(*wallet);

            const std::string& address{request.params[0].get_str()};
            const std::string& message{request.params[1].get_str()};
            const CTxDestination dest{ParseDestination(address)};
            // Text that is no address at all ends here. A well-formed address of another kind
            // passes this test and is refused by the next one, with a different error code.
            if (!IsValidDestination(dest)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            }
            // The signing call takes a key hash, so the destination must hold exactly the PKHash
            // alternative. For any other alternative, such as a script hash, std::get_if gives a
            // null pointer, which must be tested before the dereference below.
            const PKHash* pkhash{std::get_if<PKHash>(&dest)};
            if (!pkhash) throw BuildRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");

            std::string signature;
            const SigningOutcome outcome{wallet->SignMessageWithKeyHash(message, *pkhash, signature)};
            // A failure of the signing itself is reported under the address-or-key code, while the
            // other outcomes that are not OK fall through to the general wallet error. This test
            // therefore has to stay ahead of the broader one.
            if (outcome == SigningOutcome::SIGN_FAILED) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, SigningOutcomeText(outcome));
            }
            if (outcome != SigningOutcome::OK) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, SigningOutcomeText(outcome));
            }
            // Reached only with outcome OK, so a string from a failed attempt is never returned.
            return signature;
        }};
}

} // namespace wallet
