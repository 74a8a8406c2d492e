// loadwallet and unloadwallet: wallets enter and leave the node's list of
// loaded wallets, and optionally its start-up list in the settings file.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <node/interfaces/chain.h>
#include <node/rpc/examples.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <wallet/rpc/load_results.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

namespace {

//! Whether `name` is in the settings file's list of wallets loaded at
//! start-up.
bool InStartupList(interfaces::Chain& chain, const std::string& name)
{
    const UniValue setting{chain.getStoredSetting("wallet")};
    if (!setting.is_array()) return false;
    for (const UniValue& entry : setting.element_values()) {
        if (entry.is_string() && entry.get_str() == name) return true;
    }
    return false;
}

/** What the refusal of a load told to take the wallet `name` off the
 *  start-up list adds while it is listed: a load that fails changes
 *  nothing there, and a start stops at a listed wallet that does not load,
 *  so the text says how to take it off. */
std::string StillListedAfterFailedLoad(const std::string& name)
{
    return tinyformat::FormatToString(
        " Wallet \"%s\" stays in the start-up list of settings.json (a load that fails changes nothing "
        "there), "
        "and a start stops at a listed wallet that does not load: to take it off the list, load it with "
        "loadwallet \"%s\" false once it can be loaded, or take \"%s\" out of the \"wallet\" list of "
        "settings.json while the node is stopped (start with -nowallet to start without it meanwhile).",
        name, name, name);
}

} // namespace

RPCMethod loadwallet()
{
    return RPCMethod{
        "loadwallet",
        "Loads a wallet from a wallet file or directory.\n"
        "Note that all wallet command-line options used when starting zarnockd will be\n"
        "applied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the "
             "\"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the "
             "\"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                      WarningsArrayDoc("Warning messages, if any, related to loading the wallet."),
                  }},
        RPCExamples{"\nLoad wallet from the wallet dir:\n" +
                    HelpExampleCommandLine("loadwallet", "\"walletname\"") +
                    HelpExampleJsonRpc("loadwallet", "\"walletname\"") +
                    "\nLoad wallet using absolute path (Unix):\n" +
                    HelpExampleCommandLine("loadwallet", "\"/path/to/walletname/\"") +
                    HelpExampleJsonRpc("loadwallet", "\"/path/to/walletname/\"") +
                    "\nLoad wallet using absolute path (Windows):\n" +
                    HelpExampleCommandLine("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"") +
                    HelpExampleJsonRpc("loadwallet", "\"DriveLetter:\\\\path\\\\to\\\\walletname\\\\\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string name{request.params[0].get_str()};

            DatabaseOptions options;
            if (context.args) ApplyDatabaseArgs(*context.args, options);
            options.must_exist = true;
            const std::optional<bool> load_on_start{OptionalBoolParam(request.params[1])};

            // Loaded under this name, or under another that reaches its file.
            std::optional<bilingual_str> loaded{AlreadyLoadedError(context, name)};
            if (!loaded && FindLoadedWallet(context, name)) {
                loaded = BilingualFromText("Wallet \"" + name + "\" is already loaded.");
            }
            if (loaded) throw BuildRPCErrorObject(RPC_WALLET_ALREADY_LOADED, loaded->untranslated);

            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{
                LoadWalletByName(context, name, load_on_start, options, status, error, warnings)};
            if (!wallet && load_on_start == false && context.chain && InStartupList(*context.chain, name))
                error += BilingualFromText(StillListedAfterFailedLoad(name));
            ThrowOnWalletLoadFailure(wallet, status, error);

            return LoadResult(wallet->GetName(), warnings);
        }};
}

RPCMethod unloadwallet()
{
    return RPCMethod{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two "
             "must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      WarningsArrayDoc("Warning messages, if any, related to unloading the wallet."),
                  }},
        RPCExamples{HelpExampleCommandLine("unloadwallet", "\"wallet_name\"") +
                    HelpExampleJsonRpc("unloadwallet", "\"wallet_name\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string name{ResolveWalletNameParam(
                request, self.OptionalArg<std::string_view>(self.GetParamIndex("wallet_name")))};
            WalletContext& context{RequireWalletContext(request.context)};
            std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, name)};
            if (!wallet) {
                throw BuildRPCErrorObject(RPC_WALLET_NOT_FOUND,
                                          "Requested wallet does not exist or is not loaded");
            }

            std::vector<bilingual_str> warnings;
            {
                // No rescan may start on a wallet that is leaving, and none
                // may be running.
                WalletRescanReserver reserver{*wallet};
                if (!reserver.reserve()) ThrowRescanRunning(*wallet);
                // A catch-up of the node's own still to run is part of it:
                // unloaded, the wallet would lose the hold on the blocks it
                // is to read.
                if (wallet->NodeCatchUpComing()) {
                    throw BuildRPCErrorObject(RPC_WALLET_ERROR, NodeScanDueText(wallet->GetName()));
                }
                const std::optional<bool> load_on_start{OptionalBoolParam(request.params[1])};
                if (!DropLoadedWallet(context, wallet, load_on_start, warnings)) {
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            // Outside every lock: other calls still holding the wallet end
            // on their own, and then the wallet object is gone.
            WaitUntilWalletReleased(std::move(wallet));

            return LoadResult(std::nullopt, warnings);
        }};
}

} // namespace wallet
