#include <common/rpc/request.h>

#include <common/rpc/protocol.h>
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

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.is_object()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // The id comes first: an error reply for a malformed request still
    // carries it.
    size_t id_index{0};
    if (request.find_key_index("id", id_index)) {
        id = request[id_index];
    } else {
        id.reset();
    }

    json_version = JsonRpcVersion::LEGACY;
    const UniValue& version{request.lookup_key("jsonrpc")};
    if (!version.is_null()) {
        if (!version.is_string())
            throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (version.get_str() == "2.0") {
            json_version = JsonRpcVersion::V2_0;
        } else if (version.get_str() != "1.0") {
            throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method{request.lookup_key("method")};
    if (method.is_null()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method.is_string()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method_name = method.get_str();

    if (ShouldLogDebug(KzLog::RPC)) {
        const std::string id_text{id ? FilterAllowedChars(id->text()) : std::string{}};
        const std::string method_text{FilterAllowedChars(method_name)};
        if (g_log_ips) {
            LogAtDebug(KzLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s id=%s", method_text,
                       auth_user, peer_addr, id_text);
        } else {
            LogAtDebug(KzLog::RPC, "ThreadRPCServer method=%s user=%s id=%s", method_text, auth_user,
                       id_text);
        }
    }

    const UniValue& value{request.lookup_key("params")};
    if (value.is_array() || value.is_object()) {
        params = value;
    } else if (value.is_null()) {
        params = UniValue{UniValue::JARR};
    } else {
        throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}
