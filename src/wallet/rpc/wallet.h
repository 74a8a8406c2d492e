// The wallet's command table, which the wallet loader registers with the
// node's RPC table, and the method factories of the wallet management
// commands. Each factory builds its command's method anew on every call.
#ifndef ZARNOCK_WALLET_RPC_WALLET_H
#define ZARNOCK_WALLET_RPC_WALLET_H

#include <node/rpc/server.h>
#include <node/rpc/util.h>

#include <span>

namespace wallet {

/** The rows of the wallet commands, in table order. Built on the first call
 *  (concurrent first callers wait; a failure while building leaves the table
 *  unbuilt for the next call to try again) and the same span afterwards. */
std::span<const CRPCCommand> WalletRpcCommands();

RPCMethod createwallet();
RPCMethod exportwatchonlywallet();
RPCMethod getwalletinfo();
RPCMethod listwalletdir();
RPCMethod listwallets();
RPCMethod loadwallet();
RPCMethod migratewallet();
RPCMethod setwalletflag();
RPCMethod unloadwallet();

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_WALLET_H
