// The raw-transaction command family: fetching a transaction the node holds,
// decoding and building raw transactions and scripts, combining and signing
// raw transactions with given keys, and creating new PSBTs; and the two
// smaller families beside it, message signing with bare keys and
// transaction-output proofs.
#ifndef ZARNOCK_NODE_RPC_RAWTRANSACTION_H
#define ZARNOCK_NODE_RPC_RAWTRANSACTION_H

#include <node/rpc/util.h>

#include <vector>

class CRPCTable;

/** Registers the raw-transaction commands of category "rawtransactions" in
 *  table order. Before the RPC server runs. */
void AppendRawTransactionRPCCommands(CRPCTable& table);
/** Registers verifymessage and signmessagewithprivkey ("util"). */
void AppendSignMessageRPCCommands(CRPCTable& table);
/** Registers gettxoutproof and verifytxoutproof ("blockchain"). */
void AppendTxoutProofRPCCommands(CRPCTable& table);

//! The five arguments createrawtransaction and createpsbt share: inputs,
//! outputs, locktime, replaceable, version.
std::vector<RPCArg> RawTxCreationArgs();

RPCMethod getrawtransaction();
RPCMethod createrawtransaction();
RPCMethod decoderawtransaction();
RPCMethod decodescript();
RPCMethod combinerawtransaction();
RPCMethod signrawtransactionwithkey();
RPCMethod combinepsbt();
RPCMethod finalizepsbt();
RPCMethod createpsbt();
RPCMethod analyzepsbt();
RPCMethod verifymessage();
RPCMethod signmessagewithprivkey();
RPCMethod gettxoutproof();
RPCMethod verifytxoutproof();

#endif // ZARNOCK_NODE_RPC_RAWTRANSACTION_H
