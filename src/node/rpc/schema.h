// JSON Schema objects of RPC arguments and results, for the service
// description. Extension keys beginning with "x-zarnock-" carry what JSON
// Schema has no word for: units, type texts of the help, defaults told in
// words, placeholder and also-positional arguments.
//
// Pure functions of the declarations; keys stand in the order they are
// first set, and setting a key again replaces its value in place.
#ifndef ZARNOCK_NODE_RPC_SCHEMA_H
#define ZARNOCK_NODE_RPC_SCHEMA_H

#include <node/rpc/util.h>

#include <string>
#include <unordered_set>
#include <vector>

//! The schema of an argument. `show_hidden` describes hidden members of
//! objects too; `use_any_of` writes element alternatives as "anyOf" instead
//! of "oneOf". Both pass down unchanged.
UniValue OpenRPCArgSchema(const RPCArg& arg, bool show_hidden, bool use_any_of);

//! The schema of one element of an array argument: any value without
//! alternatives, the one schema, or the distinct schemas as alternatives.
UniValue OpenRPCArgListSchema(const std::vector<RPCArg>& args, bool show_hidden, bool use_any_of);

//! The schema of a result node. Throws NonFatalCheckError for a kind outside
//! the enumeration.
UniValue OpenRPCResultSchema(const RPCResult& result);

//! Replaces `schema` by integer-or-string for the type texts "integer /
//! string" and "string or numeric"; adds any other non-empty second type
//! text as "x-zarnock-type-override".
void ApplyOpenRPCTypeOverride(UniValue& schema, const RPCArg& arg);

//! Appends `schema` to `array` unless its compact JSON text is in `seen`.
void AppendUniqueSchema(UniValue& array, std::unordered_set<std::string>& seen, UniValue schema);

#endif // ZARNOCK_NODE_RPC_SCHEMA_H
