// The blockchain command table and its simple chain queries: the height, the
// tip hash, the hash at a height, the tip's difficulty, and the wait for the
// validation-signal queue.
#include <node/rpc/blockchain.h>
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>

#include <cstdint>
#include <source_location>

// Expands the compact target in nBits: the top byte is a base-256 exponent, the low three bytes
// the mantissa. The result is the ratio of the target 0x1d00ffff to this one, so a smaller target
// gives a larger difficulty.
double ComputeDifficulty(const CBlockIndex& blockindex)
{
    int shift{static_cast<int>((blockindex.nBits >> 24) & 0xff)};
    double difficulty{65535.0 / static_cast<double>(blockindex.nBits & 0x00ffffff)};
    // Each exponent step below 29 makes the target 256 times smaller. For 0x1b0404cb the mantissa
    // ratio is 65535 / 263371, about 0.2488, and two steps multiply it by 65536 to about 16307.42;
    // 0x1d00ffff needs no step and gives exactly 1.
    while (shift < 29) {
        difficulty *= 256.0;
        ++shift;
    }
    // The opposite case, a target above the reference: 0.00390625 is 1/256, which a double holds
    // exactly, so the scaling adds no rounding error of its own. At most one of the two loops
    // runs.
    while (shift > 29) {
        difficulty *= 0.00390625;
        --shift;
    }
    return difficulty;
}

namespace {

// Returns a reference into the current chainstate, not a copy. The commands below take cs_main
// before calling it and finish with the chain before releasing the lock; a new caller has to do
// the same.
const CChain& ActiveChain(const ChainstateManager& chainman) { return chainman.CurrentChainstate().m_chain; }

RPCMethod getblockcount()
{
    return RPCMethod{
        "getblockcount",
        "Returns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The current block count"},
        RPCExamples{HelpExampleCommandLine("getblockcount", "") + HelpExampleJsonRpc("getblockcount", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Held until the handler returns, so the height is read while no other thread holding
            // cs_main can move the tip. The chain manager is looked up first, so a failed lookup
            // throws without having taken the lock.
            MainLock lock{cs_main};
            return ActiveChain(chainman).Height();
        }};
}

RPCMethod getbestblockhash()
{
    return RPCMethod{"getbestblockhash",
                     "Returns the hash of the best (tip) block in the most-work fully-validated chain.\n",
                     {},
                     RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"},
                     RPCExamples{HelpExampleCommandLine("getbestblockhash", "") +
                                 HelpExampleJsonRpc("getbestblockhash", "")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         ChainstateManager& chainman{EnsureAnyChainman(request.context)};
                         MainLock lock{cs_main};
                         // An empty chain has no tip to name: the internal check fails
                         // the call, under the name getdifficulty's check gives it,
                         // instead of reading past the chain.
                         const CBlockIndex* tip{CheckNonFatal(ActiveChain(chainman).Tip(),
                                                              std::source_location::current(),
                                                              "chainman.ActiveChain().Tip()")};
                         // The text is built while the lock is still held, and only that text
                         // leaves the handler, not the index pointer.
                         return tip->GetBlockHash().HexText();
                     }};
}

RPCMethod getblockhash()
{
    return RPCMethod{"getblockhash",
                     "Returns hash of block in best-block-chain at height provided.\n",
                     {
                         {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The height index"},
                     },
                     RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"},
                     RPCExamples{HelpExampleCommandLine("getblockhash", "1000") +
                                 HelpExampleJsonRpc("getblockhash", "1000")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         ChainstateManager& chainman{EnsureAnyChainman(request.context)};
                         // One lock spans the bounds check and the lookup. Were it released
                         // between them, a reorganisation could shorten the chain and leave a
                         // checked height without a block.
                         MainLock lock{cs_main};
                         const CChain& active_chain{ActiveChain(chainman)};
                         // A value that is not an integer, or does not fit an int, throws from the
                         // getter before the range test.
                         const int height{request.params[0].read_int<int>()};
                         // Both ends are valid heights: with the tip at 100, 0 and 100 are
                         // accepted while -1 and 101 fail. The lookup below dereferences its
                         // result without a further test and relies on this check.
                         if (height < 0 || height > active_chain.Height()) {
                             throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Block height out of range");
                         }
                         return active_chain[height]->GetBlockHash().HexText();
                     }};
}

RPCMethod getdifficulty()
{
    return RPCMethod{
        "getdifficulty",
        "Returns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "",
                  "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        RPCExamples{HelpExampleCommandLine("getdifficulty", "") + HelpExampleJsonRpc("getdifficulty", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            MainLock lock{cs_main};
            // The check names the tip of the active chain as the command's
            // documentation does.
            const CBlockIndex* tip{CheckNonFatal(ActiveChain(chainman).Tip(), std::source_location::current(),
                                                 "chainman.ActiveChain().Tip()")};
            // Works from the nBits of the tip itself, so the answer describes the newest block of
            // the active chain and not the target required of the next one.
            return ComputeDifficulty(*tip);
        }};
}

// Takes no cs_main, unlike the other four commands defined here. It blocks until queued callbacks
// have run, and a callback that needs that lock could never finish while this thread held it.
RPCMethod syncwithvalidationinterfacequeue()
{
    return RPCMethod{
        "syncwithvalidationinterfacequeue",
        "Waits for the validation interface queue to catch up on everything that was there when we "
        "entered this function.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("syncwithvalidationinterfacequeue", "") +
                    HelpExampleJsonRpc("syncwithvalidationinterfacequeue", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The signals object is reached through a pointer in the node context; the check turns
            // a null one into a failed call instead of a null dereference.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            // A null value, as the declared JSON_NULL result requires: the command's only effect
            // is that the caller has waited.
            return UniValue{};
        }};
}

} // namespace

// Registers the commands of the blockchain group, including many whose functions are not defined
// here. A command becomes callable through this table only by an entry in the list, which pairs a
// category with the function that builds its RPCMethod.
void AppendBlockchainRPCCommands(CRPCTable& table)
{
    // Built once, on the first call (a function-local static is initialised
    // under the language's one-time guard); the table keeps pointers to it.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &checkrecycleindex},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
    };
    // The loop variable has to be a reference: the table receives its address, and the address of
    // a per-iteration copy would dangle as soon as the iteration ended.
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
