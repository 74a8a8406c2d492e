#include <common/rpc/request.h>

#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>

#include <stdexcept>
#include <utility>

UniValue BuildRPCErrorObject(int code, const std::string& message)
{
    UniValue error{UniValue::JOBJ};
    error.append_pair("code", code);
    error.append_pair("message", message);
    return error;
}

UniValue BuildRPCReplyObject(UniValue result, UniValue error, std::optional<UniValue> id,
                             JsonRpcVersion json_version)
{
    UniValue reply{UniValue::JOBJ};
    if (json_version == JsonRpcVersion::V2_0) {
        reply.append_pair("jsonrpc", "2.0");
        if (error.is_null()) {
            reply.append_pair("result", std::move(result));
        } else {
            reply.append_pair("error", std::move(error));
        }
    } else {
        reply.append_pair("result", error.is_null() ? std::move(result) : UniValue{});
        reply.append_pair("error", std::move(error));
    }
    if (id) reply.append_pair("id", std::move(*id));
    return reply;
}

UniValue BuildRPCRequestObject(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::JOBJ};
    request.append_pair("method", method);
    request.append_pair("params", params);
    request.append_pair("id", id);
    request.append_pair("jsonrpc", "2.0");
    return request;
}

std::vector<UniValue> SortBatchReplies(const UniValue& in)
{
    if (!in.is_array()) throw std::runtime_error("Batch must be an array");
    const size_t count{in.size()};
    std::vector<UniValue> batch(count);
    for (const UniValue& reply : in.element_values()) {
        if (!reply.is_object()) throw std::runtime_error("Batch member must be an object");
        // A negative id widens to a huge position and fails the bound below.
        const size_t position{static_cast<size_t>(reply["id"].read_int<int>())};
        if (position >= count) throw std::runtime_error("Batch member id is larger than batch size");
        batch[position] = reply;
    }
    return batch;
}

namespace {
//! Everything of a request object but its params: id, version and method,
//! with the debug log line of the call.
void ReadCallHeader(const UniValue& request, JSONRPCRequest& call, KnownMethodTest known)
{
    if (!request.is_object()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // The id comes first: an error reply for a malformed request still
    // carries it.
    size_t id_index{0};
    if (request.find_key_index("id", id_index)) {
        call.id = request[id_index];
    } else {
        call.id.reset();
    }

    call.json_version = JsonRpcVersion::LEGACY;
    const UniValue& version{request.lookup_key("jsonrpc")};
    if (!version.is_null()) {
        if (!version.is_string())
            throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (version.get_str() == "2.0") {
            call.json_version = JsonRpcVersion::V2_0;
        } else if (version.get_str() != "1.0") {
            throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method{request.lookup_key("method")};
    if (method.is_null()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method.is_string()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    call.method_name = method.get_str();

    if (ShouldLogDebug(KzLog::RPC)) {
        // The id is the caller's text too (the client's -rpcid, say): a key
        // pasted there must not reach the log either.
        const std::string id_text{call.id ? QuoteInput(FilterAllowedChars(call.id->text()), InputQuotes::Bare)
                                          : std::string{}};
        std::string method_text{FilterAllowedChars(call.method_name)};
        if (known == nullptr || !known(call.method_name))
            method_text = QuoteWord(method_text, InputQuotes::Bare);
        if (g_log_ips) {
            LogAtDebug(KzLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s id=%s", method_text,
                       call.auth_user, call.peer_addr, id_text);
        } else {
            LogAtDebug(KzLog::RPC, "ThreadRPCServer method=%s user=%s id=%s", method_text, call.auth_user,
                       id_text);
        }
    }
}

//! The params member's value as the call keeps it: an array or object as
//! given, an empty array when absent or null.
UniValue CheckedParams(UniValue value)
{
    if (value.is_array() || value.is_object()) return value;
    if (value.is_null()) return UniValue{UniValue::JARR};
    throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
}
} // namespace

void JSONRPCRequest::parse(const UniValue& request, KnownMethodTest known)
{
    ReadCallHeader(request, *this, known);
    params = CheckedParams(request.lookup_key("params"));
}

void JSONRPCRequest::parse(UniValue&& request, KnownMethodTest known)
{
    ReadCallHeader(request, *this, known);
    // The params tree (a command's whole input: a package's hex texts, say)
    // is moved, not copied; the request is left with a null there.
    params = CheckedParams(request.take_member("params"));
}
