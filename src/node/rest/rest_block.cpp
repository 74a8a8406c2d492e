// The transaction endpoint and the three block endpoints, which share
// ServeRestBlock.
#include <node/rest/rest_endpoints.h>

#include <common/textforms/core_io.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/flatfile.h>
#include <node/index/txindex.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/validation_lock.h>
#include <node/rest/rest_common.h>
#include <node/rpc/blockchain.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

// Answers with one transaction, looked up by its txid in the mempool and the stored blocks' data.
// The helpers called on the way send their own error replies, so a plain `return false` here means
// that the client has been answered.
bool RestTx(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{ParseRestFormat(hash_text, rest_part)};
    const std::optional<uint256> hash{HashFromHex(hash_text)};
    if (!hash) return ReplyRestInvalidHash(req, hash_text);

    // A transaction of a block connected just now is found once the index
    // has caught up; the answer itself does not matter.
    if (g_txindex) (void)g_txindex->BlockUntilSyncedToCurrentChain();

    // The context is needed on its own for the mempool, and it must be checked before
    // `node->mempool` is read below. A null mempool pointer is passed on to the lookup rather than
    // refused, as GetNodeMempool would do.
    const node::NodeContext* node{GetNodeContext(context, req)};
    if (node == nullptr) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    // Filled in by the lookup and handed to TxToUniv, so the JSON can name the block that holds
    // the transaction.
    uint256 block_hash;
    const CTransactionRef tx{node::LookupTransaction(nullptr, node->mempool.get(), Txid::FromUint256(*hash),
                                                     chainman->m_blockman, block_hash)};
    if (!tx) return ReplyRestHashNotFound(req, hash_text);

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream stream;
        stream << TX_FORM_WITNESS(*tx);
        return ReplyRestBytes(req, format, REST_NO_STORE, stream);
    }
    case RestFormat::Json: {
        UniValue entry{UniValue::JOBJ};
        TxToUniv(*tx, block_hash, entry, /*include_hex=*/true, /*txundo=*/nullptr, TxVerbosity::SHOW_DETAILS,
                 {});
        return ReplyRestJson(req, REST_NO_STORE, entry.to_json());
    }
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}

// Common body of the block endpoints. Without a `verbosity` the request has no JSON form; without
// a `part` the whole block is read. The index is consulted under cs_main, the bytes are then read
// from disk, and only the last step depends on the format, so a bad hash or an unavailable block
// is reported before an unknown format.
bool ServeRestBlock(const std::any& context, HTTPRequest* req, const std::string& rest_part,
                    std::optional<TxVerbosity> verbosity, std::optional<BlockPart> part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{ParseRestFormat(hash_text, rest_part)};
    const std::optional<uint256> hash{HashFromHex(hash_text)};
    if (!hash) return ReplyRestInvalidHash(req, hash_text);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* tip;
    const CBlockIndex* entry;
    FlatFilePos pos;
    {
        // Holds cs_main just long enough to take the tip, the index entry and a copy of the file
        // position. The disk read and the building of the reply, which can be slow for a large
        // block, run without it.
        MainLock lock{cs_main};
        tip = chainman->GetCurrentChainstate().m_chain.Tip();
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (entry == nullptr) return ReplyRestHashNotFound(req, hash_text);
        // The header may be known while the block's data is not on disk. Both cases give 404, and
        // the text tells whether the data was pruned or has yet to arrive.
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            if (chainman->m_blockman.IsBlockDataPruned(*entry)) {
                return ReplyRestError(req, HTTP_NOT_FOUND, hash_text + " not available (pruned data)");
            }
            return ReplyRestError(req, HTTP_NOT_FOUND, hash_text + " not available (not fully downloaded)");
        }
        pos = FlatFilePos{entry->nFile, entry->nDataPos};
    }

    const auto bytes{chainman->m_blockman.ReadRawBlock(pos, part)};
    if (!bytes) {
        // A range that does not fit the block is the client's mistake and gives 400 with the
        // offset and size echoed; other read failures give 500.
        if (bytes.error() == node::ReadRawError::BadPartRange) {
            return ReplyRestError(req, HTTP_BAD_REQUEST,
                                  tinyformat::FormatToString("Bad block part offset/size %d/%d for %s",
                                                             part->first, part->second, hash_text));
        }
        return ReplyRestError(req, HTTP_INTERNAL_SERVER_ERROR, "I/O error reading " + hash_text);
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex:
        // The stored bytes go out without being deserialised. They are fixed by the block hash, so
        // this reply may be cached, unlike the JSON one.
        return ReplyRestBytes(req, format, REST_IMMUTABLE, *bytes);
    case RestFormat::Json: {
        // Reached by RestBlockPart, which passes no verbosity: a slice of a block cannot in
        // general be deserialised as a block. The read comes first, so a bad range is reported
        // ahead of this error.
        if (!verbosity) {
            return ReplyRestError(req, HTTP_BAD_REQUEST,
                                  "JSON output is not supported for this request type");
        }
        CBlock block;
        SpanReader{*bytes} >> TX_FORM_WITNESS(block);
        // Written a transaction at a time: a large block's whole tree
        // would cost more than its text.
        std::string json;
        WriteBlockJSON(chainman->m_blockman, block, *tip, *entry, *verbosity,
                       chainman->GetConsensus().pow_limit, json);
        // The JSON holds a confirmation count, which changes.
        return ReplyRestJson(req, REST_NO_STORE, std::move(json));
    }
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}

// The fullest JSON form: transaction details together with the outputs they spend.
bool RestBlockExtended(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    return ServeRestBlock(context, req, rest_part, TxVerbosity::SHOW_DETAILS_PREVOUTS, std::nullopt);
}

// Differs from RestBlockExtended in the JSON alone, which lists transaction ids; the binary and
// hex replies are the same.
bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    return ServeRestBlock(context, req, rest_part, TxVerbosity::IDS_ONLY, std::nullopt);
}

// Serves a byte range of a block, with `offset` counted from the start of its data. For example
// `?offset=0&size=80` gives BlockPart{0, 80}, which is the block header. A missing parameter is
// read as an empty text and fails to parse, so one test covers both missing and malformed values.
bool RestBlockPart(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    // The query checks come before the warm-up gate and the hash.
    const std::optional<uint64_t> offset{
        ParseIntegerExact<uint64_t>(req->FindQueryParameter("offset").value_or(""))};
    if (!offset) return ReplyRestError(req, HTTP_BAD_REQUEST, "Block part offset missing or invalid");
    const std::optional<uint64_t> size{
        ParseIntegerExact<uint64_t>(req->FindQueryParameter("size").value_or(""))};
    if (!size) return ReplyRestError(req, HTTP_BAD_REQUEST, "Block part size missing or invalid");
    return ServeRestBlock(context, req, rest_part, std::nullopt, BlockPart{*offset, *size});
}
