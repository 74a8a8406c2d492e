// The conversion of a call's named parameters (a JSON object) into the
// positional array that every command handler reads.
#ifndef ZARNOCK_NODE_RPC_NAMED_PARAMS_H
#define ZARNOCK_NODE_RPC_NAMED_PARAMS_H

#include <common/rpc/request.h>

#include <string>
#include <utility>
#include <vector>

//! (names pattern, named-only) of each parameter, as RPCMethod::ListArgNames
//! lists them: aliases joined by "|", the members of an options object
//! flagged named-only and listed just before the object.
using RPCArgNames = std::vector<std::pair<std::string, bool>>;

/**
 * A copy of `in`, whose params are an object, with the params as an array in
 * the order of `arg_names`. The first present alias of a pattern matches;
 * parameters skipped between given ones become null, those after the last
 * given one are left out. Named-only members are gathered into the options
 * object of their parameter, in the order of `arg_names`. The key "args"
 * carries leading positional parameters; a value of it that is not an array
 * is dropped.
 *
 * Throws an error object with code -8: "Parameter <key> specified multiple
 * times", "Parameter <key> conflicts with parameter <option key>", "Parameter
 * <pattern> specified twice both as positional and named argument", or
 * "Unknown named parameter <key>" (the first such key in request order).
 */
JSONRPCRequest TransformNamedParameters(const JSONRPCRequest& in, const RPCArgNames& arg_names);

#endif // ZARNOCK_NODE_RPC_NAMED_PARAMS_H
