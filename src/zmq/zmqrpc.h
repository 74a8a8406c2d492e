// The RPC command of the ZeroMQ notifications.
#ifndef ZARNOCK_ZMQ_ZMQRPC_H
#define ZARNOCK_ZMQ_ZMQRPC_H

class CRPCTable;

/** Registers getzmqnotifications in `table`, whether or not any notifier is
 *  configured; before the RPC server runs. */
void AddZMQRPCCommands(CRPCTable& table);

#endif // ZARNOCK_ZMQ_ZMQRPC_H
