// listdescriptors, backupwallet and restorewallet: a wallet's descriptors as
// text, a copy of its database written while it stays loaded, and such a copy
// turned back into a loaded wallet.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/rpc/examples.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/load_results.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/backup_destination.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/watchonly_export.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

// Turns one WalletDescInfo into the JSON object that listdescriptors returns for it. It reads
// nothing but info, so it needs no lock of its own. Members that do not apply are left out, not
// written as null or false, so a caller tells the kinds of descriptor apart by which members
// exist.
UniValue DescriptorEntry(const WalletDescInfo& info)
{
    UniValue entry{UniValue::JOBJ};
    entry.append_pair("desc", info.descriptor);
    entry.append_pair("timestamp", info.creation_time);
    entry.append_pair("active", info.active);
    // The test is on the optional itself, not on the value in it: a stored false is still written
    // as "internal": false, and only an empty optional drops the member.
    if (info.internal) entry.append_pair("internal", *info.internal);
    // An unranged descriptor gets none of range, next and next_index. With a stored range of 0 and
    // 1000 the output is [0, 999]; SettleRange in the import code adds the one back, so a listed
    // range can be imported again and gives the same stored bounds.
    if (info.range) {
        UniValue range{UniValue::JARR};
        range.append(info.range->first);
        // Stored one past the last index; shown as the last index itself.
        range.append(info.range->second - 1);
        entry.append_pair("range", std::move(range));
        // The next index is a position, not an exclusive bound, so nothing is subtracted here as
        // it is for the range end. Both names must carry the same value; SettleRange reads only
        // next_index.
        entry.append_pair("next", info.next_index);
        entry.append_pair("next_index", info.next_index);
    }
    return entry;
}

} // namespace

// The handler settles first whether private text is wanted and may be given, then takes the wallet
// lock, collects all descriptors, sorts them and formats them with DescriptorEntry. Every refusal
// leaves as a thrown RPC error, so a caller gets either the full list or none.
RPCMethod listdescriptors()
{
    return RPCMethod{
        "listdescriptors",
        "List all descriptors present in a wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                {RPCResult::Type::ARR,
                 "descriptors",
                 "Array of descriptor objects (sorted by descriptor string representation)",
                 {
                     {RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                          {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                          {RPCResult::Type::BOOL, "active",
                           "Whether this descriptor is currently used to generate new addresses"},
                          {RPCResult::Type::BOOL, "internal", /*optional=*/true,
                           "True if this descriptor is used to generate change addresses. False if this "
                           "descriptor is used to generate receiving addresses; defined only for active "
                           "descriptors"},
                          {RPCResult::Type::ARR_TUPLE,
                           "range",
                           /*optional=*/true,
                           "Defined only for ranged descriptors",
                           {
                               {RPCResult::Type::NUM, "", "Range start inclusive"},
                               {RPCResult::Type::NUM, "", "Range end inclusive"},
                           }},
                          {RPCResult::Type::NUM, "next", /*optional=*/true,
                           "Same as next_index field. Kept for compatibility reason."},
                          {RPCResult::Type::NUM, "next_index", /*optional=*/true,
                           "The next index to generate addresses from; defined only for ranged descriptors"},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCommandLine("listdescriptors", "") +
                    HelpExampleJsonRpc("listdescriptors", "") +
                    HelpExampleCommandLine("listdescriptors", "true") +
                    HelpExampleJsonRpc("listdescriptors", "true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer is held until the handler returns, so the wallet object outlives
            // the reference below even if other owners let go of it meanwhile.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The null test comes first so that an omitted argument short-circuits to false and
            // read_bool is never called on it.
            const bool priv{!request.params[0].is_null() && request.params[0].read_bool()};
            if (priv) {
                // Checked before the unlock requirement, so a wallet without private keys gets
                // this message whatever its lock state. Neither check runs for the public form.
                if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                              "Can't get private descriptor string for watch-only wallets");
                }
                RequireUnlockedWallet(wallet);
            }

            // Held to the end of the handler, so the descriptors and the wallet name in one reply
            // are read under the same lock.
            LockGuard lock{wallet.m_wallet_mutex};
            auto infos{GetWalletDescInfos(wallet, priv)};
            if (!infos) throw BuildRPCErrorObject(RPC_WALLET_ERROR, infos.error());
            // std::string compares its characters as unsigned bytes, the
            // shorter of two texts with a common prefix first.
            std::sort(infos->begin(), infos->end(), [](const WalletDescInfo& a, const WalletDescInfo& b) {
                // The comparison must be a strict less-than, as std::sort requires: two equal
                // texts compare false both ways. The order depends on the text alone, so "tr("
                // entries come before "wpkh(" ones whatever their timestamps or active state.
                return a.descriptor < b.descriptor;
            });

            UniValue descriptors{UniValue::JARR};
            for (const WalletDescInfo& info : *infos) {
                // Runs once per entry with the wallet lock held. If it throws, the partly built
                // array is dropped and the guard releases the mutex.
                PacedShutdownCheck(wallet.chain());
                descriptors.append(DescriptorEntry(info));
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("wallet_name", wallet.GetName());
            result.append_pair("descriptors", std::move(descriptors));
            return result;
        }};
}

// The handler works in a fixed order: wait for the chain, settle and hold the destination, take
// the wallet lock, write the copy. The first two steps run without the wallet lock. Failures of
// the last two share one message prefix, and success returns null.
RPCMethod backupwallet()
{
    return RPCMethod{"backupwallet",
                     // The copy is a database file opened at the destination: a
                     // folder there is refused, never written into.
                     "Safely copies the current wallet file to the specified destination, a path with a "
                     "filename (a directory is refused).\n",
                     {
                         {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                          "The destination file"},
                     },
                     RPCResult{RPCResult::Type::JSON_NULL, "", ""},
                     RPCExamples{HelpExampleCommandLine("backupwallet", "\"backup.dat\"") +
                                 HelpExampleJsonRpc("backupwallet", "\"backup.dat\"")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
                         CWallet& wallet{*pwallet};
                         // Without the wallet lock: the copy holds at least every block
                         // the caller could have seen through other commands.
                         wallet.WaitForChainSync();
                         // The caller's own text is kept beside the path made from it, because
                         // BackupRefusalText below takes the destination as it was typed.
                         const std::string& destination{request.params[0].get_str()};
                         const fs::path destination_path{
                             PathParam(destination, RPC_WALLET_ERROR, "Backup destination")};
                         // The destination's folder is looked up once and held: the checks,
                         // the copy and its rename all go through it. A file that any loaded
                         // wallet's database uses is refused, checked before the wallet lock
                         // since the check reads the list of loaded wallets.
                         util::Result<BackupTarget> target{HoldBackupDestination(
                             RequireWalletContext(request.context), wallet, destination_path)};
                         // A failure here ends the call before the wallet lock is taken and before
                         // any copying starts. It also has to precede the uses of target below,
                         // which dereference the result.
                         if (!target) {
                             throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                                       "Error: Wallet backup failed! " +
                                                           util::ResultErrorMessage(target).untranslated);
                         }
                         // Held while the copy is written. As target is declared earlier, it is
                         // destroyed after this guard, so the held folder is released only once
                         // the mutex is free.
                         LockGuard lock{wallet.m_wallet_mutex};
                         const util::Result<void> written{
                             wallet.BackupWalletInto(target->folder, target->name, target->came_back)};
                         // Unlike the refusal above, this one concerns the copy itself, and its
                         // text goes through BackupRefusalText together with the destination. The
                         // untranslated text is used in both, so the message does not vary with
                         // the user's language.
                         if (!written) {
                             throw BuildRPCErrorObject(
                                 RPC_WALLET_ERROR,
                                 "Error: Wallet backup failed! " +
                                     BackupRefusalText(destination,
                                                       util::ResultErrorMessage(written).untranslated));
                         }
                         // A default-constructed UniValue is null, which matches the declared
                         // JSON_NULL result.
                         return UniValue{};
                     }};
}

// Unlike the other two commands, this one does not look up a wallet from the request, since the
// wallet comes into being here; it works from the wallet context. RestoreWalletFromBackup reports
// through its return value and three output arguments, which are then turned into either an RPC
// error or the result object.
RPCMethod restorewallet()
{
    // The order of the argument list fixes the indices the handler reads: wallet_name is
    // params[0], backup_file is params[1] and load_on_startup is params[2]. Moving an entry means
    // changing those indices too.
    return RPCMethod{
        "restorewallet",
        "Restores and loads a wallet from backup.\n"
        "\nThe rescan is significantly faster if block filters are available"
        "\n(using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                WarningsArrayDoc("Warning messages, if any, related to restoring and loading the wallet."),
            }},
        RPCExamples{
            HelpExampleCommandLine("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            HelpExampleJsonRpc("restorewallet", "\"testwallet\", \"home\\\\backups\\\\backup-file.bak\"") +
            HelpExampleCommandLineNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                          {"backup_file", "home\\backups\\backup-file.bak"},
                                                          {"load_on_startup", true}}) +
            HelpExampleJsonRpcNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                      {"backup_file", "home\\backups\\backup-file.bak"},
                                                      {"load_on_startup", true}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            // The path is handed over with RPC_INVALID_PARAMETER, whereas backupwallet passes
            // RPC_WALLET_ERROR for its destination; clients may tell the two codes apart.
            const fs::path backup_file{
                PathParam(request.params[1].get_str(), RPC_INVALID_PARAMETER, "Backup file path")};
            const std::string& name{request.params[0].get_str()};
            // The optional has three states, so leaving the startup setting unspecified stays
            // distinct from an explicit false.
            const std::optional<bool> load_on_start{OptionalBoolParam(request.params[2])};

            // A restore that ends in an exception sets no status of its own;
            // it is then reported as a wallet error.
            DatabaseStatus status{DatabaseStatus::LoadFailed};
            // Both are filled by reference in the call below. The error matters only when the
            // restore fails, while the warnings are also passed on after a success.
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{
                RestoreWalletFromBackup(context, backup_file, name, load_on_start, status, error, warnings)};
            // This has to come before the return, which dereferences the wallet pointer.
            ThrowOnWalletLoadFailure(wallet, status, error);
            // The name is read from the loaded wallet, not echoed from the request argument.
            return LoadResult(wallet->GetName(), warnings);
        }};
}

} // namespace wallet
