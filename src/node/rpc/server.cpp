/*
 * Holds the process-wide RPC state and runs calls through the command table. Commands are
 * registered while the running flag is off; StartRPC sets it, InterruptRPC clears it and wakes
 * sleeping commands, and StopRPC may follow only then. A call goes from ExecuteRPCRequestReply to
 * dispatchRequest, which refuses it during warm-up, and on to ExecuteRPCCommand for one handler
 * after another until one accepts. Failures travel as thrown error objects, which
 * ExecuteRPCRequestReply turns into replies when asked to.
 */
#include <node/rpc/server.h>

#include <common/options/args.h>
#include <common/rpc/authcookie.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <node/rpc/server_commands.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/threads/threadinterrupt.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>

namespace {

std::atomic<bool> g_rpc_running{false};

Mutex g_warmup_mutex;
bool fRPCInWarmup{true};
std::string g_warmup_status{"RPC server started"};

std::once_flag g_interrupt_once;
std::once_flag g_stop_once;

//! Commands that wait ("stop" with a wait) sleep on it; interrupting the
//! server cuts their sleep short so that shutdown is not held.
CThreadInterrupt& RPCInterrupt()
{
    static CThreadInterrupt interrupt;
    return interrupt;
}

//! The entry of one executing command, removed however the command ends.
class ActiveCommandEntry
{
public:
    explicit ActiveCommandEntry(const std::string& method)
    {
        // The clock is read under the lock, which keeps the list ordered by start time.
        LockGuard lock{g_active_rpc_commands_mutex};
        g_active_rpc_commands.push_back({method, ActiveCommandClockNanos()});
        m_start = g_active_rpc_commands.back().start_ns;
        m_method = method;
    }
    ~ActiveCommandEntry()
    {
        LockGuard lock{g_active_rpc_commands_mutex};
        // Searched by value, since other commands may have shifted the list meanwhile. If two
        // entries agree in name and nanosecond, it does not matter which one goes.
        const auto it{std::find_if(
            g_active_rpc_commands.begin(), g_active_rpc_commands.end(),
            [&](const ActiveRPCCommand& c) { return c.start_ns == m_start && c.method == m_method; })};
        if (it != g_active_rpc_commands.end()) g_active_rpc_commands.erase(it);
    }
    ActiveCommandEntry(const ActiveCommandEntry&) = delete;
    ActiveCommandEntry& operator=(const ActiveCommandEntry&) = delete;

private:
    std::string m_method;
    int64_t m_start{0};
};

} // namespace

int64_t ActiveCommandClockNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Mutex g_active_rpc_commands_mutex;
std::vector<ActiveRPCCommand> g_active_rpc_commands;

void StartRPC()
{
    LogAtDebug(KzLog::RPC, "Starting RPC\n");
    // The old interrupt is cleared before the flag goes up, so a command that sees a running
    // server does not find its sleep already cut short.
    RPCInterrupt().clear();
    ReloadRPCDocCheck();
    g_rpc_running = true;
}

void InterruptRPC()
{
    std::call_once(g_interrupt_once, [] {
        LogAtDebug(KzLog::RPC, "Interrupting RPC\n");
        // The flag goes down before the wake-up, so a woken command finds the server stopped at
        // its next RPCInterruptionPoint.
        g_rpc_running = false;
        RPCInterrupt().trigger();
    });
}

void StopRPC()
{
    // Stands outside the call_once, so the order is checked on repeated calls too.
    Assert(!g_rpc_running);
    std::call_once(g_stop_once, [] {
        LogAtDebug(KzLog::RPC, "Stopping RPC\n");
        DeleteAuthCookie();
        LogAtDebug(KzLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning() { return g_rpc_running; }

void RPCInterruptionPoint()
{
    if (!IsRPCRunning()) throw BuildRPCErrorObject(RPC_SHUTTING_DOWN, "Shutting down");
}

bool RPCInterruptibleSleep(std::chrono::milliseconds duration)
{
    if (!IsRPCRunning()) return false;
    return RPCInterrupt().wait_for(duration);
}

void SetRPCWarmupStatus(const std::string& status)
{
    LockGuard lock{g_warmup_mutex};
    g_warmup_status = status;
}

void SetRPCWarmupFinished()
{
    LockGuard lock{g_warmup_mutex};
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool IsRPCInWarmup(std::string* status_out)
{
    LockGuard lock{g_warmup_mutex};
    if (status_out) *status_out = g_warmup_status;
    return fRPCInWarmup;
}

bool IsDeprecatedRPCFeatureEnabled(const std::string& feature)
{
    const std::vector<std::string> enabled{gArgs.GetStringOptionList("-deprecatedrpc")};
    return std::find(enabled.begin(), enabled.end(), feature) != enabled.end();
}

// ---- Command table ----

CRPCCommand::CRPCCommand(std::string category, RPCMethodFactory factory)
    : category{std::move(category)}, name{factory().m_name}, arg_names{factory().ListArgNames()},
      command_id{reinterpret_cast<intptr_t>(factory)}, method_factory{factory}
{
    // Ignores the last-handler flag and never declines, so a handler registered after it under the
    // same name is not reached. The factory runs anew for each request, so no method object is
    // kept between calls.
    handler = [factory](const JSONRPCRequest& request, UniValue& result, bool) {
        result = factory().HandleRequest(request);
        return true;
    };
}

namespace {

// The table keeps pointers to these entries, so they need static storage. They stand above
// g_rpc_table because its constructor reads them, and such objects of one source file are
// initialized in the order of their definition.
const CRPCCommand g_server_rpc_commands[]{
    {"control", &getopenrpcinfo}, {"control", &rpc_discover}, {"control", &getrpcinfo},
    {"control", &help},           {"control", &stop},         {"control", &uptime},
};

} // namespace

CRPCTable::CRPCTable()
{
    for (const CRPCCommand& command : g_server_rpc_commands)
        appendCommand(command.name, &command);
}

CRPCTable g_rpc_table;

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* command)
{
    CHECK_NONFATAL(!IsRPCRunning());
    m_commands[name].push_back(command);
}

bool CRPCTable::removeCommand(const std::string& name, const CRPCCommand* command)
{
    const auto it{m_commands.find(name)};
    if (it == m_commands.end()) return false;
    std::vector<const CRPCCommand*>& list{it->second};
    const auto removed{std::remove(list.begin(), list.end(), command)};
    if (removed == list.end()) return false;
    list.erase(removed, list.end());
    // An empty list would leave the name behind, and listCommands and IsKnownRPCMethod would still
    // report it.
    if (list.empty()) m_commands.erase(it);
    return true;
}

std::vector<std::string> CRPCTable::listCommands() const
{
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, commands] : m_commands)
        names.push_back(name);
    return names;
}

bool IsKnownRPCMethod(std::string_view name) { return g_rpc_table.Commands().contains(std::string{name}); }

std::string MethodNameForLog(const std::string& name)
{
    return IsKnownRPCMethod(name) ? name : QuoteWord(name, InputQuotes::Bare);
}

UniValue CRPCTable::dispatchRequest(const JSONRPCRequest& request) const
{
    {
        // The lock ends with this block, before a handler runs: a long command would otherwise
        // hold up other calls and the functions that read or set the warm-up state.
        LockGuard lock{g_warmup_mutex};
        if (fRPCInWarmup) throw BuildRPCErrorObject(RPC_IN_WARMUP, g_warmup_status);
    }
    const auto it{m_commands.find(request.method_name)};
    if (it != m_commands.end()) {
        const std::vector<const CRPCCommand*>& commands{it->second};
        UniValue result;
        for (size_t i = 0; i < commands.size(); ++i) {
            // With two handlers the first gets `last_handler` false and the second true. If both
            // decline, control falls through to the same error as for an unknown name.
            if (ExecuteRPCCommand(*commands[i], request, result, i + 1 == commands.size())) return result;
        }
    }
    throw BuildRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

UniValue CRPCTable::collectArgConversions(const JSONRPCRequest& request) const
{
    JSONRPCRequest copy{request};
    copy.mode = JSONRPCRequest::ARG_MAP;
    UniValue conversions{UniValue::JARR};
    for (const auto& [name, commands] : m_commands) {
        UniValue result;
        for (size_t i = 0; i < commands.size(); ++i) {
            // A declining handler passes the turn to the next; the break after the first accepting
            // one keeps a name from adding rows of several handlers.
            if (!ExecuteRPCCommand(*commands[i], copy, result, i + 1 == commands.size())) continue;
            for (const UniValue& row : result.element_values())
                conversions.append(row);
            break;
        }
    }
    return conversions;
}

bool ExecuteRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result,
                       bool last_handler)
{
    const ActiveCommandEntry entry{request.method_name};
    // The named-parameter transform is inside the block too, so its exceptions are mapped like
    // those of the handler. Error objects are of type UniValue, which neither clause catches, and
    // pass through with their code unchanged.
    try {
        if (request.params.is_object()) {
            return command.handler(TransformNamedParameters(request, command.arg_names), result,
                                   last_handler);
        }
        return command.handler(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw BuildRPCErrorObject(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, e.what());
    }
}

UniValue ExecuteRPCRequestReply(const JSONRPCRequest& request, bool catch_errors)
{
    if (!catch_errors) {
        UniValue result{g_rpc_table.dispatchRequest(request)};
        return BuildRPCReplyObject(std::move(result), UniValue{}, request.id, request.json_version);
    }
    try {
        UniValue result{g_rpc_table.dispatchRequest(request)};
        return BuildRPCReplyObject(std::move(result), UniValue{}, request.id, request.json_version);
    } catch (UniValue& error) {
        // Covers the refusals of dispatchRequest as well as errors thrown by commands. The clause
        // below is left for exceptions raised outside ExecuteRPCCommand, which has already
        // converted those of the handlers.
        return BuildRPCReplyObject(UniValue{}, std::move(error), request.id, request.json_version);
    } catch (const std::exception& e) {
        return BuildRPCReplyObject(UniValue{}, BuildRPCErrorObject(RPC_MISC_ERROR, e.what()), request.id,
                                   request.json_version);
    }
}
