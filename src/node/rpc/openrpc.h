// The OpenRPC description of the node's RPC interface, built at call time
// from the same declarations that drive help texts and argument checks, and
// the result documentation of the two commands that return it.
#ifndef ZARNOCK_NODE_RPC_OPENRPC_H
#define ZARNOCK_NODE_RPC_OPENRPC_H

#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>

/** The document: every command of `table` whose first entry has a method
 *  factory, in byte-wise name order; commands of the category "hidden" and
 *  hidden arguments only with `show_hidden`. A failing factory or schema
 *  fails the whole call. */
UniValue OpenRPCDocument(const CRPCTable& table, bool show_hidden);

/** The documented shape of the document. */
RPCResult OpenRPCDocumentResult();

#endif // ZARNOCK_NODE_RPC_OPENRPC_H
