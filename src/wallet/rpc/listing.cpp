// The commands that list wallets: those loaded now, and the wallet databases
// in the wallet directory, loaded or not.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <node/rpc/examples.h>
#include <util/files/fs.h>
#include <wallet/db/dbfiles.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wallet {

namespace {

// listwalletdir puts this text in the "warnings" of each database whose format reads "bdb". Such a
// wallet stays in the list, so a user can still find the name to hand to migratewallet.
const std::string LEGACY_WALLET_WARNING{
    "This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded"};

} // namespace

// Reads names from the wallets held in memory and never looks at the disk, so a wallet that exists
// but is not loaded does not appear here; listwalletdir is the command for that.
RPCMethod listwallets()
{
    return RPCMethod{
        "listwallets",
        "Returns a list of currently loaded wallets.\nFor full information on the wallet, use "
        "\"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "walletname", "the wallet name"},
                  }},
        RPCExamples{HelpExampleCommandLine("listwallets", "") + HelpExampleJsonRpc("listwallets", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            // Starts as an array, so with no wallet loaded the answer is [] and not null.
            UniValue names{UniValue::JARR};
            // The copy keeps each wallet alive while its name is read, also
            // when it is unloaded meanwhile.
            for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(context)) {
                // One wallet's mutex is held for one name and released before the next is taken,
                // so this loop never holds two wallet mutexes at once.
                LockGuard lock{wallet->m_wallet_mutex};
                names.append(wallet->GetName());
            }
            return names;
        }};
}

// Works from the databases found in the folder and takes no WalletContext, so it cannot tell which
// of them are loaded. The folder check has to come first: a refusal ends the call before anything
// is listed.
RPCMethod listwalletdir()
{
    return RPCMethod{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "wallets",
                       "",
                       {
                           {RPCResult::Type::OBJ,
                            "",
                            "",
                            {
                                {RPCResult::Type::STR, "name", "The wallet name"},
                                {RPCResult::Type::ARR,
                                 "warnings",
                                 "Warning messages related to loading the wallet (may be empty).",
                                 {
                                     {RPCResult::Type::STR, "", ""},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("listwalletdir", "") + HelpExampleJsonRpc("listwalletdir", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // The wallets folder's path no longer leads to the held folder:
            // what is under its name now is not the node's.
            if (const std::optional<bilingual_str> refused{WalletsFolderListingError()}) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, refused->untranslated);
            }
            UniValue wallets{UniValue::JARR};
            for (const auto& [path, format] : OwnWalletDatabases(WalletsFolderToList())) {
                // A fresh array for each database. It is added even when nothing was put in it, so
                // callers can count on the member being there.
                UniValue warnings{UniValue::JARR};
                // The format decides the warning: "bdb" gives an array of one text, and any other
                // format gives [].
                if (format == "bdb") warnings.append(LEGACY_WALLET_WARNING);
                UniValue wallet{UniValue::JOBJ};
                // JSON text is UTF-8, while a path has the platform's own encoding, hence the
                // conversion.
                wallet.append_pair("name", fs::PathToUtf8(path));
                wallet.append_pair("warnings", std::move(warnings));
                wallets.append(std::move(wallet));
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("wallets", std::move(wallets));
            return result;
        }};
}

} // namespace wallet
