// getdeploymentinfo: the consensus rule changes that apply to one block (the
// tip by default): its script verification flags, the buried deployments
// and the state and signalling of the version-bits deployment.
#include <node/rpc/blockchain.h>

#include <common/chainparams/deploymentinfo.h>
#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/deployments.h>
#include <consensus/rules/params.h>
#include <consensus/script/interpreter.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/versionbits.h>
#include <util/base/check.h>

#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <vector>

namespace {

// Built once by the unit's static initialisation; the factory copies it.
const std::vector<RPCResult> DEPLOYMENT_RESULT_DOC{
    {RPCResult::Type::STR, "type", "one of \"buried\", \"vip9\""},
    {RPCResult::Type::NUM, "height", true,
     "height of the first block which the rules are or will be enforced (only for \"buried\" type, or "
     "\"vip9\" "
     "type with \"active\" status)"},
    {RPCResult::Type::BOOL, "active", "true if the rules are enforced for the mempool and the next block"},
    {RPCResult::Type::OBJ,
     "vip9",
     true,
     "status of vip9 softforks (only for \"vip9\" type)",
     {
         {RPCResult::Type::NUM, "bit", true,
          "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and "
          "\"locked_in\" status)"},
         {RPCResult::Type::NUM_TIMESTAMP, "start_time",
          "the minimum median time past of a block at which the bit gains its meaning"},
         {RPCResult::Type::NUM_TIMESTAMP, "timeout",
          "the median time past of a block at which the deployment is considered failed if not yet locked "
          "in"},
         {RPCResult::Type::NUM, "min_activation_height",
          "minimum height of blocks for which the rules may be enforced"},
         {RPCResult::Type::STR, "status",
          "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", "
          "\"active\", "
          "\"failed\")"},
         {RPCResult::Type::NUM, "since", "height of the first block to which the status applies"},
         {RPCResult::Type::STR, "status_next", "status of deployment at the next block"},
         {RPCResult::Type::OBJ,
          "statistics",
          true,
          "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" "
          "status)",
          {
              {RPCResult::Type::NUM, "period", "the length in blocks of the signalling period"},
              {RPCResult::Type::NUM, "threshold", true,
               "the number of blocks with the version bit set required to activate the feature (only for "
               "\"started\" status)"},
              {RPCResult::Type::NUM, "elapsed",
               "the number of blocks elapsed since the beginning of the current period"},
              {RPCResult::Type::NUM, "count",
               "the number of blocks with the version bit set in the current period"},
              {RPCResult::Type::BOOL, "possible", true,
               "returns false if there are not enough blocks left in this period to pass activation "
               "threshold "
               "(only for \"started\" status)"},
          }},
         {RPCResult::Type::STR, "signalling", true,
          "indicates blocks that signalled with a # and blocks that did not with a -"},
     }},
};

/** Adds the entry of a buried deployment, unless its height means never. */
void PushBuriedDeployment(UniValue& deployments, const CBlockIndex& block, const Consensus::Params& consensus,
                          Consensus::BuriedDeploymentId dep)
{
    const int height{consensus.BuriedHeight(dep)};
    // The largest int stands for a deployment that never happens. It gets no entry at all, rather
    // than one with a meaningless height.
    if (height == std::numeric_limits<int>::max()) return;
    UniValue entry{UniValue::JOBJ};
    entry.append_pair("type", "buried");
    // The rules of a deployment apply from the block after the reported one.
    entry.append_pair("active", block.nHeight + 1 >= height);
    // This is the first height under the rules, one above the first block that reports them as
    // active. For a height of 100, the block at 99 already says true, since 99 + 1 >= 100, and the
    // block at 98 says false.
    entry.append_pair("height", height);
    deployments.append_pair(BuriedDeploymentName(dep), std::move(entry));
}

UniValue StatisticsObject(const SignalStatistics& stats)
{
    UniValue statistics{UniValue::JOBJ};
    statistics.append_pair("period", static_cast<uint32_t>(stats.period));
    // A threshold of 0 together with `possible` false means that there is no threshold left to
    // reach, and both keys are dropped. A threshold of 108 that can no longer be met still shows
    // both, with "possible" false.
    if (stats.threshold != 0 || stats.possible) {
        statistics.append_pair("threshold", static_cast<uint32_t>(stats.threshold));
    }
    statistics.append_pair("elapsed", static_cast<uint32_t>(stats.elapsed));
    statistics.append_pair("count", static_cast<uint32_t>(stats.count));
    // The same condition as for the threshold, so the two keys appear together or not at all. It
    // is tested a second time only to keep the documented member order, with elapsed and count in
    // between.
    if (stats.threshold != 0 || stats.possible) statistics.append_pair("possible", stats.possible);
    return statistics;
}

/** The entry of the version-bits deployment at `block`. */
UniValue VersionBitsEntry(const DeploymentInfoRecord& info, const CBlockIndex& block,
                          const Consensus::VersionBitsDeployment& deployment)
{
    UniValue vip9{UniValue::JOBJ};
    // The bit is shown exactly when there are statistics, so "bit", "statistics" and "signalling"
    // come as a group. In the other states a client sees none of the three.
    if (info.stats) vip9.append_pair("bit", deployment.bit);
    vip9.append_pair("start_time", deployment.nStartTime);
    vip9.append_pair("timeout", deployment.nTimeout);
    vip9.append_pair("min_activation_height", deployment.min_activation_height);
    // The status and its starting height describe the given block, while "status_next" describes
    // the block after it. The two names differ only where a state change falls between them.
    vip9.append_pair("status", info.state_name);
    vip9.append_pair("since", info.since);
    vip9.append_pair("status_next", info.next_state_name);
    if (info.stats) {
        vip9.append_pair("statistics", StatisticsObject(*info.stats));
        std::string signalling;
        // One character is written per flag, so the length is known beforehand. The flags true,
        // false, true give "#-#", in the order in which the record holds them.
        signalling.reserve(info.signal_flags.size());
        for (const bool signalled : info.signal_flags) {
            signalling.push_back(signalled ? '#' : '-');
        }
        vip9.append_pair("signalling", std::move(signalling));
    }

    UniValue entry{UniValue::JOBJ};
    entry.append_pair("type", "vip9");
    // The height is there only when the record has an activation height; otherwise the key is
    // missing and "active" below is false.
    if (info.activation_height) entry.append_pair("height", *info.activation_height);
    // The optional is tested before it is read. As with buried deployments, the answer is for the
    // next block: with an activation height of 200, the block at 199 gives 200 <= 200 and is
    // active, the block at 198 is not.
    entry.append_pair("active", info.activation_height && *info.activation_height <= block.nHeight + 1);
    entry.append_pair("vip9", std::move(vip9));
    return entry;
}

/** The deployments object of `block`. Caller holds cs_main. */
UniValue DeploymentsObject(ChainstateManager& chainman, const CBlockIndex& block)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    UniValue deployments{UniValue::JOBJ};
    // The list fixes the order of the buried entries in the output, and a buried deployment that
    // is not named here is not reported.
    for (const Consensus::BuriedDeploymentId dep :
         {Consensus::Vip34, Consensus::Vip66, Consensus::Vip65, Consensus::Csv, Consensus::Segwit}) {
        PushBuriedDeployment(deployments, block, consensus, dep);
    }
    // The only version-bits deployment that is reported; another one would need its own lookup and
    // entry here.
    const Consensus::VersionBitsDeploymentId id{Consensus::TestDummy};
    const Consensus::VersionBitsDeployment& deployment{consensus.deployments[id]};
    // The same treatment as for a buried deployment without a height: one that can never activate
    // is left out. The test comes before the state is computed, so nothing is looked up for it.
    if (deployment.nStartTime != Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        // The state comes from the cache shared through the chainstate manager, one reason why the
        // caller has to hold cs_main for the whole object.
        const DeploymentInfoRecord info{chainman.m_versionbitscache.DeploymentInfo(block, consensus, id)};
        deployments.append_pair(VersionBitsDeploymentNames[id].name,
                                VersionBitsEntry(info, block, deployment));
    }
    return deployments;
}

} // namespace

RPCMethod getdeploymentinfo()
{
    return RPCMethod{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.\n"
        "Consensus changes for which the new rules are enforced from genesis are not listed in "
        "\"deployments\".",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"hash of current chain tip"},
             "The block hash at which to query deployment state"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "hash", "requested block hash (or tip)"},
                      {RPCResult::Type::NUM, "height", "requested block height (or tip)"},
                      {RPCResult::Type::ARR,
                       "script_flags",
                       "script verify flags for the block",
                       {
                           {RPCResult::Type::STR, "flag", "a script verify flag"},
                       }},
                      {RPCResult::Type::OBJ_DYNAMIC,
                       "deployments",
                       "",
                       {
                           {RPCResult::Type::OBJ, "xxxx", "name of the deployment", DEPLOYMENT_RESULT_DOC},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("getdeploymentinfo", "") +
                    HelpExampleJsonRpc("getdeploymentinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Taken before the block is looked up and kept to the end, so that the tip cannot
            // change between choosing the block and computing its deployments.
            MainLock lock{cs_main};
            const Chainstate& chainstate{chainman.CurrentChainstate()};
            const CBlockIndex* block;
            // An absent parameter and an explicit null both select the tip. The emptiness test
            // comes first because the handler may be called with no parameters at all, as REST
            // does.
            if (!request.params.empty() && !request.params[0].is_null()) {
                const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
                // The lookup covers the whole block tree, so a block off the active chain can be
                // queried as well; its state is then that of its own branch.
                block = chainman.m_blockman.LookupBlockIndex(hash);
                if (!block) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                // A chain without a tip ends in an internal error that carries the given text,
                // instead of a null pointer being dereferenced further down.
                block = CheckNonFatal(chainstate.m_chain.Tip(), std::source_location::current(),
                                      "active_chainstate.m_chain.Tip()");
            }

            UniValue flags{UniValue::JARR};
            // These flags are the ones that apply to the scripts of the block itself, whereas
            // "active" in the deployments looks one block ahead. Right below an activation height
            // the two can therefore differ: the rules are shown as active, yet their flags are not
            // listed until the next block.
            for (std::string& name :
                 ScriptFlagNamesOf(GetBlockScriptFlags(*block, chainman.GetConsensus()))) {
                flags.append(std::move(name));
            }
            UniValue obj{UniValue::JOBJ};
            obj.append_pair("hash", block->GetBlockHash().HexText());
            obj.append_pair("height", block->nHeight);
            obj.append_pair("script_flags", std::move(flags));
            // Built under the lock taken above, as DeploymentsObject requires, and for the same
            // entry as the hash, height and flags.
            obj.append_pair("deployments", DeploymentsObject(chainman, *block));
            return obj;
        }};
}
