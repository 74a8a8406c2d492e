// The unspent output query: up to 15 outpoints from the path or a binary
// (or hex) body, looked up in the UTXO set and optionally the mempool.
#include <node/rest/rest_endpoints.h>

#include <common/textforms/core_io.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <node/coins/coinscache.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/rest/rest_common.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/threads/sync.h>

#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace {

/** The most outpoints one query may ask for. */
constexpr size_t MAX_GETUTXOS_OUTPOINTS{15};

/** One found output with the height of its coin. */
struct RestUtxo
{
    uint32_t height{0};
    CTxOut out;

    // The layout is fixed for clients: four constant zero bytes, the height at offset 4 and the
    // output from offset 8. Changing the order or a width breaks their parsers.
    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, uint32_t{0});
        ::Serialize(s, height);
        ::Serialize(s, out);
    }
};

/** The outpoints of the path segments; false on a segment that is not
 *  <txid>-<n>. */
bool ParsePathOutpoints(std::span<const std::string> segments, std::vector<COutPoint>& outpoints)
{
    for (const std::string& segment : segments) {
        const std::vector<std::string_view> fields{SplitText<std::string_view>(segment, "-")};
        // An empty segment, as left by a doubled slash, has no two fields and fails the whole
        // list. Outpoints of earlier segments are already appended by then, so the caller must
        // drop the vector on false.
        if (fields.size() != 2) return false;
        const std::optional<uint256> txid{HashFromHex(fields[0])};
        const std::optional<uint32_t> n{ParseIntegerExact<uint32_t>(fields[1])};
        if (!txid || !n) return false;
        outpoints.emplace_back(Txid::FromUint256(*txid), *n);
    }
    return true;
}

// `hits` has one entry per queried outpoint in query order, while `utxos` holds just the found
// ones in that same order. For three outpoints with the middle one missing, `hits` is 1, 0, 1 and
// `utxos` has two elements.
struct UtxoAnswer
{
    std::vector<bool> hits;
    std::vector<RestUtxo> utxos;
    int chain_height{0};
    uint256 tip_hash;
};

/** Looks every outpoint up; with `mempool`, mempool spends hide chain
 *  coins and mempool outputs count. One hold of the locks, so the answer
 *  describes one state. */
UtxoAnswer LookUpOutpoints(ChainstateManager& chainman, const CTxMemPool* mempool,
                           const std::vector<COutPoint>& outpoints)
{
    UtxoAnswer answer;
    answer.hits.reserve(outpoints.size());
    // Must run exactly once per outpoint and in order, or the positions in `hits` no longer match
    // the query.
    auto record = [&](const std::optional<Coin>& coin) {
        answer.hits.push_back(coin.has_value());
        if (coin) answer.utxos.push_back(RestUtxo{coin->nHeight, coin->out});
    };
    // cs_main is taken before the pool mutex; taking the two in opposite orders on different
    // threads could deadlock.
    MainLock lock{cs_main};
    Chainstate& chainstate{chainman.GetCurrentChainstate()};
    if (mempool != nullptr) {
        LockGuard pool_lock{mempool->m_mutex};
        CCoinsViewMemPool view{&chainstate.CoinsTip(), *mempool};
        for (const COutPoint& outpoint : outpoints) {
            // The pool spend is tested first, so a coin still present in the chain's set counts as
            // missing once a pool transaction spends it.
            record(mempool->IsOutpointSpentInPool(outpoint) ? std::nullopt : view.GetCoin(outpoint));
        }
    } else {
        for (const COutPoint& outpoint : outpoints)
            record(chainstate.CoinsTip().GetCoin(outpoint));
    }
    // Read under the same lock as the coins, so the height and hash name the tip at which the
    // lookups hold.
    answer.chain_height = chainstate.m_chain.Height();
    answer.tip_hash = chainstate.m_chain.Tip()->GetBlockHash();
    return answer;
}

} // namespace

// Collects outpoints from the path or the body, never from both, then applies the limit, looks
// them all up in one call and encodes the answer. The path is parsed before the format is
// examined, so a malformed path is reported ahead of an unsupported format.
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    std::vector<std::string> segments;
    // Drops the leading character, the slash after the endpoint name: "/checkmempool/<txid>-0"
    // gives "checkmempool" and "<txid>-0". An empty or one-character parameter leaves no segments,
    // which is the normal case for a query sent in the body.
    if (param.size() > 1) segments = SplitText<std::string>(std::string_view{param}.substr(1), "/");

    std::string body{req->GetBody()};
    if (body.empty() && segments.empty())
        return ReplyRestError(req, HTTP_BAD_REQUEST, "Error: empty request");

    bool check_mempool{false};
    bool from_path{false};
    std::vector<COutPoint> outpoints;
    if (!segments.empty()) {
        std::span<const std::string> remaining{segments};
        // The word counts in first place only; further along it would be parsed as an outpoint and
        // refused for lacking the "-". Standing alone it leaves no outpoints and ends in the empty
        // request error below.
        if (remaining.front() == "checkmempool") {
            check_mempool = true;
            remaining = remaining.subspan(1);
        }
        if (!ParsePathOutpoints(remaining, outpoints))
            return ReplyRestError(req, HTTP_BAD_REQUEST, "Parse error");
        if (outpoints.empty()) return ReplyRestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        from_path = true;
    }

    switch (format) {
    case RestFormat::Json:
        // The outpoints of a JSON query come from the path; a body is ignored.
        if (!from_path) return ReplyRestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        break;
    case RestFormat::Hex:
    case RestFormat::Binary: {
        if (format == RestFormat::Hex) {
            // Text that does not decode as hex becomes an empty body, which the next check treats
            // as no body.
            const std::vector<unsigned char> bytes{
                ParseHexOptional(body).value_or(std::vector<unsigned char>{})};
            body.assign(bytes.begin(), bytes.end());
        }
        if (body.empty()) break;
        if (from_path) {
            return ReplyRestError(req, HTTP_BAD_REQUEST,
                                  "Combination of URI scheme inputs and raw post data is not allowed");
        }
        try {
            // The vector read limits the count to MAX_READ_SIZE and reserves
            // in steps, so a large count in a short body fails early.
            SpanReader reader{std::as_bytes(std::span{body})};
            // The body is one flag byte followed by the counted outpoints. At 36 bytes each, a
            // query for one outpoint takes 1 + 1 + 36 = 38 bytes. A flag other than zero plays the
            // part of "checkmempool" in the path.
            uint8_t flag;
            reader >> flag >> outpoints;
            check_mempool = flag != 0;
        } catch (const std::exception&) {
            return ReplyRestError(req, HTTP_BAD_REQUEST, "Parse error");
        }
        break;
    }
    case RestFormat::Undefined:
        return ReplyRestFormatNotFound(req);
    }

    // Placed after both sources have been read, so one check bounds path and body queries alike
    // before any lock is taken.
    if (outpoints.size() > MAX_GETUTXOS_OUTPOINTS) {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              tinyformat::FormatToString("Error: max outpoints exceeded (max: %d, tried: %d)",
                                                         MAX_GETUTXOS_OUTPOINTS, outpoints.size()));
    }
    // Rounds up to whole bytes, zero-filled: 8 outpoints need one byte, 9 need two and the maximum
    // of 15 still fits in two.
    std::vector<unsigned char> bitmap((outpoints.size() + 7) / 8);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CTxMemPool* mempool{nullptr};
    // The mempool is fetched on request only, so a node running without one can still answer
    // queries about the chain alone.
    if (check_mempool) {
        mempool = GetNodeMempool(context, req);
        if (mempool == nullptr) return false;
    }
    const UtxoAnswer answer{LookUpOutpoints(*chainman, mempool, outpoints)};

    std::string bitmap_text;
    bitmap_text.reserve(answer.hits.size());
    for (size_t i = 0; i < answer.hits.size(); ++i) {
        bitmap_text += answer.hits[i] ? '1' : '0';
        // Within each byte the first outpoint takes the lowest bit, while the text reads left to
        // right. Hits of 1, 1, 0 give the text "110" but the byte 0x03, and outpoint 9 lands in
        // byte 1, bit 1.
        bitmap[i / 8] |= static_cast<unsigned char>(answer.hits[i]) << (i % 8);
    }

    if (format == RestFormat::Json) {
        UniValue result{UniValue::JOBJ};
        result.append_pair("chainHeight", UniValue{answer.chain_height});
        result.append_pair("chaintipHash", UniValue{answer.tip_hash.HexText()});
        result.append_pair("bitmap", UniValue{bitmap_text});
        UniValue utxos{UniValue::JARR};
        utxos.reserve_values(answer.utxos.size());
        // Just the found outputs are listed, without their outpoints; the client matches the first
        // entry to the first "1" of the bitmap, and so on.
        for (const RestUtxo& utxo : answer.utxos) {
            UniValue entry{UniValue::JOBJ};
            entry.append_pair("height", UniValue{utxo.height});
            entry.append_pair("value", AmountToUniValue(utxo.out.nValue));
            UniValue script{UniValue::JOBJ};
            ScriptToUniv(utxo.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            entry.append_pair("scriptPubKey", std::move(script));
            utxos.append(std::move(entry));
        }
        result.append_pair("utxos", std::move(utxos));
        return ReplyRestJson(req, REST_NO_STORE, result.to_json());
    }
    DataStream stream;
    // The field order is the wire format: four bytes of height, 32 of tip hash, then the packed
    // bitmap and the outputs, each with its own length prefix. The text bitmap appears in JSON
    // only.
    stream << answer.chain_height << answer.tip_hash << bitmap << answer.utxos;
    return ReplyRestBytes(req, format, REST_NO_STORE, stream);
}
