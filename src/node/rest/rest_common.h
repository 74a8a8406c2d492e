// What every REST endpoint shares: the output formats and the split of the
// URI tail, the success and error replies, the warm-up gate, the accessors
// of node components and the readers of counts.
#ifndef ZARNOCK_NODE_REST_REST_COMMON_H
#define ZARNOCK_NODE_REST_REST_COMMON_H

#include <node/http/request.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class ChainstateManager;
class CTxMemPool;
namespace node {
struct NodeContext;
} // namespace node

enum class RestFormat {
    Undefined,
    Binary,
    Hex,
    Json,
};

/** An endpoint: takes the REST context, the request and the target after
 *  the matched prefix; true after a success reply, false after an error
 *  reply. */
using RestEndpointFn = bool (*)(const std::any& context, HTTPRequest* req, const std::string& rest_part);

/** The most headers or filter headers one request may ask for. */
inline constexpr uint64_t MAX_REST_HEADERS_RESULTS{2000};
/** The header count when the request gives none. */
inline constexpr std::string_view DEFAULT_REST_HEADERS_COUNT{"5"};

/** The caching values of success replies. */
inline constexpr std::string_view REST_NO_STORE{"no-store"};
inline constexpr std::string_view REST_IMMUTABLE{"public, immutable, max-age=86400"};

/** Splits `rest_part` (query string removed at its last "?") into the bare
 *  parameter and the format its extension names; an unknown extension stays
 *  in the parameter. */
RestFormat ParseRestFormat(std::string& param, const std::string& rest_part);

/** ".bin, .hex, .json". */
std::string ListRestFormats();

/** Sends `message` + "\r\n" as text/plain, no-store; returns false. */
bool ReplyRestError(HTTPRequest* req, HTTPStatusCode status, const std::string& message);

/** The 400 of a hash or txid text that is not 64 hex digits: "Invalid
 *  hash: " and the text through QuoteInput, bare (a private key pasted into
 *  the URI is named by its length). */
bool ReplyRestInvalidHash(HTTPRequest* req, const std::string& hash_text);

/** The 404 of a well-formed hash that names nothing the node has: the text
 *  through QuoteInput, bare, and " not found" (any 64 hex digits are a hash,
 *  a private key's among them). */
bool ReplyRestHashNotFound(HTTPRequest* req, const std::string& hash_text);

/** The 404 of an endpoint that offers all three formats. */
bool ReplyRestFormatNotFound(HTTPRequest* req);

/** The 404 of the JSON-only endpoints. */
bool ReplyRestJsonOnly(HTTPRequest* req);

/** Sends 200 with the caching value, the content type and `body`. */
bool ReplyRestSuccess(HTTPRequest* req, std::string_view cache_control, std::string_view content_type,
                      std::string_view body);
bool ReplyRestSuccess(HTTPRequest* req, std::string_view cache_control, std::string_view content_type,
                      std::span<const std::byte> body);

/** Sends `bytes` as the binary or hex reply of `format` (Binary or Hex
 *  only). */
bool ReplyRestBytes(HTTPRequest* req, RestFormat format, std::string_view cache_control,
                    std::span<const std::byte> bytes);

/** Sends `json_text` + "\n" as application/json; the newline is appended
 *  to the text taken over, so a block's JSON of megabytes is not copied. */
bool ReplyRestJson(HTTPRequest* req, std::string_view cache_control, std::string json_text);

/** True once the RPC warm-up is over; else replies 503 and returns false. */
bool CheckRestWarmup(HTTPRequest* req);

/** The node context, chainstate manager or mempool; null after replying
 *  with the matching error when the component is missing. */
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req);
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req);
CTxMemPool* GetNodeMempool(const std::any& context, HTTPRequest* req);

/** A header count text: whole text, digits only, 1 to 2000. */
std::optional<uint64_t> ParseRestHeaderCount(std::string_view text);

/** The 400 reply of a header count that ParseRestHeaderCount refused; the
 *  count text through QuoteWord, bare (it is the caller's, from the path
 *  or the query). */
bool ReplyRestBadHeaderCount(HTTPRequest* req, const std::string& count_text);

/** Runs `endpoint` and answers an exception that escapes it with 500
 *  "Internal error" and "Connection: close": the exception's text can name
 *  files of the data directory and goes to the debug log only. */
void RunRestEndpoint(RestEndpointFn endpoint, const std::any& context, HTTPRequest* req,
                     const std::string& rest_part);

#endif // ZARNOCK_NODE_REST_REST_COMMON_H
