// migratewallet: turns a legacy wallet file into descriptor wallets. The
// wallet is named, not looked up among the loaded ones: loaded wallets are
// always descriptor wallets.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <crypto/memory/secure.h>
#include <node/rpc/examples.h>
#include <util/files/fs.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/migration.h>

#include <string>

namespace wallet {

// The handler gathers the name, the passphrase and the load flag, hands them to
// MigrateLegacyToDescriptorByName in one call, and turns its outcome into either an RPC error or
// the result object. The work is done within the call, so the client gets no answer before the
// migration has ended.
RPCMethod migratewallet()
{
    return RPCMethod{
        "migratewallet",
        "Migrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\n"
        "The migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using "
        "restorewallet.\n"
        "Encrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\n"
        "This RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must "
             "be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "The wallet passphrase"},
            {"load_wallet", RPCArg::Type::BOOL, RPCArg::Default{true}, "Load the wallet after migration."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                      {RPCResult::Type::STR, "watchonly_name", /*optional=*/true,
                       "The name of the migrated wallet containing the watchonly scripts"},
                      {RPCResult::Type::STR, "solvables_name", /*optional=*/true,
                       "The name of the migrated wallet containing solvable but not watched scripts"},
                      {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
                  }},
        RPCExamples{HelpExampleCommandLine("migratewallet", "") + HelpExampleJsonRpc("migratewallet", "")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The name may come from the argument or from the endpoint's path. The argument is
            // looked up by its name in the list above, so this line does not depend on its
            // position there; the passphrase below is read by position and does.
            const std::string name{ResolveWalletNameParam(
                request, self.OptionalArg<std::string_view>(self.GetParamIndex("wallet_name")))};

            // Locked, wiped memory; an empty passphrase is no passphrase.
            SecureString passphrase;
            // An omitted passphrase leaves the string empty, and the migration is then called with
            // that empty string.
            if (!request.params[1].is_null()) passphrase = ExistingPassphraseParam(request.params[1]);
            // ArgValue fills in the declared default, so leaving the argument out means true.
            const bool load_wallet{self.ArgValue<bool>(self.GetParamIndex("load_wallet"))};

            WalletContext& context{RequireWalletContext(request.context)};
            // Holds either the finished migration or an error text, and only one of the two may be
            // read.
            util::Result<MigrationResult> migrated{
                MigrateLegacyToDescriptorByName(name, passphrase, context, load_wallet)};
            // This test must stay ahead of each use of migrated-> below, since there is no result
            // to read after a failure.
            if (!migrated) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorMessage(migrated).untranslated);
            }

            UniValue result{UniValue::JOBJ};
            result.append_pair("wallet_name", migrated->wallet_name);
            // The two extra wallets are optional. Their members are left out when there is no such
            // wallet, so a caller should test for the member and not for an empty name.
            if (migrated->watchonly_name) result.append_pair("watchonly_name", *migrated->watchonly_name);
            if (migrated->solvables_name) result.append_pair("solvables_name", *migrated->solvables_name);
            result.append_pair("backup_path", fs::PathToUtf8(migrated->backup_path));
            return result;
        }};
}

} // namespace wallet
