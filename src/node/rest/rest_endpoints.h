// The endpoint functions of the REST interface, one per row of the endpoint
// table (rest.cpp), and the routines that several of them share.
#ifndef ZARNOCK_NODE_REST_REST_ENDPOINTS_H
#define ZARNOCK_NODE_REST_REST_ENDPOINTS_H

#include <consensus/arith/uint256.h>
#include <node/http/request.h>

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CBlockUndo;
class ChainstateManager;
class DataStream;
enum class TxVerbosity;

/** A byte range (offset, size) of a block's stored bytes. */
using BlockPart = std::pair<uint64_t, uint64_t>;

/** The block of the hash in `rest_part` in the requested format: stored
 *  bytes for binary and hex, blockToJSON at `verbosity` for JSON (400 when
 *  no verbosity is given), `part` limiting the bytes read. */
bool ServeRestBlock(const std::any& context, HTTPRequest* req, const std::string& rest_part,
                    std::optional<TxVerbosity> verbosity, std::optional<BlockPart> part);

/** Appends the binary spent-output form of a block with `block_undo`: the
 *  transaction count, the coinbase's empty list, then per transaction its
 *  spent outputs (value and script). */
void SerializeSpentOutputs(DataStream& stream, const CBlockUndo& block_undo);

/** Where a headers-style request starts and how many entries it asks for. */
struct HeaderRange
{
    uint256 start;
    uint64_t count;
};

/** The range of `segments`: [count, hash] (the older form) or [hash] with the
 *  "count" query parameter, 5 when absent. On a wrong number of segments
 *  (`uri_error`), an invalid count or a malformed hash, checked in that
 *  order, replies 400 and gives nothing. */
std::optional<HeaderRange> ParseHeaderRange(HTTPRequest* req, std::span<const std::string> segments,
                                            const std::string& uri_error);

/** Up to `count` entries of the active chain, from the entry of `hash`
 *  upwards and stopping at the tip; empty when the hash is unknown or off
 *  the active chain. Sets `tip` to the tip read with them. Takes cs_main. */
std::vector<const CBlockIndex*> WalkActiveChainFrom(ChainstateManager& chainman, const uint256& hash,
                                                    uint64_t count, const CBlockIndex*& tip);

bool RestTx(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestBlockExtended(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestBlockPart(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& rest_part);
bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& rest_part);

#endif // ZARNOCK_NODE_REST_REST_ENDPOINTS_H
