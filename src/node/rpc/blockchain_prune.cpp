// The commands that act on the stored block data as a whole: manual pruning
// up to a height or a time, and the verification of the newest blocks.
#include <node/rpc/blockchain_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/prune_height.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <node/validation/verify_db.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

//! Arguments above this are times, not heights.
constexpr int PRUNE_TIME_THRESHOLD{1000000000};
//! A time argument prunes blocks at least this much older than it.
constexpr int64_t PRUNE_TIME_MARGIN{7200};

std::string CheckLevelDescription()
{
    std::string text{"How thorough the block verification is:"};
    for (const std::string& level : CHECKLEVEL_DOC)
        text += "\n- " + level;
    return text;
}

} // namespace

RPCMethod pruneblockchain()
{
    return RPCMethod{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for "
        "pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases "
        "(e.g., via "
        "`getblockfrompeer`), local deletion is irreversible.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             std::string{"The block height to prune up to. May be set to a discrete height, or to a "} +
                 UNIX_EPOCH_TIME +
                 "\n                  to prune blocks whose block time is at least 2 hours older than "
                 "the provided timestamp."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Height of the last block pruned"},
        RPCExamples{HelpExampleCommandLine("pruneblockchain", "1000") +
                    HelpExampleJsonRpc("pruneblockchain", "1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            if (!chainman.m_blockman.IsPruneMode()) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                          "Cannot prune blocks because node is not in prune mode.");
            }

            // An index keeps from pruning the blocks after the place it last
            // wrote (a node killed after the prune resumes it from there),
            // and it writes its place only once the coins up to it are on
            // disk: they are written, and the indexes told, first, so that
            // the prune reaches as far as the indexes have gone.
            {
                MainLock lock{cs_main};
                chainman.GetCurrentChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
            }
            if (const auto& signals{EnsureAnyNodeContext(request.context).validation_signals}) {
                signals->SyncWithValidationInterfaceQueue();
            }

            MainLock lock{cs_main};
            Chainstate& active_chainstate{chainman.GetCurrentChainstate()};
            const CChain& active_chain{active_chainstate.m_chain};

            int height{request.params[0].read_int<int>()};
            if (height < 0) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");

            if (height > PRUNE_TIME_THRESHOLD) {
                // A time: the first block whose time (or an ancestor's) is
                // at least two hours before it.
                const CBlockIndex* pindex{active_chain.FindFirstAtOrAfterTime(
                    int64_t{height} - PRUNE_TIME_MARGIN, /*min_height=*/0)};
                if (pindex == nullptr) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Could not find block with at least the specified timestamp.");
                }
                height = pindex->nHeight;
            }

            // An empty chain (no genesis block connected) has nothing to
            // prune; its height of -1 must not wrap around below.
            if (active_chain.Height() < 0 ||
                static_cast<uint64_t>(active_chain.Height()) < chainman.GetParams().PruneStartHeight()) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            const unsigned int chain_height{static_cast<unsigned int>(active_chain.Height())};
            if (static_cast<unsigned int>(height) > chain_height) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Blockchain is shorter than the attempted prune height.");
            }
            if (chain_height >= static_cast<unsigned int>(MIN_BLOCKS_TO_KEEP) &&
                static_cast<unsigned int>(height) > chain_height - MIN_BLOCKS_TO_KEEP) {
                LogAtDebug(
                    KzLog::RPC,
                    "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = static_cast<int>(chain_height - MIN_BLOCKS_TO_KEEP);
            }

            PruneBlockFilesManual(active_chainstate, height);
            return node::GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        }};
}

RPCMethod verifychain()
{
    return RPCMethod{
        "verifychain",
        "Verifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM,
             RPCArg::DefaultText{
                 tinyformat::FormatToString("%d, range=0-4", static_cast<int>(node::DEFAULT_CHECKLEVEL))},
             CheckLevelDescription()},
            {"nblocks", RPCArg::Type::NUM,
             RPCArg::DefaultText{tinyformat::FormatToString("%d, 0=all", node::DEFAULT_CHECKBLOCKS)},
             "The number of blocks to check."},
        },
        RPCResult{RPCResult::Type::BOOL, "",
                  "Verification finished successfully. If false, check debug log for reason."},
        RPCExamples{HelpExampleCommandLine("verifychain", "") + HelpExampleJsonRpc("verifychain", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int check_level{request.params[0].is_null() ? static_cast<int>(node::DEFAULT_CHECKLEVEL)
                                                              : request.params[0].read_int<int>()};
            const int check_depth{request.params[1].is_null() ? node::DEFAULT_CHECKBLOCKS
                                                              : request.params[1].read_int<int>()};

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            MainLock lock{cs_main};
            Chainstate& active_chainstate{chainman.GetCurrentChainstate()};
            // The verifier reports its progress while it lives.
            CVerifyDB verifier{chainman.GetNotifications()};
            return verifier.VerifyDB(active_chainstate, chainman.GetConsensus(), active_chainstate.CoinsTip(),
                                     check_level, check_depth) == VerifyDBResult::OK;
        }};
}
