/*
 * Reports the active ZeroMQ notifiers over RPC. AddZMQRPCCommands enters the static command array
 * in the RPC table, and the handler built by getzmqnotifications reads g_zmq_interface afresh on
 * each call, so registering needs no interface to exist yet.
 */
#include <zmq/zmqrpc.h>

#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqnotificationinterface.h>

namespace {

RPCMethod getzmqnotifications()
{
    return RPCMethod{
        "getzmqnotifications",
        "Returns information about the active ZeroMQ notifications.\n",
        {},
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "",
                       "",
                       {
                           {RPCResult::Type::STR, "type", "Type of notification"},
                           {RPCResult::Type::STR, "address", "Address of the publisher"},
                           {RPCResult::Type::NUM, "hwm", "Outbound message high water mark"},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("getzmqnotifications", "") +
                    HelpExampleJsonRpc("getzmqnotifications", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // Starts as an array so that a node without a ZeroMQ interface answers [] rather than
            // null or an error.
            UniValue result{UniValue::JARR};
            // Set while the server answers only with its warm-up error and
            // reset only after the server stopped: it cannot change here.
            if (g_zmq_interface == nullptr) return result;
            // Nothing is merged by address: two notifiers sharing one socket address give two
            // objects with the same "address".
            for (const CZMQAbstractNotifier* notifier : g_zmq_interface->ListActiveNotifiers()) {
                UniValue entry{UniValue::JOBJ};
                // The keys and value types here must stay in step with the RPCResult declared
                // above.
                entry.set_member("type", UniValue{notifier->GetType()});
                entry.set_member("address", UniValue{notifier->GetAddress()});
                entry.set_member("hwm", UniValue{static_cast<int64_t>(notifier->GetOutboundMessageHighWaterMark())});
                result.append(entry);
            }
            return result;
        }};
}

const CRPCCommand g_zmq_rpc_commands[]{
    {"zmq", &getzmqnotifications},
};

} // namespace

void AddZMQRPCCommands(CRPCTable& table)
{
    // The table is handed the address of each entry, which stays valid because the array has
    // static storage; a local array would leave dangling pointers if the table keeps them.
    for (const CRPCCommand& command : g_zmq_rpc_commands)
        table.appendCommand(command.name, &command);
}
