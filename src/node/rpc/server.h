// The RPC server: its process-wide state (running, warm-up, deprecated
// features, the interruption point of long commands) and the command table
// through which every JSON-RPC call is dispatched.
//
// The running flag is an atomic; the warm-up fields sit under their own
// mutex, and the list of active commands under another; the two mutexes are
// never held together. The table has no lock: it changes only while the
// server is not running, and only reads happen while it runs.
#ifndef ZARNOCK_NODE_RPC_SERVER_H
#define ZARNOCK_NODE_RPC_SERVER_H

#include <common/rpc/request.h>
#include <node/rpc/named_params.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <util/threads/sync.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// ---- Server state ----

/** Logs and sets the running flag. */
void StartRPC();
/** Clears the running flag (long commands stop at their next interruption
 *  point) and wakes commands that wait; the body runs once per process. */
void InterruptRPC();
/** After InterruptRPC (assertion): deletes the cookie file; the body runs
 *  once per process. */
void StopRPC();
bool IsRPCRunning();
/** Returns while the server runs; otherwise throws the error object -9
 *  "Shutting down". */
void RPCInterruptionPoint();
/** Sleeps up to `duration`, cut short when the server is interrupted; true
 *  when the whole time passed. */
bool RPCInterruptibleSleep(std::chrono::milliseconds duration);

/** The text of the -28 refusal while the node starts. */
void SetRPCWarmupStatus(const std::string& status);
/** Ends the warm-up; a second call is a programming error (assertion). */
void SetRPCWarmupFinished();
/** Whether the node is still starting; copies the status text when
 *  `status_out` is not null. */
bool IsRPCInWarmup(std::string* status_out);

/** Whether one -deprecatedrpc value equals `feature` exactly. */
bool IsDeprecatedRPCFeatureEnabled(const std::string& feature);

// ---- Command table ----

using RPCCommandHandler =
    std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
using RPCMethodFactory = RPCMethod (*)();

class CRPCCommand
{
public:
    /** A command built from a method factory: its name and argument names
     *  come from the method, and every call builds a fresh method. */
    CRPCCommand(std::string category, RPCMethodFactory factory);
    /** A command with a bare handler (no factory). */
    CRPCCommand(std::string category, std::string name, RPCCommandHandler handler, RPCArgNames arg_names,
                intptr_t command_id)
        : category{std::move(category)}, name{std::move(name)}, handler{std::move(handler)},
          arg_names{std::move(arg_names)}, command_id{command_id}
    {}

    std::string category;
    std::string name;
    RPCCommandHandler handler;
    RPCArgNames arg_names;
    intptr_t command_id;
    RPCMethodFactory method_factory{nullptr};
};

/** One command that is executing: its name and its start on the monotonic
 *  clock in nanoseconds. */
struct ActiveRPCCommand
{
    std::string method;
    int64_t start_ns;
};

/** The monotonic clock of ActiveRPCCommand::start_ns. */
int64_t ActiveCommandClockNanos();

/** The commands executing now, oldest first, under the mutex. */
extern Mutex g_active_rpc_commands_mutex;
extern std::vector<ActiveRPCCommand> g_active_rpc_commands;

class CRPCTable
{
public:
    /** A table holding the server's own commands. */
    CRPCTable();

    /** Registers `command` (which must outlive the registration) under
     *  `name`; NonFatalCheckError "!IsRPCRunning()" while the server runs. */
    void appendCommand(const std::string& name, const CRPCCommand* command);
    /** Removes every registration of `command` under `name`; false when there
     *  is none. Only while the server does not run. */
    bool removeCommand(const std::string& name, const CRPCCommand* command);
    /** The method names, byte-wise ascending. */
    std::vector<std::string> listCommands() const;

    /** Runs the request: -28 during warm-up, -32601 for an unknown name or
     *  when every handler declines, else the first accepting handler's
     *  value. Failures are thrown as error objects. */
    UniValue dispatchRequest(const JSONRPCRequest& request) const;

    /** The listing (empty `command`) or one command's full help text, without
     *  a final line break. */
    std::string composeHelp(const std::string& command, const JSONRPCRequest& helpreq) const;
    /** Every command's argument-conversion rows, in table order. */
    UniValue collectArgConversions(const JSONRPCRequest& request) const;

    /** The commands under each name, in registration order. */
    const std::map<std::string, std::vector<const CRPCCommand*>>& Commands() const { return m_commands; }

private:
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands;
};

extern CRPCTable g_rpc_table;

/** Whether g_rpc_table holds a command of this name (a KnownMethodTest). */
bool IsKnownRPCMethod(std::string_view name);

/** How a log line names the method of a call: as written when it is a
 *  command of g_rpc_table, else through QuoteWord, bare, since it may be
 *  anything the caller pasted there. */
std::string MethodNameForLog(const std::string& name);

/** Runs one command with its active-command entry, the named-parameter
 *  transform and the mapping of exceptions to error objects (-3 for a JSON
 *  type error, -1 with the text for other exceptions). */
bool ExecuteRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result,
                       bool last_handler);

/** The reply object for `request`, dispatched through g_rpc_table. With
 *  `catch_errors` every failure becomes an error reply; without, failures
 *  are thrown. */
UniValue ExecuteRPCRequestReply(const JSONRPCRequest& request, bool catch_errors);

#endif // ZARNOCK_NODE_RPC_SERVER_H
