// The raw-transaction command family: fetching a transaction the node holds,
// decoding and building raw transactions and scripts, combining and signing
// raw transactions with given keys, and creating new PSBTs; and the two
// smaller families beside it, message signing with bare keys and
// transaction-output proofs.
#ifndef ZARNOCK_NODE_RPC_RAWTRANSACTION_H
#define ZARNOCK_NODE_RPC_RAWTRANSACTION_H

#include <node/rpc/util.h>

#include <string>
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
RPCMethod decodepsbt();
RPCMethod combinepsbt();
RPCMethod finalizepsbt();
RPCMethod createpsbt();
RPCMethod converttopsbt();
RPCMethod utxoupdatepsbt();
RPCMethod descriptorprocesspsbt();
RPCMethod joinpsbts();
RPCMethod analyzepsbt();

//! decodepsbt's documented "inputs" and "outputs" members, each built on its
//! first call and shared by every later one.
const RPCResult& DecodePSBTInputsDoc();
const RPCResult& DecodePSBTOutputsDoc();
//! decodepsbt's whole result documentation, around the two members above.
RPCResult DecodePSBTResultDoc();

//! The "iswitness" argument of decoderawtransaction and converttopsbt.
RPCArg IsWitnessArg();
//! The "sighashtype" argument of the signing commands: `lead`, then one
//! line per accepted name.
RPCArg SighashTypeArg(const std::string& lead);
//! The "prevtxs" argument of the raw-transaction signing commands; each
//! command words its "scriptPubKey" field with `script_text`.
RPCArg PrevTxsArg(const std::string& script_text);
//! The result of the raw-transaction signing commands: the transaction,
//! whether it is complete, and the inputs that failed.
RPCResult SignRawTransactionResultDoc();
RPCMethod verifymessage();
RPCMethod signmessagewithprivkey();
RPCMethod gettxoutproof();
RPCMethod verifytxoutproof();

#endif // ZARNOCK_NODE_RPC_RAWTRANSACTION_H
