// The header, block-hash-at-height and spent-output endpoints.
#include <node/rest/rest_endpoints.h>

#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/kernel/validation_lock.h>
#include <node/rest/rest_common.h>
#include <node/rpc/blockchain.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <span>
#include <vector>

// Collects up to `count` entries of the active chain, going up from the block `hash`. The tip is
// taken under the same lock, so it belongs to the chain that was walked. With a count of 3 and a
// start at height 100 the result is heights 100, 101 and 102, or fewer if the tip comes first. An
// unknown hash, or a block off the active chain, gives an empty list and not an error.
std::vector<const CBlockIndex*> WalkActiveChainFrom(ChainstateManager& chainman, const uint256& hash,
                                                    uint64_t count, const CBlockIndex*& tip)
{
    std::vector<const CBlockIndex*> entries;
    MainLock lock{cs_main};
    const CChain& chain{chainman.GetCurrentChainstate().m_chain};
    tip = chain.Tip();
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    while (entry != nullptr && chain.Contains(entry)) {
        entries.push_back(entry);
        // Tested after the push, so `count` must be at least 1: with 0 the two would never be
        // equal and the walk would run to the tip. ParseRestHeaderCount refuses 0.
        if (entries.size() == count) break;
        // Above the tip there is no entry, and the null ends the loop.
        entry = chain[entry->nHeight + 1];
    }
    return entries;
}

// Reads a start hash and a count from either URI form. When it returns nullopt the error reply has
// already been sent, so the caller must return without sending another.
std::optional<HeaderRange> ParseHeaderRange(HTTPRequest* req, std::span<const std::string> segments,
                                            const std::string& uri_error)
{
    std::string count_text;
    std::string hash_text;
    if (segments.size() == 2) {
        // The older form: .../<count>/<hash>.<ext>
        count_text = segments[0];
        hash_text = segments[1];
    } else if (segments.size() == 1) {
        hash_text = segments[0];
        // The query is consulted in this form alone; beside a count in the path, a `count`
        // parameter is ignored.
        count_text = req->FindQueryParameter("count").value_or(std::string{DEFAULT_REST_HEADERS_COUNT});
    } else {
        ReplyRestError(req, HTTP_BAD_REQUEST, uri_error);
        return std::nullopt;
    }
    // The count is checked before the hash, so a request with both wrong hears about the count.
    const std::optional<uint64_t> count{ParseRestHeaderCount(count_text)};
    if (!count) {
        ReplyRestBadHeaderCount(req, count_text);
        return std::nullopt;
    }
    const std::optional<uint256> hash{HashFromHex(hash_text)};
    if (!hash) {
        ReplyRestInvalidHash(req, hash_text);
        return std::nullopt;
    }
    return HeaderRange{*hash, *count};
}

// Serves consecutive headers of the active chain. A well-formed hash that is not on that chain
// still succeeds, with an empty body or an empty JSON array.
bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    // The extension is gone by now, so the last segment is a bare hash: "5/00ab.hex" has become
    // "5" and "00ab".
    const std::vector<std::string> path{SplitText<std::string>(param, "/")};

    const std::optional<HeaderRange> range{
        ParseHeaderRange(req, path, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>")};
    if (!range) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* tip{nullptr};
    const std::vector<const CBlockIndex*> headers{
        WalkActiveChainFrom(*chainman, range->start, range->count, tip)};

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        // Every header takes the same bytes: the output is sized once and
        // each field is copied into place, without a growing stream's
        // checks on each of the 2,000 headers' six fields.
        std::vector<unsigned char> bytes;
        // A header serialises to 80 bytes, so three headers need 240. The test for an empty list
        // guards front(), which must not be called on an empty vector.
        if (!headers.empty()) bytes.resize(headers.size() * GetSerializeSize(headers.front()->ToBlockHeader()));
        ByteVectorWriter writer{bytes, 0};
        for (const CBlockIndex* entry : headers)
            writer << entry->ToBlockHeader();
        return ReplyRestBytes(req, format, REST_NO_STORE, std::as_bytes(std::span{bytes}));
    }
    case RestFormat::Json: {
        UniValue array{UniValue::JARR};
        array.reserve_values(headers.size());
        // The tip can be dereferenced here because the loop body runs only when the walk found an
        // entry on the active chain, and such a chain has a tip.
        for (const CBlockIndex* entry : headers) {
            array.append(DescribeBlockHeader(*tip, *entry, chainman->GetConsensus().pow_limit));
        }
        // Not cacheable, since the description depends on the tip and the list itself on which
        // chain is active.
        return ReplyRestJson(req, REST_NO_STORE, array.to_json());
    }
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}

// Maps a height on the active chain to its block hash. The answer can change in a reorganisation,
// hence no caching in any format.
bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string height_text;
    const RestFormat format{ParseRestFormat(height_text, rest_part)};
    const std::optional<int32_t> height{ParseIntegerExact<int32_t>(height_text)};
    // "-1" is a valid int32_t, so negative heights need a test of their own.
    if (!height || *height < 0) {
        // A height is a number: a longer text gains nothing from being shown,
        // and it may be a private key pasted into the URI.
        return ReplyRestError(
            req, HTTP_BAD_REQUEST,
            "Invalid height: " +
                QuoteWord(FilterAllowedChars(height_text, ALLOWED_CHARS_URI), InputQuotes::Bare));
    }
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    uint256 block_hash;
    {
        // The range test and the lookup share one lock: if the chain could shrink between them,
        // `chain[*height]` might be null. The hash is copied out, so the reply is built without
        // the lock.
        MainLock lock{cs_main};
        const CChain& chain{chainman->GetCurrentChainstate().m_chain};
        if (*height > chain.Height()) return ReplyRestError(req, HTTP_NOT_FOUND, "Block height out of range");
        block_hash = chain[*height]->GetBlockHash();
    }

    switch (format) {
    case RestFormat::Binary:
        return ReplyRestSuccess(req, REST_NO_STORE, "application/octet-stream",
                                std::as_bytes(std::span{block_hash.data(), block_hash.size()}));
    case RestFormat::Hex:
        // The display form, not the hex of the binary reply.
        return ReplyRestSuccess(req, REST_NO_STORE, "text/plain", block_hash.HexText() + "\n");
    case RestFormat::Json: {
        UniValue result{UniValue::JOBJ};
        result.append_pair("blockhash", block_hash.HexText());
        return ReplyRestJson(req, REST_NO_STORE, result.to_json());
    }
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}

// Writes one list of spent outputs per transaction, each preceded by its length. Undo data has no
// entry for the coinbase, so the count is one higher and an empty list stands first. For a
// coinbase and two transactions that spend one and two coins, the stream is 3, 0, 1, output, 2,
// output, output.
void SerializeSpentOutputs(DataStream& stream, const CBlockUndo& block_undo)
{
    PutCompactSize(stream, block_undo.tx_undos.size() + 1);
    PutCompactSize(stream, 0); // the coinbase spends nothing
    for (const CTxUndo& tx_undo : block_undo.tx_undos) {
        PutCompactSize(stream, tx_undo.spent_coins.size());
        for (const Coin& coin : tx_undo.spent_coins)
            stream << coin.out;
    }
}

namespace {

UniValue SpentOutputsToJSON(const CBlockUndo& block_undo)
{
    UniValue result{UniValue::JARR};
    result.reserve_values(block_undo.tx_undos.size() + 1);
    // The coinbase's empty list, which keeps each array index equal to the transaction's position
    // in the block.
    result.append(UniValue{UniValue::JARR});
    for (const CTxUndo& tx_undo : block_undo.tx_undos) {
        UniValue spent{UniValue::JARR};
        spent.reserve_values(tx_undo.spent_coins.size());
        for (const Coin& coin : tx_undo.spent_coins) {
            UniValue output{UniValue::JOBJ};
            output.append_pair("value", AmountToUniValue(coin.out.nValue));
            UniValue script{UniValue::JOBJ};
            ScriptToUniv(coin.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            output.append_pair("scriptPubKey", std::move(script));
            spent.append(std::move(output));
        }
        result.append(std::move(spent));
    }
    return result;
}

} // namespace

// Serves the outputs that a block's transactions spent, taken from its undo data. The block need
// not be on the active chain, as only the index is searched.
bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    const std::vector<std::string> path{SplitText<std::string>(param, "/")};
    if (path.size() != 1) {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    }
    const std::string& hash_text{path[0]};
    const std::optional<uint256> hash{HashFromHex(hash_text)};
    if (!hash) return ReplyRestInvalidHash(req, hash_text);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* entry;
    {
        MainLock lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
    }
    if (entry == nullptr) return ReplyRestHashNotFound(req, hash_text);

    CBlockUndo block_undo;
    // The genesis block has no undo data to read, so its `block_undo` stays empty and the reply
    // would hold the coinbase's empty list alone.
    if (entry->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(block_undo, *entry)) {
        return ReplyRestError(req, HTTP_NOT_FOUND, hash_text + " undo not available");
    }
    size_t tx_count;
    {
        // The transaction count is read under cs_main, but the undo data is read from disk without
        // it.
        MainLock lock{cs_main};
        tx_count = entry->nTx;
    }
    // Runs before any output is written, because the replies below are marked immutable and a
    // mismatch sent that way could stay in caches.
    if (!node::recycle::HasExpectedUndo(block_undo, entry->nHeight, tx_count, chainman->GetConsensus())) {
        return ReplyRestError(req, HTTP_INTERNAL_SERVER_ERROR,
                              hash_text + " undo data inconsistent with block");
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream stream;
        SerializeSpentOutputs(stream, block_undo);
        return ReplyRestBytes(req, format, REST_IMMUTABLE, stream);
    }
    case RestFormat::Json:
        return ReplyRestJson(req, REST_IMMUTABLE, SpentOutputsToJSON(block_undo).to_json());
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}
