// loadtxoutset: loads a UTXO snapshot file into a second chainstate that
// follows the network from the snapshot's base while the existing one
// validates the history below it.
#include <node/rpc/blockchain_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/net/service_flags.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/wallet_loader.h>
#include <node/kvstore/held_store.h>
#include <node/net/connman.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <node/validation/snapshot_file.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <cstdio>
#include <ios>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <system_error>
#include <vector>

namespace {

//! The reader's own text: the standard library appends the error code's
//! words (": iostream error") to what() of a stream failure.
std::string ReaderText(const std::ios_base::failure& e)
{
    const std::string what{e.what()};
    const std::string suffix{": " + std::make_error_code(std::io_errc::stream).message()};
    if (what.ends_with(suffix)) return what.substr(0, what.size() - suffix.size());
    return what;
}

/** The snapshot file the user named. A relative path is looked up in the
 *  data folder this node locked, reached through its descriptor: after a
 *  move of the folder's name (with the node running) the old name leads to
 *  another folder or nowhere, while the file the user means lies beside
 *  the node's own files. */
struct SnapshotSource
{
    //! The path the file is opened by.
    fs::path through;
    //! The file's path for the user: where it lies now.
    fs::path shown;
    //! The path as given, and the folder it was looked up in, for a
    //! relative path; empty for an absolute one.
    std::string given;
    fs::path looked_in;
};

SnapshotSource FindSnapshotSource(const ArgsManager& args, const std::string& given)
{
    const fs::path path{given};
    if (path.is_absolute() || path.empty()) {
        const fs::path resolved{ResolveConfigPath(args, path, /*net_specific=*/true)};
        return {resolved, resolved, {}, {}};
    }
    const fs::path datadir{args.GetNetworkDataDir()};
    const HeldFolderPlace folder{datadir};
    // Named as before while the data folder is still at its name.
    const std::optional<compat::FileIdentity> locked{util::LockedFolderIdentity(datadir)};
    const bool moved{locked && compat::IdentityOf(fs::PathToUtf8(datadir)) != locked};
    const fs::path looked_in{moved ? folder.CurrentPath() : datadir};
    return {folder.File(path), fs::JoinOntoAbsolute(looked_in, path), given, looked_in};
}

/** The snapshot file, opened for reading. Only a regular file: a pipe or a
 *  device would block the worker or never end. A refusal names the file as
 *  given and, for a relative path, the folder it was looked up in, and the
 *  cause. */
std::FILE* OpenSnapshotFile(const SnapshotSource& source)
{
    std::error_code ec;
    const fs::file_status status{fs::status(source.through, ec)};
    std::string cause{"It is not a regular file."};
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) {
        std::FILE* file{fs::OpenFile(source.through, "rb")};
        if (file) return file;
        cause = SystemErrorText(errno) + ".";
    }
    const std::string named{source.given.empty()
                                ? fs::PathToUtf8(source.shown)
                                : tinyformat::FormatToString("%s (looked up in the data directory %s)",
                                                             source.given, fs::PathToUtf8(source.looked_in))};
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                              "Couldn't open file " + named + " for reading. " + cause);
}

//! The wallets `names` as the refusals list them: "a", "b".
std::string QuotedNames(const std::vector<std::string>& names)
{
    std::string listed;
    for (const std::string& name : names) {
        listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    }
    return listed;
}

/** The refusal of a snapshot while migrations killed after their commit
 *  wait for their completion (the wallet's next load, which loads its new
 *  wallets) and those new wallets would need blocks up to the base. Empty
 *  when none does. */
std::string WaitingMigrationsBelowBaseText(node::NodeContext& node, const uint256& base, int base_height)
{
    const std::vector<std::string> names{node.wallet_loader->waitingMigrationsNeedingBlocksUpTo(base)};
    if (names.empty()) return {};
    const std::string listed{QuotedNames(names)};
    const bool one{names.size() == 1};
    return tinyformat::FormatToString(
        "the migration%s of %s stopped before %s end and %s for %s completion or take-back (a migration "
        "stopped after its commit is completed, one stopped before it is taken back), and %s wallets need "
        "blocks up to the snapshot base (height %d), which a loaded wallet is not given while the node "
        "validates them in the background. Load %s (loadwallet), which completes or takes back the "
        "migration%s, unload %s wallets (unloadwallet), load the snapshot, and load them again %s",
        one ? "" : "s", one ? "the wallet " + listed : "the wallets " + listed, one ? "its" : "their",
        one ? "waits" : "wait", one ? "its" : "their", one ? "its" : "their", base_height,
        one ? "the wallet " + listed : "the wallets " + listed, one ? "" : "s", one ? "its" : "their",
        interfaces::AFTER_BACKGROUND_VALIDATION);
}

/** The refusal of a snapshot while migrations run whose new wallets, once
 *  loaded, would need blocks up to the base: as for loaded wallets, and
 *  told as the migration's, which is waited for; else the refusal for
 *  migrations that wait for their completion. Empty when none does. */
std::string MigrationsBelowBaseText(node::NodeContext& node, const uint256& base, int base_height)
{
    const std::vector<std::string> names{node.wallet_loader->migrationsNeedingBlocksUpTo(base)};
    if (names.empty()) return WaitingMigrationsBelowBaseText(node, base, base_height);
    const std::string listed{QuotedNames(names)};
    const bool one{names.size() == 1};
    return tinyformat::FormatToString(
        "the migration%s of %s %s running, and %s new wallets need blocks up to the snapshot base (height "
        "%d), "
        "which a loaded wallet is not given while the node validates them in the background. Wait for the "
        "migration%s to finish, unload %s new wallets (unloadwallet), load the snapshot, and load them again "
        "%s",
        one ? "" : "s", one ? "the wallet " + listed : "the wallets " + listed, one ? "is" : "are",
        one ? "its" : "their", base_height, one ? "" : "s", one ? "its" : "their",
        interfaces::AFTER_BACKGROUND_VALIDATION);
}

/** The refusal of a snapshot that would leave loaded wallets short: the
 *  wallets of the new chain are given its blocks from the base on only, so
 *  one still needing blocks up to the base would never get them. Empty when
 *  no loaded wallet needs them (or the base is unknown, which the
 *  activation refuses itself). */
std::string WalletsBelowBaseText(node::NodeContext& node, ChainstateManager& chainman, const uint256& base)
{
    if (!node.wallet_loader) return {};
    int base_height = 0;
    {
        MainLock lock{cs_main};
        const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(base)};
        if (!index) return {};
        base_height = index->nHeight;
    }
    const std::vector<std::string> names{node.wallet_loader->walletsNeedingBlocksUpTo(base)};
    if (names.empty()) return MigrationsBelowBaseText(node, base, base_height);
    const std::string listed{QuotedNames(names)};
    const bool one{names.size() == 1};
    std::string text{tinyformat::FormatToString(
        "%s %s %s blocks up to the snapshot base (height %d), which a loaded wallet is not given while "
        "the node validates them in the background. Unload %s (unloadwallet), load the snapshot, and load "
        "%s again %s",
        one ? "the wallet" : "the wallets", listed, one ? "needs" : "need", base_height,
        one ? "the wallet" : "these wallets", one ? "it" : "them", interfaces::AFTER_BACKGROUND_VALIDATION)};
    if (chainman.m_blockman.IsPruneMode()) {
        // The refusal is followed by ". (path)": the last full stop is left to it.
        std::string pruning{interfaces::UnloadedWalletPruningText("that background validation has finished")};
        pruning.pop_back();
        text += ". " + pruning;
    }
    return text;
}

} // namespace

RPCMethod loadtxoutset()
{
    return RPCMethod{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Once this snapshot is loaded, its contents will be deserialized into a second chainstate data "
        "structure, which is then used to sync to the network's tip. Meanwhile, the original chainstate will "
        "complete the initial block download process in the background, eventually validating up to the "
        "block "
        "that the snapshot is based upon.\n\n"
        "The result is a usable zarnockd instance that is current with the network tip in a matter of "
        "minutes "
        "rather than hours. UTXO snapshot are typically obtained from third-party sources (HTTP, torrent, "
        "etc.) "
        "which is reasonable since their contents are always checked by hash.\n\n"
        "See doc/design/assumeutxo.md for more information.",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {RPCResult::Type::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RPCExamples{HelpExampleCommandLine("-rpcclienttimeout=0 loadtxoutset", "utxo.dat")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const SnapshotSource source{FindSnapshotSource(EnsureArgs(node), request.params[0].get_str())};
            const std::string path_text{fs::PathToUtf8(source.shown)};
            AutoFile afile{OpenSnapshotFile(source)};

            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                metadata.Read(afile);
            } catch (const std::ios_base::failure& e) {
                throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                          tinyformat::FormatToString("Unable to parse metadata: %s (%s)",
                                                                     ReaderText(e), path_text));
            }

            // No wallet load is between its own check of a snapshot and its
            // wallet's place among the loaded ones while this check and the
            // activation run.
            std::unique_lock<std::shared_mutex> snapshot_gate{node.snapshot_gate, std::try_to_lock};
            if (!snapshot_gate.owns_lock()) {
                LogAtInfo("loadtxoutset: waiting for the wallet loads running to be done");
                snapshot_gate.lock();
            }
            if (const std::string refusal{WalletsBelowBaseText(node, chainman, metadata.m_base_blockhash)};
                !refusal.empty()) {
                throw BuildRPCErrorObject(
                    RPC_WALLET_ERROR,
                    tinyformat::FormatToString("Unable to load UTXO snapshot: %s. (%s)", refusal, path_text));
            }
            const util::Result<CBlockIndex*> activation_result{
                chainman.ActivateSnapshot(afile, metadata, /*in_memory=*/false)};
            if (!activation_result) {
                throw BuildRPCErrorObject(
                    RPC_INTERNAL_ERROR,
                    tinyformat::FormatToString("Unable to load UTXO snapshot: %s. (%s)",
                                               util::ResultErrorMessage(activation_result).untranslated,
                                               path_text));
            }
            // Until the history is validated the node cannot serve old blocks.
            // Both bits change in one step, so no peer sees neither.
            EnsureConnman(node).ReplaceLocalServices(NODE_NETWORK, NODE_NETWORK_LIMITED);

            const CBlockIndex* base{
                CheckNonFatal(*activation_result, std::source_location::current(), "*activation_result")};
            UniValue result{UniValue::JOBJ};
            result.append_pair("coins_loaded", metadata.m_coins_count);
            result.append_pair("tip_hash", base->GetBlockHash().HexText());
            result.append_pair("base_height", base->nHeight);
            result.append_pair("path", path_text);
            return result;
        }};
}
