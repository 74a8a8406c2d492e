// waitfornewblock, waitforblock and waitforblockheight: block the caller until
// the tip changes, becomes a given block or reaches a given height, through
// the mining interface's tip wait. Each answers with the block at which it
// stopped: the awaited one, the last tip seen when the timeout ran out, or
// the last tip seen when the node began to shut down.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blocking_waits.h>
#include <node/rpc/context.h>
#include <util/base/check.h>
#include <util/time/time.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <source_location>
#include <string>

namespace {

//! "No timeout" as the mining interface takes it; it caps the wait itself.
constexpr double NO_TIMEOUT_MS{std::numeric_limits<double>::max()};

const std::string TIMEOUT_DESCRIPTION{"Time in milliseconds to wait for a response. 0 indicates no timeout."};

//! What every wait's help says after its summary.
const std::string WAIT_HELP_TAIL{
    "\n\nReturns the current block on timeout or exit.\n\nMake sure to use no RPC "
    "timeout (zarnock-cli -rpcclienttimeout=0)\n"};

/** The timeout argument in milliseconds: 0 when absent or null; -1
 *  "Negative timeout" below 0. */
int ReadTimeout(const JSONRPCRequest& request, size_t position)
{
    if (request.params.size() <= position || request.params[position].is_null()) return 0;
    const int timeout{request.params[position].read_int<int>()};
    if (timeout < 0) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Negative timeout");
    return timeout;
}

/** The tip the wait starts from; an empty chain fails the internal check. */
interfaces::BlockRef StartingTip(interfaces::Mining& miner)
{
    const std::optional<interfaces::BlockRef> tip{miner.getTip()};
    CheckNonFatal(tip.has_value(), std::source_location::current(), "miner.getTip()");
    return *tip;
}

//! The result of all three waits.
RPCResult BlockRefResultDoc()
{
    return RPCResult{RPCResult::Type::OBJ,
                     "",
                     "",
                     {
                         {RPCResult::Type::STR_HEX, "hash", "The blockhash"},
                         {RPCResult::Type::NUM, "height", "Block height"},
                     }};
}

UniValue BlockRefObject(const interfaces::BlockRef& block)
{
    UniValue obj{UniValue::JOBJ};
    obj.append_pair("hash", block.hash.HexText());
    obj.append_pair("height", block.height);
    return obj;
}

/** Whether a wait with `timeout_ms` may block its worker: one without end
 *  only with a slot of the worker budget, which `slot` then holds, so that
 *  "stop" and other calls always find a free worker. Refused, the wait
 *  answers at once with its starting block, as after a timeout. */
bool MayBlock(std::optional<BlockingWaitSlot>& slot, int timeout_ms)
{
    if (timeout_ms != 0) return true;
    slot.emplace();
    return slot->Granted();
}

/** Waits, one tip change at a time, while `waiting` holds for the current
 *  block, until the one deadline `timeout_ms` after the start passes (0: no
 *  deadline) or the waits end for shutdown. Returns the last block seen. */
interfaces::BlockRef WaitWhile(interfaces::Mining& miner, int timeout_ms,
                               const std::function<bool(const interfaces::BlockRef&)>& waiting)
{
    interfaces::BlockRef current{StartingTip(miner)};
    const auto deadline{MockableSteadyClock::now() + std::chrono::milliseconds{timeout_ms}};
    std::optional<BlockingWaitSlot> slot;
    if (!waiting(current) || !MayBlock(slot, timeout_ms)) return current;
    while (waiting(current)) {
        double wait_ms{NO_TIMEOUT_MS};
        if (timeout_ms > 0) {
            const auto now{MockableSteadyClock::now()};
            if (now >= deadline) break;
            wait_ms = static_cast<double>(std::chrono::nanoseconds{deadline - now}.count()) / 1000000.0;
        }
        const std::optional<interfaces::BlockRef> next{miner.waitForTipChange(current.hash, wait_ms)};
        if (!next) break;
        current = *next;
    }
    return current;
}

} // namespace

RPCMethod waitfornewblock()
{
    return RPCMethod{"waitfornewblock",
                     "Waits for any new block and returns useful info about it." + WAIT_HELP_TAIL,
                     {
                         {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_DESCRIPTION},
                         {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                          "Method waits for the chain tip to differ from this."},
                     },
                     BlockRefResultDoc(),
                     RPCExamples{HelpExampleCommandLine("waitfornewblock", "1000") +
                                 HelpExampleJsonRpc("waitfornewblock", "1000")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         const int timeout{ReadTimeout(request, 0)};
                         interfaces::Mining& miner{EnsureMining(EnsureAnyNodeContext(request.context))};
                         const interfaces::BlockRef start{StartingTip(miner)};
                         const uint256 watched{request.params.size() > 1 && !request.params[1].is_null()
                                                   ? ParseHashParam(request.params[1], "current_tip")
                                                   : start.hash};
                         std::optional<BlockingWaitSlot> slot;
                         if (watched != start.hash || !MayBlock(slot, timeout)) return BlockRefObject(start);
                         const std::optional<interfaces::BlockRef> block{miner.waitForTipChange(
                             watched, timeout == 0 ? NO_TIMEOUT_MS : static_cast<double>(timeout))};
                         return BlockRefObject(block ? *block : start);
                     }};
}

RPCMethod waitforblock()
{
    return RPCMethod{
        "waitforblock",
        "Waits for a specific new block and returns useful info about it." + WAIT_HELP_TAIL,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Block hash to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_DESCRIPTION},
        },
        BlockRefResultDoc(),
        RPCExamples{HelpExampleCommandLine("waitforblock", EXAMPLE_BLOCK_HASH_ARG + " 1000") +
                    HelpExampleJsonRpc("waitforblock", EXAMPLE_BLOCK_HASH_ARG + ", 1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            const int timeout{ReadTimeout(request, 1)};
            interfaces::Mining& miner{EnsureMining(EnsureAnyNodeContext(request.context))};
            return BlockRefObject(WaitWhile(
                miner, timeout, [&](const interfaces::BlockRef& block) { return block.hash != hash; }));
        }};
}

RPCMethod waitforblockheight()
{
    return RPCMethod{
        "waitforblockheight",
        "Waits for (at least) block height and returns the height and hash\nof the current tip." +
            WAIT_HELP_TAIL,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Block height to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_DESCRIPTION},
        },
        BlockRefResultDoc(),
        RPCExamples{HelpExampleCommandLine("waitforblockheight", "100 1000") +
                    HelpExampleJsonRpc("waitforblockheight", "100, 1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int height{request.params[0].read_int<int>()};
            const int timeout{ReadTimeout(request, 1)};
            interfaces::Mining& miner{EnsureMining(EnsureAnyNodeContext(request.context))};
            return BlockRefObject(WaitWhile(
                miner, timeout, [&](const interfaces::BlockRef& block) { return block.height < height; }));
        }};
}
