// The JSON-RPC messages that cross the RPC server: one parsed call, the reply
// object of each protocol version, the error object, the request object that
// a client sends, and the ordering of a batch of replies by id.
//
// Everything here is a plain value or a function without state of its own; a
// JSONRPCRequest belongs to the one call that fills it.
#ifndef ZARNOCK_COMMON_RPC_REQUEST_H
#define ZARNOCK_COMMON_RPC_REQUEST_H

#include <util/json/univalue.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

//! The protocol version of a request, which decides the shape of its reply.
enum class JsonRpcVersion : int32_t {
    LEGACY = 0, //!< no "jsonrpc" member, or "1.0"
    V2_0 = 1,   //!< "jsonrpc": "2.0"
};

//! {"code": code, "message": message}, in that order.
UniValue BuildRPCErrorObject(int code, const std::string& message);

//! The reply to one call. Version 2.0: "jsonrpc", then "result" when `error`
//! is null or else "error", then "id". Legacy: "result" and "error" both
//! (the result is null whenever the error is not), then "id". "id" is left
//! out when the request had none.
UniValue BuildRPCReplyObject(UniValue result, UniValue error, std::optional<UniValue> id,
                             JsonRpcVersion json_version);

//! The request object a client sends: "method", "params", "id", then
//! "jsonrpc": "2.0".
UniValue BuildRPCRequestObject(const std::string& method, const UniValue& params, const UniValue& id);

//! One slot per reply of the array `in`, each reply at the slot its numeric
//! "id" names; slots that no reply names stay null, and of two replies with
//! the same id the later one wins. Throws std::runtime_error "Batch must be
//! an array", "Batch member must be an object", "Batch member id is larger
//! than batch size" (negative ids included), or the errors of reading "id" as
//! a 32-bit integer.
std::vector<UniValue> SortBatchReplies(const UniValue& in);

/** Whether a method name is one the server knows. The debug line of a call
 *  shows such a name as written; any other name may be anything the caller
 *  pasted there (a private key too) and is shown through QuoteWord. */
using KnownMethodTest = bool (*)(std::string_view name);

class JSONRPCRequest
{
public:
    //! What the command table does with the request.
    enum Mode : int32_t {
        EXECUTE = 0, //!< run the command
        HELP = 1,    //!< produce the command's help text instead
        ARG_MAP = 2, //!< return the command's argument-conversion list instead
    };

    //! The "id" member; absent for a notification, null when given as null.
    std::optional<UniValue> id;
    std::string method_name;
    //! An array (positional) or an object (named).
    UniValue params{UniValue::JARR};
    Mode mode{EXECUTE};
    //! Filled by the HTTP endpoint: the request target, the authenticated
    //! user, the client's address and the context handlers reach the node
    //! through.
    std::string uri;
    std::string auth_user;
    std::string peer_addr;
    std::any context;
    JsonRpcVersion json_version{JsonRpcVersion::LEGACY};

    /**
     * Reads one request object into id, json_version, method_name and params,
     * and logs the call at debug level of the rpc category: the method name
     * filtered to the safe characters, as written when `known` (if any)
     * knows it and else through QuoteWord, bare; the id's text filtered
     * likewise and always through QuoteInput, bare (empty for no id).
     * Throws an error object (code -32600) for a malformed request: "Invalid
     * Request object", "jsonrpc field must be a string", "JSON-RPC version not
     * supported", "Missing method", "Method must be a string", "Params must
     * be an array or object". The id is taken first and the version before
     * the method, so that they hold for the error reply.
     */
    void parse(const UniValue& request, KnownMethodTest known = nullptr);
    //! The same for a request object the caller has no further use for: the
    //! params are moved out of it (leaving a null member) instead of copied.
    void parse(UniValue&& request, KnownMethodTest known = nullptr);
};

#endif // ZARNOCK_COMMON_RPC_REQUEST_H
