// The JSON-only endpoints: chain and deployment information, run through
// their RPC definitions, and the mempool summary and contents.
#include <node/rest/rest_endpoints.h>

#include <common/rpc/request.h>
#include <consensus/arith/uint256.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rest/rest_common.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/mempool.h>
#include <node/rpc/util.h>
#include <node/validation/chainstate.h>
#include <util/json/univalue.h>

#include <string_view>

// Answers REST requests with JSON from two sources: RPC definitions run in process through a
// hand-built JSONRPCRequest, and descriptions taken directly from the mempool. Each endpoint
// passes the warm-up gate first and refuses formats other than JSON. The request built for an RPC
// definition carries the REST context, through which the definition reaches the node, plus
// parameters where the URI supplies them. Exceptions from these calls are not caught here, so they
// travel to the caller, and RunRestEndpoint turns them into a 500.
bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    if (ParseRestFormat(param, rest_part) != RestFormat::Json) return ReplyRestJsonOnly(req);
    JSONRPCRequest request;
    request.context = context;
    const UniValue result{getblockchaininfo().HandleRequest(request)};
    return ReplyRestJson(req, REST_NO_STORE, result.to_json());
}

bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    if (ParseRestFormat(hash_text, rest_part) != RestFormat::Json) return ReplyRestJsonOnly(req);
    JSONRPCRequest request;
    request.context = context;
    std::string_view cache_control{REST_NO_STORE};
    // Without a hash the parameters stay empty and the reply stays uncacheable, since no
    // particular block was named.
    if (!hash_text.empty()) {
        const std::optional<uint256> hash{HashFromHex(hash_text)};
        if (!hash) return ReplyRestInvalidHash(req, hash_text);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (chainman == nullptr) return false;
        {
            // Looking the block up here lets an unknown hash end in a 400; left to the RPC
            // definition, a thrown error would leave this function without a reply. The lock is
            // released before the definition runs.
            MainLock lock{cs_main};
            if (chainman->m_blockman.LookupBlockIndex(*hash) == nullptr) {
                return ReplyRestError(req, HTTP_BAD_REQUEST, "Block not found");
            }
        }
        request.params.append(UniValue{hash_text});
        cache_control = REST_IMMUTABLE;
    }
    // The result comes first, so that a failing definition leaves no header
    // behind for the error reply.
    const UniValue result{getdeploymentinfo().HandleRequest(request)};
    return ReplyRestJson(req, cache_control, result.to_json());
}

bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    // The name is checked before the format, so "info.xml", whose unknown extension stays in
    // `param`, gets this 400, while "info.bin" gets as far as the JSON-only reply.
    if (param != "contents" && param != "info") {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              "Invalid URI format. Expected /rest/mempool/<info|contents>.json");
    }
    const CTxMemPool* mempool{GetNodeMempool(context, req)};
    if (mempool == nullptr) return false;
    if (format != RestFormat::Json) return ReplyRestJsonOnly(req);

    // Returns before the query is read, so "verbose" and "mempool_sequence" have no effect on the
    // summary.
    if (param == "info") return ReplyRestJson(req, REST_NO_STORE, DescribeMempoolInfo(*mempool).to_json());

    // Just the exact texts "true" and "false" pass; "1" or "True" gets a 400. With both parameters
    // absent the pair is true and false, which the combination check below accepts.
    const std::string verbose{req->FindQueryParameter("verbose").value_or("true")};
    if (verbose != "true" && verbose != "false") {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              R"(The "verbose" query parameter must be either "true" or "false".)");
    }
    const std::string sequence{req->FindQueryParameter("mempool_sequence").value_or("false")};
    if (sequence != "true" && sequence != "false") {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              R"(The "mempool_sequence" query parameter must be either "true" or "false".)");
    }
    // An absent "verbose" counts as true, so "?mempool_sequence=true" alone is refused here: the
    // client has to add "verbose=false".
    if (verbose == "true" && sequence == "true") {
        return ReplyRestError(
            req, HTTP_BAD_REQUEST,
            R"(Verbose results cannot contain mempool sequence values. (hint: set "verbose=false"))");
    }
    return ReplyRestJson(req, REST_NO_STORE,
                         DescribeMempoolContents(*mempool, verbose == "true", sequence == "true").to_json());
}
