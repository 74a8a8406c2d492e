// createwallet: a new descriptor wallet with the flags the caller chooses,
// optionally encrypted, loaded into the node.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <crypto/memory/secure.h>
#include <node/rpc/examples.h>
#include <util/strings/translation.h>
#include <wallet/rpc/load_results.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>
#include <wallet/walletutil/walletutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! Whether an optional boolean argument is given and true.
bool GivenAndTrue(const UniValue& value) { return !value.is_null() && value.read_bool(); }

} // namespace

// Builds the command's help and its handler. The handler first turns the arguments into a flag
// word, a passphrase and a startup choice, then hands everything to CreateWallet in one call, so
// an argument refused on the way leaves no wallet behind.
RPCMethod createwallet()
{
    // The handler reads most arguments by position, so the order of this list is part of its
    // logic: 0 is wallet_name, 3 is passphrase, 6 is load_on_startup and 7 is external_signer.
    // Inserting or moving an entry means renumbering the request.params indexes below.
    return RPCMethod{
        "createwallet",
        "Creates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path "
             "location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy "
             "considerations in "
             "mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true}, "If set, must be \"true\""},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet "
             "creation "
             "will fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to "
             "true."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "name",
                 "The wallet name if created successfully. If the wallet was created using a full path, the "
                 "wallet_name will be the full path."},
                WarningsArrayDoc("Warning messages, if any, related to creating and loading the wallet."),
            }},
        RPCExamples{HelpExampleCommandLine("createwallet", "\"testwallet\"") +
                    HelpExampleJsonRpc("createwallet", "\"testwallet\"") +
                    HelpExampleCommandLineNamed(
                        "createwallet",
                        {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"load_on_startup", true}}) +
                    HelpExampleJsonRpcNamed(
                        "createwallet",
                        {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"load_on_startup", true}})},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            // Each option ORs in its own bit, so the order of these tests does not matter. With
            // blank and avoid_reuse true and the rest omitted, the word ends as BLANK, AVOID_REUSE
            // and DESCRIPTORS.
            uint64_t flags{0};
            if (GivenAndTrue(request.params[1])) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (GivenAndTrue(request.params[2])) flags |= WALLET_FLAG_BLANK;

            std::vector<bilingual_str> warnings;
            // The passphrase lives in locked memory from here on.
            SecureString passphrase;
            // Omitted and empty are told apart here: both leave the passphrase empty, but only an
            // explicitly empty string earns the caller a warning.
            if (!request.params[3].is_null()) {
                passphrase = NewPassphraseParam(request.params[3]);
                if (passphrase.empty()) {
                    warnings.emplace_back(
                        BilingualFromText("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (GivenAndTrue(request.params[4])) flags |= WALLET_FLAG_AVOID_REUSE;
            // Looked up by name through ArgValue, so an omitted argument takes its declared
            // default of true. Only an explicit false ends up in this refusal.
            if (!self.ArgValue<bool>(self.GetParamIndex("descriptors"))) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                          "descriptors argument must be set to \"true\"; it is no longer "
                                          "possible to create a legacy wallet.");
            }
            // Set unconditionally, since a false argument has already thrown: each wallet created
            // here carries this flag.
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (GivenAndTrue(request.params[7])) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options;
            // The node's arguments go in first, so the three fields assigned below hold this
            // call's values whatever the arguments put there. A context without arguments keeps
            // the defaults of DatabaseOptions.
            if (context.args) ApplyDatabaseArgs(*context.args, options);
            options.creation_flags = flags;
            options.must_create = true;
            options.creation_passphrase = passphrase;

            // Three states are kept apart: true, false and not given. Collapsing the last into
            // false would lose the difference between declining and not saying.
            const std::optional<bool> load_on_start{OptionalBoolParam(request.params[6])};

            const std::string name{request.params[0].get_str()};
            // Filled in by CreateWallet along with the error text; both matter to the failure
            // check that follows.
            DatabaseStatus status;
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet{
                CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            // Has to stay ahead of the return, which dereferences the wallet pointer without
            // testing it.
            ThrowOnWalletLoadFailure(wallet, status, error);

            // Answers with the wallet's own name rather than the argument. The warnings are the
            // same list that CreateWallet received, so an empty-passphrase warning from above is
            // reported too.
            return LoadResult(wallet->GetName(), warnings);
        }};
}

} // namespace wallet
