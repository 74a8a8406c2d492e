// The node-control commands. None keeps state between calls; setmocktime is
// the only one that takes cs_main, and mockscheduler blocks its worker until
// the validation queue has drained.
#include <node/rpc/node.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/interfaces/echo.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <crypto/memory/lockedpool.h>
#include <node/index/base.h>
#include <node/index/blockfilterindex.h>
#include <node/index/coinstatsindex.h>
#include <node/index/txindex.h>
#include <node/index/txospenderindex.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using Type = RPCResult::Type;

const std::string EPOCH_TIME_TEXT{"UNIX epoch time"};

std::string Examples(const std::string& method, const std::string& args = "")
{
    return HelpExampleCommandLine(method, args) + HelpExampleJsonRpc(method, args);
}

// ---- mock time ----

RPCMethod setmocktime()
{
    return RPCMethod{"setmocktime",
                     "Set the local time to given timestamp (-regtest only)\n",
                     {
                         {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                          EPOCH_TIME_TEXT + "\nPass 0 to go back to using the system time."},
                     },
                     RPCResult{Type::JSON_NULL, "", ""},
                     RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         if (!GetChainParams().AllowsMockTime())
                             throw std::runtime_error{
                                 "setmocktime is for regression testing (-regtest mode) only"};
                         // Holders of cs_main see the clock and the clients' copies change together.
                         MainLock lock{cs_main};
                         const int64_t time{request.params[0].read_int<int64_t>()};
                         constexpr uint64_t max_time{std::numeric_limits<uint32_t>::max()};
                         if (static_cast<uint64_t>(time) > max_time) {
                             throw BuildRPCErrorObject(
                                 RPC_INVALID_PARAMETER,
                                 tinyformat::FormatToString("Mocktime must be in the range [0, %s], not %s.",
                                                            max_time, time));
                         }
                         SetMockTime(std::chrono::seconds{time});
                         const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
                         for (const auto& client : node_context.chain_clients)
                             client->setWalletMockTime(time);
                         return UniValue{};
                     }};
}

RPCMethod mockscheduler()
{
    return RPCMethod{"mockscheduler",
                     "Bump the scheduler into the future (-regtest only)\n",
                     {
                         {"delta_time", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                          "Number of seconds to forward the scheduler into the future."},
                     },
                     RPCResult{Type::JSON_NULL, "", ""},
                     RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         if (!GetChainParams().AllowsMockTime())
                             throw std::runtime_error{
                                 "mockscheduler is for regression testing (-regtest mode) only"};
                         const int64_t delta{request.params[0].read_int<int64_t>()};
                         if (static_cast<uint64_t>(delta) - 1 > 3599)
                             throw std::runtime_error{"delta_time must be between 1 and 3600 seconds (1 hr)"};
                         const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
                         CHECK_NONFATAL(node_context.scheduler)->ForwardMockTime(std::chrono::seconds{delta});
                         // The tasks made due may post notifications; the caller sees their effects.
                         CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
                         for (const auto& client : node_context.chain_clients)
                             client->schedulerMockForward(std::chrono::seconds{delta});
                         return UniValue{};
                     }};
}

// ---- locked memory ----

UniValue LockedPoolStatsObject()
{
    const LockedPool::PoolStats stats{LockedPool::GlobalPool().GetStats()};
    UniValue locked{UniValue::JOBJ};
    locked.append_pair("used", uint64_t{stats.used});
    locked.append_pair("free", uint64_t{stats.free});
    locked.append_pair("total", uint64_t{stats.total});
    locked.append_pair("locked", uint64_t{stats.locked});
    locked.append_pair("chunks_used", uint64_t{stats.chunks_used});
    locked.append_pair("chunks_free", uint64_t{stats.chunks_free});
    UniValue result{UniValue::JOBJ};
    result.append_pair("locked", std::move(locked));
    return result;
}

RPCMethod getmemoryinfo()
{
    return RPCMethod{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if "
             "compiled with glibc)."},
        },
        {
            RPCResult{
                "mode \"stats\"",
                Type::OBJ,
                "",
                "",
                {
                    {Type::OBJ,
                     "locked",
                     "Information about locked memory manager",
                     {
                         {Type::NUM, "used", "Number of bytes used"},
                         {Type::NUM, "free", "Number of bytes available in current arenas"},
                         {Type::NUM, "total", "Total number of bytes managed"},
                         {Type::NUM, "locked",
                          "Amount of bytes that succeeded locking. If this number is smaller than total, "
                          "locking pages failed at some point and key data could be swapped to disk."},
                         {Type::NUM, "chunks_used", "Number allocated chunks"},
                         {Type::NUM, "chunks_free", "Number unused chunks"},
                     }},
                }},
            RPCResult{"mode \"mallocinfo\"", Type::STR, "", "\"<malloc version=\"1\">...\""},
        },
        RPCExamples{Examples("getmemoryinfo")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string_view mode{self.ArgValue<std::string_view>(0)};
            if (mode == "stats") return LockedPoolStatsObject();
            if (mode == "mallocinfo")
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "mallocinfo mode not available");
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "unknown mode " + QuoteWord(mode, InputQuotes::Bare));
        }};
}

// ---- logging categories ----

//! Each name takes effect as it is read, so a failure keeps the changes
//! made before it.
void ApplyLogCategoryList(UniValue categories, bool turn_on)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    for (const UniValue& category : categories.as_array().element_values()) {
        const std::string& name{category.get_str()};
        const bool known{turn_on ? logger.EnableCategory(std::string_view{name})
                                 : logger.DisableCategory(std::string_view{name})};
        if (!known) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "unknown logging category " + QuoteWord(name, InputQuotes::Bare));
        }
    }
}

RPCMethod logging()
{
    return RPCMethod{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently "
        "being "
        "debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists "
        "above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            GetGlobalLogger().LogCategoriesText() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include",
             RPCArg::Type::ARR,
             RPCArg::Presence::OMITTABLE,
             "The categories to add to debug logging",
             {
                 {"include_category", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "the valid logging category"},
             }},
            {"exclude",
             RPCArg::Type::ARR,
             RPCArg::Presence::OMITTABLE,
             "The categories to remove from debug logging",
             {
                 {"exclude_category", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "the valid logging category"},
             }},
        },
        RPCResult{Type::OBJ_DYNAMIC,
                  "",
                  "keys are the logging categories, and values indicates its status",
                  {
                      {Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"},
                  }},
        RPCExamples{HelpExampleCommandLine("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                    HelpExampleJsonRpc("logging", "[\"all\"], [\"leveldb\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            if (request.params[0].is_array()) ApplyLogCategoryList(request.params[0], true);
            if (request.params[1].is_array()) ApplyLogCategoryList(request.params[1], false);
            UniValue result{UniValue::JOBJ};
            for (const KzLog::CategoryState& state : GetGlobalLogger().GetCategoryList())
                result.append_pair(state.category, state.active);
            return result;
        }};
}

// ---- index status ----

UniValue IndexStatusObject(const IndexSyncSummary& summary, const std::string& filter)
{
    UniValue result{UniValue::JOBJ};
    if (!filter.empty() && filter != summary.name) return result;
    UniValue entry{UniValue::JOBJ};
    entry.append_pair("synced", summary.synced);
    entry.append_pair("best_block_height", int64_t{summary.best_block_height});
    result.append_pair(summary.name, std::move(entry));
    return result;
}

RPCMethod getindexinfo()
{
    return RPCMethod{
        "getindexinfo",
        "Returns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Filter results for an index with a specific name."},
        },
        RPCResult{Type::OBJ_DYNAMIC,
                  "",
                  "",
                  {
                      {Type::OBJ,
                       "name",
                       "The name of the index",
                       {
                           {Type::BOOL, "synced", "Whether the index is synced or not"},
                           {Type::NUM, "best_block_height", "The block height to which the index is synced"},
                       }},
                  }},
        RPCExamples{Examples("getindexinfo") + HelpExampleCommandLine("getindexinfo", "txindex") +
                    HelpExampleJsonRpc("getindexinfo", "\"txindex\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string filter{self.OptionalArg<std::string_view>(0).value_or("")};
            UniValue result{UniValue::JOBJ};
            if (g_txindex) result.merge_members(IndexStatusObject(g_txindex->GetSyncSummary(), filter));
            if (g_coin_statistics_index) {
                result.merge_members(IndexStatusObject(g_coin_statistics_index->GetSyncSummary(), filter));
            }
            if (g_output_spender_index) {
                result.merge_members(IndexStatusObject(g_output_spender_index->GetSyncSummary(), filter));
            }
            ForEachBlockFilterIndex([&result, &filter](const BlockFilterIndex& index) {
                result.merge_members(IndexStatusObject(index.GetSyncSummary(), filter));
            });
            return result;
        }};
}

// ---- echo commands ----

RPCMethod echo(const std::string& name)
{
    std::vector<RPCArg> args;
    for (int i = 0; i < 10; ++i) {
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "",
                          RPCArgOptions{.skip_type_check = true});
    }
    return RPCMethod{
        name,
        "Simply echo back the input arguments. This command is for testing.\n"
        "\n"
        "It will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\n"
        "The difference between echo and echojson is that echojson has argument conversion enabled in the "
        "client-side table in zarnock-cli and the GUI. There is no server-side difference.",
        std::move(args),
        RPCResult{Type::ANY, "", "Returns whatever was passed in"},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            if (request.params[9].is_string()) {
                CHECK_NONFATAL(request.params[9].get_str() != "trigger_internal_bug");
            }
            return request.params;
        }};
}

RPCMethod echo() { return echo("echo"); }
RPCMethod echojson() { return echo("echojson"); }

RPCMethod echoipc()
{
    return RPCMethod{
        "echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {
            {"arg", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The string to echo"},
        },
        RPCResult{Type::STR, "echo", "The echoed string."},
        RPCExamples{Examples("echoipc", "\"Hello world\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            interfaces::Init& init{*CHECK_NONFATAL(node_context.init)};
            // This program has no inter-process interface, so the echo object
            // is always a local one made by the init object.
            const std::unique_ptr<interfaces::Echo> echo_object{init.makeEcho()};
            return CHECK_NONFATAL(echo_object)->echo(request.params[0].get_str());
        }};
}

} // namespace

void AppendNodeControlRPCCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo}, {"control", &logging}, {"util", &getindexinfo}, {"hidden", &setmocktime},
        {"hidden", &mockscheduler},  {"hidden", &echo},     {"hidden", &echojson},   {"hidden", &echoipc},
    };
    for (const CRPCCommand& command : commands)
        table.appendCommand(command.name, &command);
}
