// The server's control commands "stop", "uptime" and "getrpcinfo".
#include <node/rpc/server.h>
#include <node/rpc/server_commands.h>

#include <common/startup/system.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <chrono>
#include <mutex>
#include <utility>

// The handler nests two checks: the inner one requires that a shutdown callback is set, the outer
// one that calling it returned true. CHECK_NONFATAL throws when its condition fails, so the client
// then gets an error instead of the stopping text.
RPCMethod stop()
{
    // Static storage lets the handler use the string without capturing it, and keeps it alive
    // after this function has returned, when the handler runs. The help text is built from the
    // same string, so the documented reply and the real one cannot drift apart.
    static const std::string RESULT{"Vornalith stopping"};
    return RPCMethod{"stop",
                     "Request a graceful shutdown of Vornalith.",
                     {
                         {"wait", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, "how long to wait in ms",
                          RPCArgOptions{.hidden = true}},
                     },
                     RPCResult{RPCResult::Type::STR, "", "A string with the content '" + RESULT + "'"},
                     RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest& jsonRequest) -> UniValue {
                         // The shutdown is requested before any wait, so the
                         // reply is delayed while the node begins to stop.
                         CHECK_NONFATAL(
                             (CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
                         // An absent or non-numeric argument means no wait and raises no error
                         // here. The value is widened to 64 bits before it is multiplied: 250 ms
                         // becomes 250 * 1000 = 250000 microseconds, and large int values do not
                         // overflow.
                         if (!jsonRequest.params.empty() && jsonRequest.params[0].is_number()) {
                             const int64_t wait_ms{jsonRequest.params[0].read_int<int>()};
                             // The whole wait: the shutdown it just requested
                             // interrupts the server, and that must not cut
                             // the reply short.
                             BlockingSleep(std::chrono::microseconds{wait_ms * 1000});
                         }
                         return RESULT;
                     }};
}

RPCMethod uptime()
{
    return RPCMethod{
        "uptime",
        "Returns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCExamples{HelpExampleCommandLine("uptime", "") + HelpExampleJsonRpc("uptime", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // duration_cast cuts toward zero and does not round, so an uptime of 59.9 seconds
            // would be reported as 59.
            return std::chrono::duration_cast<std::chrono::seconds>(ProcessUptime()).count();
        }};
}

RPCMethod getrpcinfo()
{
    return RPCMethod{
        "getrpcinfo",
        "Returns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "active_commands",
                       "All active commands",
                       {
                           {RPCResult::Type::OBJ,
                            "",
                            "Information about an active command",
                            {
                                {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                            }},
                       }},
                      {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                  }},
        RPCExamples{HelpExampleCommandLine("getrpcinfo", "") + HelpExampleJsonRpc("getrpcinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            UniValue active{UniValue::JARR};
            {
                // The list is shared with the threads that run commands, so it must not change
                // during the walk. The inner block releases the lock as soon as the entries are
                // copied into JSON; the rest of the reply is built without holding up other
                // commands.
                LockGuard lock{g_active_rpc_commands_mutex};
                for (const ActiveRPCCommand& command : g_active_rpc_commands) {
                    // The clock is read afresh for each entry, so the durations in one reply are
                    // not taken at a single instant. The difference has meaning only if `start_ns`
                    // came from this same clock.
                    const int64_t now_ns{ActiveCommandClockNanos()};
                    UniValue entry{UniValue::JOBJ};
                    entry.append_pair("method", command.method);
                    // Nanoseconds to whole microseconds by integer division: 1234567 ns gives
                    // 1234, and a command younger than 1000 ns shows 0.
                    entry.append_pair("duration", (now_ns - command.start_ns) / 1000);
                    active.append(std::move(entry));
                }
            }
            UniValue result{UniValue::JOBJ};
            // `active` is moved from here and must not be read afterwards.
            result.append_pair("active_commands", std::move(active));
            result.append_pair("logpath", fs::PathToUtf8(GetGlobalLogger().m_file_path));
            return result;
        }};
}
