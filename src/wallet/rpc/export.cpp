// exportwatchonlywallet: writes a watch-only copy of the addressed wallet to
// a new file, under the wallet lock so that the copy is of one state.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <node/rpc/examples.h>
#include <util/files/fs.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/watchonly_export.h>

#include <memory>
#include <mutex>
#include <string>

namespace wallet {

// Gathers the command's help, its result description and its handler in one object. The handler
// finds the wallet and the node context from the request, takes the wallet mutex, refills the key
// pool and only then asks ExportWatchOnlyWallet to write the file. The refill must precede the
// export, because keys derived later would not be in the copy. A failed export leaves as a thrown
// JSON-RPC error, a successful one as an object holding the path.
RPCMethod exportwatchonlywallet()
{
    return RPCMethod{
        "exportwatchonlywallet",
        "Creates a wallet file at the specified destination containing a watchonly version of the current "
        "wallet. "
        "This watchonly wallet contains the wallet's public descriptors, its transactions, and address book "
        "data. "
        "Descriptors that use hardened derivation will only have a limited number of derived keys included "
        "in the "
        "export due to hardened derivation requiring private keys. Descriptors with unhardened derivation do "
        "not "
        "have this limitation. The watchonly wallet can be imported into another node using 'restorewallet'.",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The path to the filename the exported watchonly wallet will be saved to"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "exported_file", "The full path that the file has been exported to"},
            }},
        RPCExamples{HelpExampleCommandLine("exportwatchonlywallet", "\"/path/to/export.dat\"") +
                    HelpExampleJsonRpc("exportwatchonlywallet", "\"/path/to/export.dat\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // This shared pointer is declared before the lock guard, so it is destroyed after it:
            // the wallet, and the mutex inside it, outlive the guard's unlock.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string destination{request.params[0].get_str()};

            LockGuard lock{wallet->m_wallet_mutex};
            // The export carries the derived addresses; its outcome does
            // not depend on the top-up succeeding.
            wallet->RefillKeyPool();
            const util::Result<std::string> exported{
                ExportWatchOnlyWallet(*wallet, PathParam(destination, RPC_WALLET_ERROR, "Export destination"),
                                      context)};
            // The result must be tested before it is dereferenced below. The error carries the
            // untranslated text, so a client gets the same words whatever the node's language.
            if (!exported) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorMessage(exported).untranslated);
            }
            UniValue result{UniValue::JOBJ};
            // The reported path is the one the exporter returned, not the text the caller sent.
            result.append_pair("exported_file", *exported);
            return result;
        }};
}

} // namespace wallet
