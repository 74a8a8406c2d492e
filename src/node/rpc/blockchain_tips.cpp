// getchaintips: every known tip of the block tree, the active one and the end
// of every branch beside it, with the branch length and its state.
#include <node/rpc/blockchain_commands.h>

#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/validation/chainstate.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

namespace {

/** The state of a tip as the result names it. */
const char* TipStatus(const CChain& active_chain, const CBlockIndex& tip)
{
    if (active_chain.Contains(&tip)) return "active";
    if (tip.nStatus & BLOCK_FAILED_VALID) return "invalid";
    if (!tip.HaveNumChainTxs()) return "headers-only";
    const uint32_t validity{tip.nStatus & BLOCK_VALID_MASK};
    // Above the chain level only the scripts level remains: fully validated.
    if (validity >= BLOCK_VALID_SCRIPTS) return "valid-fork";
    if (validity >= BLOCK_VALID_TREE) return "valid-headers";
    return "unknown";
}

/** The tips of the block tree: the entries outside the active chain that no
 *  such entry builds on, and the active tip; highest first, equal heights in
 *  ascending order of address. Caller holds cs_main. */
std::vector<const CBlockIndex*> FindTips(const node::BlockManager& blockman, const CChain& active_chain)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // Most entries sit on the active chain, so the side entries and their
    // parents are few: the walk over the map is the cost of the call.
    std::vector<const CBlockIndex*> side;
    std::unordered_set<const CBlockIndex*> parents;
    for (const auto& [hash, entry] : blockman.m_block_index) {
        if (entry.nHeight >= 0 && entry.nHeight <= active_chain.Height() &&
            active_chain[entry.nHeight] == &entry) {
            continue;
        }
        side.push_back(&entry);
        parents.insert(entry.pprev);
    }
    std::vector<const CBlockIndex*> tips;
    for (const CBlockIndex* entry : side) {
        if (!parents.contains(entry)) tips.push_back(entry);
    }
    if (const CBlockIndex * active_tip{active_chain.Tip()}) tips.push_back(active_tip);
    std::sort(tips.begin(), tips.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return std::less<const CBlockIndex*>{}(a, b);
    });
    return tips;
}

} // namespace

RPCMethod getchaintips()
{
    return RPCMethod{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as "
        "orphaned "
        "branches.",
        {},
        RPCResult{
            RPCResult::Type::ARR,
            "",
            "",
            {{RPCResult::Type::OBJ,
              "",
              "",
              {
                  {RPCResult::Type::NUM, "height", "height of the chain tip"},
                  {RPCResult::Type::STR_HEX, "hash", "block hash of the tip"},
                  {RPCResult::Type::NUM, "branchlen",
                   "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                  {RPCResult::Type::STR, "status",
                   "status of the chain, \"active\" for the main chain\n"
                   "Possible values for status:\n"
                   "1.  \"invalid\"               This branch contains at least one invalid block\n"
                   "2.  \"headers-only\"          Not all blocks for this branch are available, but the "
                   "headers are valid\n"
                   "3.  \"valid-headers\"         All blocks are available for this branch, but they were "
                   "never fully validated\n"
                   "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully "
                   "validated\n"
                   "5.  \"active\"                This is the tip of the active main chain, which is "
                   "certainly valid"},
              }}}},
        RPCExamples{HelpExampleCommandLine("getchaintips", "") + HelpExampleJsonRpc("getchaintips", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            MainLock lock{cs_main};
            const CChain& active_chain{chainman.CurrentChainstate().m_chain};
            const std::vector<const CBlockIndex*> tips{FindTips(chainman.m_blockman, active_chain)};
            UniValue result{UniValue::JARR};
            result.reserve_values(tips.size());
            for (const CBlockIndex* tip : tips) {
                UniValue obj{UniValue::JOBJ};
                obj.append_pair("height", tip->nHeight);
                obj.append_pair("hash", tip->GetBlockHash().HexText());
                const CBlockIndex* fork{active_chain.FindIntersection(tip)};
                obj.append_pair("branchlen", tip->nHeight - (fork ? fork->nHeight : -1));
                obj.append_pair("status", TipStatus(active_chain, *tip));
                result.append(std::move(obj));
            }
            return result;
        }};
}
