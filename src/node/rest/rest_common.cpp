/*
 * Holds what the REST endpoints share: splitting the output format off the URI, sending replies,
 * reaching the node's objects and running an endpoint with its exceptions caught. Reply helpers
 * return true after a success and false after an error, so an endpoint can return their result
 * directly. Lookups that yield a null pointer have already sent the error reply, and their caller
 * must simply stop. Failures go through ReplyRestError, which gives them the same headers and line
 * ending.
 */
#include <node/rest/rest_common.h>

#include <common/script/quoted_input.h>
#include <crypto/bytes/hex_base.h>
#include <node/http/dispatch.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/server.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>

#include <array>
#include <exception>
#include <source_location>

namespace {

// Read in both directions: from extension to format when a request is parsed, and as a list of
// names for the error text.
struct RestFormatRow
{
    RestFormat format;
    std::string_view extension;
};

// The order fixes the text of ListRestFormats, and the empty first row
// makes a trailing "." an undefined format with the dot removed.
constexpr std::array<RestFormatRow, 4> REST_FORMATS{{
    {RestFormat::Undefined, ""},
    {RestFormat::Binary, "bin"},
    {RestFormat::Hex, "hex"},
    {RestFormat::Json, "json"},
}};

} // namespace

// Splits the last path part into its argument, left in `param`, and its format.
// "00ab.json?count=5" is first cut at the '?' to "00ab.json", then the suffix "json" matches and
// `param` becomes "00ab". An unknown extension stays in `param`, so "00ab.xml" is later refused as
// a hash, whereas "00ab" alone passes on with an undefined format.
RestFormat ParseRestFormat(std::string& param, const std::string& rest_part)
{
    const size_t query{rest_part.rfind('?')};
    // Without a '?' the position is npos, and substr then takes the whole text.
    param = rest_part.substr(0, query);
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RestFormat::Undefined;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const RestFormatRow& row : REST_FORMATS) {
        if (suffix == row.extension) {
            param.erase(dot);
            return row.format;
        }
    }
    return RestFormat::Undefined;
}

// Gives ".bin, .hex, .json" for the present table.
std::string ListRestFormats()
{
    std::string formats;
    for (const RestFormatRow& row : REST_FORMATS) {
        if (row.extension.empty()) continue;
        formats += ".";
        formats += row.extension;
        formats += ", ";
    }
    // Drops the ", " after the last name.
    return formats.substr(0, formats.size() - 2);
}

// Sends a plain-text error. Errors are never to be cached, since a block or transaction not found
// now may exist a moment later.
bool ReplyRestError(HTTPRequest* req, HTTPStatusCode status, const std::string& message)
{
    req->AddReplyHeader("Cache-Control", std::string{REST_NO_STORE});
    req->AddReplyHeader("Content-Type", "text/plain");
    req->SendReply(status, message + "\r\n");
    return false;
}

bool ReplyRestInvalidHash(HTTPRequest* req, const std::string& hash_text)
{
    return ReplyRestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + QuoteInput(hash_text, InputQuotes::Bare));
}

bool ReplyRestHashNotFound(HTTPRequest* req, const std::string& hash_text)
{
    return ReplyRestError(req, HTTP_NOT_FOUND, QuoteInput(hash_text, InputQuotes::Bare) + " not found");
}

bool ReplyRestFormatNotFound(HTTPRequest* req)
{
    return ReplyRestError(req, HTTP_NOT_FOUND,
                          "output format not found (available: " + ListRestFormats() + ")");
}

// For endpoints that offer JSON alone, where the list from ListRestFormats would promise too much.
bool ReplyRestJsonOnly(HTTPRequest* req)
{
    return ReplyRestError(req, HTTP_NOT_FOUND, "output format not found (available: json)");
}

bool ReplyRestSuccess(HTTPRequest* req, std::string_view cache_control, std::string_view content_type,
                      std::string_view body)
{
    req->AddReplyHeader("Cache-Control", std::string{cache_control});
    req->AddReplyHeader("Content-Type", std::string{content_type});
    req->SendReply(HTTP_OK, body);
    return true;
}

// The same reply for raw bytes, which spares callers a cast to text.
bool ReplyRestSuccess(HTTPRequest* req, std::string_view cache_control, std::string_view content_type,
                      std::span<const std::byte> body)
{
    req->AddReplyHeader("Cache-Control", std::string{cache_control});
    req->AddReplyHeader("Content-Type", std::string{content_type});
    req->SendReply(HTTP_OK, body);
    return true;
}

// Sends serialised data as it is or as hex text. Hex doubles the length and adds a newline, so an
// 80-byte header becomes 161 characters. The format must be one of these two; callers handle the
// others in their own switch.
bool ReplyRestBytes(HTTPRequest* req, RestFormat format, std::string_view cache_control,
                    std::span<const std::byte> bytes)
{
    if (format == RestFormat::Binary) {
        return ReplyRestSuccess(req, cache_control, "application/octet-stream", bytes);
    }
    Assert(format == RestFormat::Hex);
    return ReplyRestSuccess(req, cache_control, "text/plain", BytesToHex(bytes) + "\n");
}

// Takes the text by value, so the newline is added in place and a caller can move a large text in.
bool ReplyRestJson(HTTPRequest* req, std::string_view cache_control, std::string json_text)
{
    json_text += '\n';
    return ReplyRestSuccess(req, cache_control, "application/json", std::string_view{json_text});
}

// The gate that endpoints pass before they touch chain data. On false the 503 reply, with the
// current warm-up status, has been sent.
bool CheckRestWarmup(HTTPRequest* req)
{
    std::string status;
    if (IsRPCInWarmup(&status)) {
        return ReplyRestError(req, HTTP_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + status);
    }
    return true;
}

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    // The pointer form of any_cast returns null for a wrong type instead of throwing. Two tests
    // are therefore needed: one for the type held, one for the pointer stored in it.
    auto* const* node_context{std::any_cast<node::NodeContext*>(&context)};
    if (node_context == nullptr || *node_context == nullptr) {
        ReplyRestError(req, HTTP_INTERNAL_SERVER_ERROR,
                       FormatInternalBugMessage("Node context not found!", std::source_location::current()));
        return nullptr;
    }
    return *node_context;
}

// Repeats the context tests of GetNodeContext, so it can be called alone, and adds one for a
// chainstate manager that does not exist. The pointer returned is still owned by the node context.
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    auto* const* node_context{std::any_cast<node::NodeContext*>(&context)};
    if (node_context == nullptr || *node_context == nullptr || !(*node_context)->chainman) {
        ReplyRestError(req, HTTP_INTERNAL_SERVER_ERROR,
                       FormatInternalBugMessage("Chainman disabled or instance not found!",
                                                std::source_location::current()));
        return nullptr;
    }
    return (*node_context)->chainman.get();
}

// Like GetChainman, but a missing mempool gives 404 and not an internal error.
CTxMemPool* GetNodeMempool(const std::any& context, HTTPRequest* req)
{
    auto* const* node_context{std::any_cast<node::NodeContext*>(&context)};
    if (node_context == nullptr || *node_context == nullptr || !(*node_context)->mempool) {
        ReplyRestError(req, HTTP_NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return (*node_context)->mempool.get();
}

// Accepts 1 up to and including MAX_REST_HEADERS_RESULTS. The lower bound matters to
// WalkActiveChainFrom, and the upper one limits the size of a reply.
std::optional<uint64_t> ParseRestHeaderCount(std::string_view text)
{
    const std::optional<uint64_t> count{ParseIntegerExact<uint64_t>(text)};
    if (!count || *count < 1 || *count > MAX_REST_HEADERS_RESULTS) return std::nullopt;
    return count;
}

bool ReplyRestBadHeaderCount(HTTPRequest* req, const std::string& count_text)
{
    return ReplyRestError(
        req, HTTP_BAD_REQUEST,
        tinyformat::FormatToString("Header count is invalid or out of acceptable range (1-%u): %s",
                                   MAX_REST_HEADERS_RESULTS, QuoteWord(count_text, InputQuotes::Bare)));
}

// Runs an endpoint so that no exception from it reaches the HTTP server. The bool it returns is
// ignored, because a reply has been sent either way.
void RunRestEndpoint(RestEndpointFn endpoint, const std::any& context, HTTPRequest* req,
                     const std::string& rest_part)
{
    std::string error;
    try {
        endpoint(context, req, rest_part);
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (const UniValue& obj) {
        // RPC definitions that an endpoint runs throw error objects.
        error = obj.is_object() && obj["message"].is_string() ? obj["message"].get_str() : obj.to_json();
    } catch (...) {
        error = "unknown error";
    }
    // Logged before the test for an earlier reply, so a failure after the reply still leaves a
    // trace. The details stay in the log; the client is told only "Internal error".
    LogAtWarning("REST request for '%s' failed: %s", TargetForLog(req->GetTarget()), error);
    // A reply already sent stays the only one.
    if (req->Replied()) return;
    // Must be added before ReplyRestError, which sends the reply at once.
    req->AddReplyHeader("Connection", "close");
    ReplyRestError(req, HTTP_INTERNAL_SERVER_ERROR, "Internal error");
}
