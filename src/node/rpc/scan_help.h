// The help data that the scan commands share: the "action" and
// "scanobjects" arguments, the scan-object element, and the results of
// "abort" and of an idle "status". Built once by the static initialisation
// of their unit; the command factories copy them.
#ifndef ZARNOCK_NODE_RPC_SCAN_HELP_H
#define ZARNOCK_NODE_RPC_SCAN_HELP_H

#include <node/rpc/util.h>

//! "action": "start", "abort" or "status".
extern const RPCArg SCAN_ACTION_ARG;
//! "scanobjects": an array of descriptors or scan-object elements; required
//! for "start" only.
extern const RPCArg SCAN_OBJECTS_ARG;
//! One scan object given as an object: "desc" and "range".
extern const RPCArg SCAN_OBJECT_ELEMENT;
//! The boolean of "abort".
extern const RPCResult SCAN_RESULT_ABORT;
//! The null of "status" when no scan runs.
extern const RPCResult SCAN_RESULT_STATUS_IDLE;
//! The {"progress"} object of "status" while a UTXO set scan runs.
extern const RPCResult SCAN_RESULT_STATUS_RUNNING;

#endif // ZARNOCK_NODE_RPC_SCAN_HELP_H
