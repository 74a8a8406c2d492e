// The wallet's command table, which the wallet loader registers with the
// node's RPC table, and the method factories of the wallet management
// commands. Each factory builds its command's method anew on every call.
#ifndef ZARNOCK_WALLET_RPC_WALLET_H
#define ZARNOCK_WALLET_RPC_WALLET_H

#include <node/rpc/server.h>
#include <node/rpc/util.h>

#include <span>
#include <string>

namespace wallet {

/** The rows of the wallet commands, in table order. Built on the first call
 *  (concurrent first callers wait; a failure while building leaves the table
 *  unbuilt for the next call to try again) and the same span afterwards. */
std::span<const CRPCCommand> WalletRpcCommands();

RPCMethod abandontransaction();
RPCMethod abortrescan();
RPCMethod addhdkey();
RPCMethod backupwallet();
RPCMethod bumpfee();
RPCMethod createwallet();
RPCMethod createwalletdescriptor();
RPCMethod derivehdkey();
RPCMethod encryptwallet();
RPCMethod exportwatchonlywallet();
RPCMethod fundrawtransaction();
RPCMethod getaddressesbylabel();
RPCMethod getaddressinfo();
RPCMethod getbalance();
RPCMethod getbalances();
RPCMethod gethdkeys();
RPCMethod getnewaddress();
RPCMethod getrawchangeaddress();
RPCMethod getreceivedbyaddress();
RPCMethod getreceivedbylabel();
RPCMethod gettransaction();
RPCMethod getwalletinfo();
RPCMethod importdescriptors();
RPCMethod importprunedfunds();
RPCMethod keypoolrefill();
RPCMethod listaddressgroupings();
RPCMethod listdescriptors();
RPCMethod listlabels();
RPCMethod listlockunspent();
RPCMethod listreceivedbyaddress();
RPCMethod listreceivedbylabel();
RPCMethod listsinceblock();
RPCMethod listtransactions();
RPCMethod listunspent();
RPCMethod listwalletdir();
RPCMethod listwallets();
RPCMethod loadwallet();
RPCMethod lockunspent();
RPCMethod migratewallet();
RPCMethod psbtbumpfee();
RPCMethod removeprunedfunds();
RPCMethod rescanblockchain();
RPCMethod restorewallet();
RPCMethod send();
RPCMethod sendall();
RPCMethod sendmany();
RPCMethod sendtoaddress();
RPCMethod setlabel();
RPCMethod setwalletflag();
RPCMethod signmessage();
RPCMethod signrawtransactionwithwallet();
RPCMethod simulaterawtransaction();
RPCMethod unloadwallet();
RPCMethod walletcreatefundedpsbt();
RPCMethod walletdisplayaddress();
RPCMethod walletlock();
RPCMethod walletpassphrase();
RPCMethod walletpassphrasechange();
RPCMethod walletprocesspsbt();

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_WALLET_H
