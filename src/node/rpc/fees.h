// The fee estimation command family: estimatesmartfee and the hidden
// estimaterawfee over the node's fee estimator manager.
#ifndef ZARNOCK_NODE_RPC_FEES_H
#define ZARNOCK_NODE_RPC_FEES_H

#include <node/rpc/util.h>

class CRPCTable;

//! The method factories of the family.
RPCMethod estimatesmartfee();
RPCMethod estimaterawfee();

/** Appends estimatesmartfee and estimaterawfee to `table`; only while the
 *  RPC server is not running. The entries live until exit. */
void AppendFeeRPCCommands(CRPCTable& table);

#endif // ZARNOCK_NODE_RPC_FEES_H
