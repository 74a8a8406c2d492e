// The block filter and block filter header endpoints, served from the block
// filter index of the named type.
#include <node/rest/rest_endpoints.h>

#include <common/blockfilter/blockfilter.h>
#include <common/script/quoted_input.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/index/blockfilterindex.h>
#include <node/kernel/validation_lock.h>
#include <node/rest/rest_common.h>
#include <node/validation/chainstate.h>
#include <util/json/univalue.h>
#include <util/strings/string.h>

#include <span>
#include <vector>

namespace {

/** The index of the named type, or null after replying why there is none. */
BlockFilterIndex* FindNamedFilterIndex(HTTPRequest* req, const std::string& type_name)
{
    BlockFilterType type;
    // `type` holds a usable value only when the name lookup succeeds, so the failure branch must
    // return before `type` is read below.
    if (!BlockFilterTypeFromName(type_name, type)) {
        ReplyRestError(req, HTTP_BAD_REQUEST,
                       "Unknown filtertype " + QuoteWord(type_name, InputQuotes::Bare));
        return nullptr;
    }
    BlockFilterIndex* index{FindBlockFilterIndex(type)};
    // Both failures have been answered by the time null is returned, so callers just return false;
    // a second reply would go to a finished request.
    if (index == nullptr) ReplyRestError(req, HTTP_BAD_REQUEST, FilterIndexOffText(type_name));
    return index;
}

} // namespace

// Checks the text of the URI first, then the filter index, then the chain, and replies at the
// first check that fails. The block index supplies the entry, and the filter itself is read from
// the index of the named type by that entry.
bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    const std::vector<std::string> path{SplitText<std::string>(param, "/")};
    // Exactly two segments are required because path[0] and path[1] are read unchecked below. The
    // format extension is already off: "<type>/<hash>.json" arrives here as "<type>/<hash>".
    if (path.size() != 2) {
        return ReplyRestError(req, HTTP_BAD_REQUEST,
                              "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    }
    const std::optional<uint256> hash{HashFromHex(path[1])};
    if (!hash) return ReplyRestInvalidHash(req, path[1]);
    BlockFilterIndex* index{FindNamedFilterIndex(req, path[0])};
    if (index == nullptr) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* entry;
    bool connected;
    bool on_active_chain;
    {
        // One hold of cs_main covers the lookup and both flags, so they describe the same moment.
        // The flags are kept for the error text, which is built after the lock is released, and
        // the filter read runs without the lock.
        MainLock lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (entry == nullptr) return ReplyRestHashNotFound(req, path[1]);
        connected = FilterBlockWasConnected(*entry);
        on_active_chain = chainman->CurrentChainstate().m_chain.Contains(entry);
    }

    // Taken before the read and handed to DescribeMissingFilter if the read fails; taken
    // afterwards it would no longer mark the start of the lookup being explained.
    const IndexLookupStart start{index->StartLookup()};
    BlockFilter filter;
    if (!index->ReadFilterForBlock(entry, filter)) {
        return ReplyRestError(req, HTTP_NOT_FOUND,
                              DescribeMissingFilter(*index, start, *entry, connected, on_active_chain).text);
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        // These formats carry the whole serialized BlockFilter, while the JSON reply carries just
        // its encoded filter bytes.
        DataStream stream;
        stream << filter;
        return ReplyRestBytes(req, format, REST_IMMUTABLE, stream);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::JOBJ};
        result.append_pair("filter", BytesToHex(filter.GetEncodedFilter()));
        return ReplyRestJson(req, REST_IMMUTABLE, result.to_json());
    }
    // Reached by a hash without an extension. One with an unknown extension, such as "<hash>.xml",
    // keeps it in path[1] and was refused as a malformed hash above.
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}

bool RestFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& rest_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, rest_part)};
    const std::vector<std::string> path{SplitText<std::string>(param, "/")};
    // The type name comes first; the rest is a header range.
    const std::optional<HeaderRange> range{
        ParseHeaderRange(req, path.size() > 1 ? std::span{path}.subspan(1) : std::span<const std::string>{},
                         "Invalid URI format. Expected "
                         "/rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")};
    // A bare type name passes an empty span, which counts as a wrong number of segments and is
    // answered with the URI error. Past this line `path` therefore has at least two elements, so
    // path[0] exists.
    if (!range) return false;
    BlockFilterIndex* index{FindNamedFilterIndex(req, path[0])};
    if (index == nullptr) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* tip{nullptr};
    // A start two blocks below the tip with a count of 5 gives three entries. An unknown or
    // off-chain hash gives none, and the reply is then a success with an empty list, not an error.
    const std::vector<const CBlockIndex*> entries{
        WalkActiveChainFrom(*chainman, range->start, range->count, tip)};

    const IndexLookupStart start{index->StartLookup()};
    std::vector<uint256> headers;
    headers.reserve(entries.size());
    for (const CBlockIndex* entry : entries) {
        uint256 header;
        // One missing header fails the whole request, so a client never gets a list with a gap in
        // it.
        if (!index->GetFilterHeader(entry, header)) {
            bool connected;
            {
                // The walk has released cs_main by now, so it is taken again for this flag, and
                // just on the failure path.
                MainLock lock{cs_main};
                connected = FilterBlockWasConnected(*entry);
            }
            // The range was walked along the active chain.
            return ReplyRestError(req, HTTP_NOT_FOUND,
                                  DescribeMissingFilter(*index, start, *entry, connected, true).text);
        }
        headers.push_back(header);
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        // The headers follow one another with no count in front: at 32 bytes each, three of them
        // make 96 bytes, and the client derives the number from the length.
        DataStream stream;
        for (const uint256& header : headers)
            stream << header;
        // The same URI can give a longer or different list once blocks connect or the chain
        // reorganizes, so unlike a single filter it must not be cached.
        return ReplyRestBytes(req, format, REST_NO_STORE, stream);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::JARR};
        result.reserve_values(headers.size());
        for (const uint256& header : headers)
            result.append(UniValue{header.HexText()});
        return ReplyRestJson(req, REST_NO_STORE, result.to_json());
    }
    case RestFormat::Undefined:
        break;
    }
    return ReplyRestFormatNotFound(req);
}
