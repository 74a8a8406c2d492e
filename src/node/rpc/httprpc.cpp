/*
 * Answers JSON-RPC calls that arrive as HTTP POST requests, singly or in batches. A request is
 * authenticated first, then its body is parsed, checked against the user's permissions and
 * executed, and the outcome travels back as a JSON reply plus an HTTP status. One JSONRPCRequest
 * record is passed through these steps and holds the user, the id and the protocol version, so an
 * error reply can use whatever was known when it arose. A null reply stands for an answer without
 * a body, where the status alone is sent.
 */
#include <node/rpc/httprpc.h>

#include <common/rpc/protocol.h>
#include <node/http/dispatch.h>
#include <node/rpc/auth.h>
#include <node/rpc/server.h>
#include <util/logging/logging.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace {

//! A 2.0 call without "id": it runs, but nothing is answered.
bool IsNotification(const JSONRPCRequest& jreq)
{
    // The test is for an absent id; a null value stored in jreq.id counts as present.
    return !jreq.id && jreq.json_version == JsonRpcVersion::V2_0;
}

// Runs one call. Exceptions are left to ExecuteHTTPRPC, which turns them into an error reply with
// a matching status.
UniValue ExecuteSingle(UniValue&& value, JSONRPCRequest& jreq, HTTPStatusCode& status)
{
    jreq.parse(std::move(value), IsKnownRPCMethod);
    // The method name is known only after parsing, and the permission must be settled before
    // anything runs.
    if (!MayCallRPCMethod(jreq.auth_user, jreq.method_name)) {
        LogAtWarning("RPC User %s not allowed to call method %s", jreq.auth_user,
                     MethodNameForLog(jreq.method_name));
        status = HTTP_FORBIDDEN;
        return UniValue{};
    }
    UniValue reply{ExecuteRPCRequestReply(jreq, jreq.json_version == JsonRpcVersion::V2_0)};
    // The call has already run at this point; its reply is discarded, whatever it says.
    if (IsNotification(jreq)) {
        status = HTTP_NO_CONTENT;
        return UniValue{};
    }
    return reply;
}

//! A user with a whitelist must be allowed every call of the batch before
//! any of them runs; false after the refusal was logged.
bool BatchAllowed(const UniValue& batch, const JSONRPCRequest& jreq)
{
    // Without a whitelist there is nothing to check in advance, and a malformed element is
    // answered on its own later. With one, an element that is not an object throws and fails the
    // whole batch.
    if (!HasRPCWhitelist(jreq.auth_user)) return true;
    for (const UniValue& element : batch.element_values()) {
        if (!element.is_object()) throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
        const std::string& method{element.lookup_key("method").get_str()};
        if (!MayCallRPCMethod(jreq.auth_user, method)) {
            LogAtWarning("RPC User %s not allowed to call method %s", jreq.auth_user,
                         MethodNameForLog(method));
            return false;
        }
    }
    return true;
}

UniValue ExecuteBatch(UniValue&& batch, JSONRPCRequest& jreq, HTTPStatusCode& status)
{
    // Checked before any call runs, so an oversized batch has no partial effect.
    if (batch.size() > MAX_RPC_BATCH_SIZE) {
        throw BuildRPCErrorObject(RPC_INVALID_REQUEST, "Batch of " + std::to_string(batch.size()) +
                                                           " calls is larger than the limit of " +
                                                           std::to_string(MAX_RPC_BATCH_SIZE));
    }
    if (!BatchAllowed(batch, jreq)) {
        status = HTTP_FORBIDDEN;
        return UniValue{};
    }
    UniValue replies{UniValue::JARR};
    for (size_t i = 0; i < batch.size(); ++i) {
        // The record is reused for the whole batch. Resetting it keeps a call that fails to parse
        // from being answered with the id or version of the call before it.
        jreq.id = UniValue{};
        jreq.json_version = JsonRpcVersion::LEGACY;
        UniValue reply;
        try {
            // Each call is taken out of the batch only as it runs: the
            // whitelist check above read them all in place.
            jreq.parse(batch.take_entry(i), IsKnownRPCMethod);
            reply = ExecuteRPCRequestReply(jreq, true);
        } catch (UniValue& error) {
            // A failed call becomes its own entry among the replies, and the loop goes on with the
            // next one.
            reply = BuildRPCReplyObject(UniValue{}, std::move(error), jreq.id, jreq.json_version);
        } catch (const std::exception& e) {
            reply = BuildRPCReplyObject(UniValue{}, BuildRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq.id,
                                        jreq.json_version);
        }
        if (!IsNotification(jreq)) replies.append(std::move(reply));
    }
    // An empty batch is answered with an empty array, whereas a batch made up of notifications
    // gets no body. Three calls with one notification among them yield two replies.
    if (batch.empty() || !replies.empty()) return replies;
    status = HTTP_NO_CONTENT;
    return UniValue{};
}

} // namespace

// Maps the error code to the HTTP status: an invalid request gives 400, an unknown method 404 and
// anything else 500. The code is read before the error is moved into the reply.
UniValue BuildErrorReplyWithStatus(UniValue error, const JSONRPCRequest& jreq, HTTPStatusCode& status)
{
    status = HTTP_INTERNAL_SERVER_ERROR;
    const int code{error.lookup_key("code").read_int<int>()};
    if (code == RPC_INVALID_REQUEST) status = HTTP_BAD_REQUEST;
    if (code == RPC_METHOD_NOT_FOUND) status = HTTP_NOT_FOUND;
    return BuildRPCReplyObject(UniValue{}, std::move(error), jreq.id, jreq.json_version);
}

UniValue ExecuteHTTPRPC(UniValue&& value, JSONRPCRequest& jreq, HTTPStatusCode& status)
{
    status = HTTP_OK;
    // Refuses a user without any permitted method before looking at the body's structure.
    if (!HasRPCAccess(jreq.auth_user)) {
        LogAtWarning("RPC User %s not allowed to call any methods", jreq.auth_user);
        status = HTTP_FORBIDDEN;
        return UniValue{};
    }
    try {
        if (value.is_object()) return ExecuteSingle(std::move(value), jreq, status);
        if (value.is_array()) return ExecuteBatch(std::move(value), jreq, status);
        throw BuildRPCErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
    } catch (UniValue& error) {
        return BuildErrorReplyWithStatus(std::move(error), jreq, status);
    } catch (const std::exception& e) {
        return BuildErrorReplyWithStatus(BuildRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq, status);
    }
}

// Handles one request from start to finish. Credentials are verified before the body is parsed, so
// an unauthenticated client gets no JSON processing.
void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetMethod() != HTTPRequest::Method::POST) {
        req->SendReply(HTTP_BAD_METHOD, "JSONRPC server handles only POST requests");
        return;
    }
    const std::optional<std::string> authorization{req->FindHeader("authorization")};
    if (!authorization) {
        RejectUnauthorized(*req);
        return;
    }
    JSONRPCRequest jreq;
    // A fresh record answers with a null id until parsing finds one.
    jreq.id = UniValue{};
    jreq.context = context;
    jreq.peer_addr = req->PeerAddress().FormatAddressPort();
    jreq.uri = req->GetTarget();
    // Also fills in auth_user, on which the permission checks further on depend.
    if (!CheckBasicAuthorization(*authorization, jreq.auth_user)) {
        HandleFailedLogin(*req, jreq.peer_addr);
        return;
    }

    HTTPStatusCode status{HTTP_OK};
    UniValue reply;
    UniValue body;
    if (!body.parse_json(req->GetBody())) {
        reply = BuildErrorReplyWithStatus(BuildRPCErrorObject(RPC_PARSE_ERROR, "Parse error"), jreq, status);
    } else {
        reply = ExecuteHTTPRPC(std::move(body), jreq, status);
    }
    if (reply.is_null()) {
        req->SendReply(status);
        return;
    }
    req->AddReplyHeader("Content-Type", "application/json");
    req->SendReply(status, reply.to_json() + "\n");
}

// Authentication is set up before the handlers are registered, so no request is served without it;
// if that fails, nothing is registered. The handler keeps its own copy of the context, since it
// outlives this call.
bool StartHTTPRPC(const std::any& context, std::string* reason)
{
    LogAtDebug(KzLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication(reason)) return false;
    const HTTPRequestHandler handler{
        [context](HTTPRequest* req, const std::string&) { HTTPReq_JSONRPC(context, req); }};
    RegisterHTTPHandler("/", true, handler);
    RegisterHTTPHandler("/wallet/", false, handler);
    return true;
}

// Logs only; the handlers stay registered until StopHTTPRPC.
void InterruptHTTPRPC() { LogAtDebug(KzLog::RPC, "Interrupting HTTP RPC server\n"); }

void StopHTTPRPC()
{
    LogAtDebug(KzLog::RPC, "Stopping HTTP RPC server\n");
    // The path and flag pairs must match those registered in StartHTTPRPC.
    UnregisterHTTPHandler("/", true);
    UnregisterHTTPHandler("/wallet/", false);
}
