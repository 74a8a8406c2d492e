// Serving compact block filters to peers: the filters of a range of blocks
// ("getcfilters"), their hashes with the header before the range
// ("getcfheaders"), and the filter headers at every checkpoint height
// ("getcfcheckpt"), all answered from the block filter index. The node only
// serves these requests; it never sends them.
#include <node/p2p/peerman_impl.h>

#include <common/blockfilter/blockfilter.h>
#include <consensus/chain/chain.h>
#include <node/index/blockfilterindex.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/logging/logging.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

//! Most filters answered for one "getcfilters".
constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};
//! Most filter hashes answered for one "getcfheaders".
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};
//! "cfcheckpt" carries the filter header of every block at a multiple of this height.
constexpr uint32_t CFCHECKPT_INTERVAL{1000};

} // namespace

bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash,
                                                uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                                BlockFilterIndex*& filter_index)
{
    const bool supported_type{filter_type == BlockFilterType::Basic &&
                              (peer.m_offered_services & NODE_COMPACT_FILTERS) != 0};
    if (!supported_type) {
        LogAtDebug(KzLog::NET, "peer requested unsupported block filter type: %d, %s",
                   static_cast<int>(filter_type), node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }

    {
        MainLock lock{cs_main};
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        // Filters are served for exactly the blocks that are served whole.
        if (stop_index == nullptr || !IsBlockServable(stop_index)) {
            LogAtDebug(KzLog::NET, "peer requested invalid block hash: %s, %s", stop_hash.HexText(),
                       node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return false;
        }
    }

    const uint32_t stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    if (start_height > stop_height) {
        LogAtDebug(KzLog::NET,
                   "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s",
                   start_height, stop_height, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }
    if (stop_height - start_height >= max_height_diff) {
        LogAtDebug(KzLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s",
                   uint64_t{stop_height - start_height} + 1, max_height_diff, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }

    filter_index = FindBlockFilterIndex(filter_type);
    if (filter_index == nullptr) {
        // Offering the service without the index is our own fault, not the
        // peer's: it stays connected.
        LogAtDebug(KzLog::NET, "Filter index for supported type %s not found\n",
                   BlockFilterTypeToName(filter_type));
        return false;
    }
    return true;
}

std::optional<PeerManagerImpl::BlockFilterRangeRequest>
PeerManagerImpl::ReadBlockFilterRangeRequest(CNode& node, Peer& peer, DataStream& payload, uint32_t max_height_diff)
{
    BlockFilterRangeRequest request;
    payload >> request.type_ser >> request.start_height >> request.stop_hash;
    request.type = static_cast<BlockFilterType>(request.type_ser);
    if (!PrepareBlockFilterRequest(node, peer, request.type, request.start_height, request.stop_hash,
                                   max_height_diff, request.stop_index, request.index)) {
        return std::nullopt;
    }
    return request;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload)
{
    const auto request{ReadBlockFilterRangeRequest(node, peer, payload, MAX_GETCFILTERS_SIZE)};
    if (!request) return;
    const auto& [filter_type_ser, filter_type, start_height, stop_hash, stop_index, filter_index]{*request};

    // The start height is at most the stop block's height, so it fits.
    std::vector<BlockFilter> filters;
    if (!filter_index->ReadFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogAtDebug(KzLog::NET,
                   "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                   BlockFilterTypeToName(filter_type), start_height, stop_hash.HexText());
        return;
    }
    for (const BlockFilter& filter : filters)
        MakeAndPushMessage(node, "cfilter", filter);
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    const auto request{ReadBlockFilterRangeRequest(node, peer, payload, MAX_GETCFHEADERS_SIZE)};
    if (!request) return;
    const auto& [filter_type_ser, filter_type, start_height, stop_hash, stop_index, filter_index]{*request};

    // The range from genesis has no header before it: all zero.
    uint256 prev_header;
    if (start_height > 0) {
        const CBlockIndex* prev_block{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->GetFilterHeader(prev_block, prev_header)) {
            LogAtDebug(KzLog::NET,
                       "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                       BlockFilterTypeToName(filter_type), prev_block->GetBlockHash().HexText());
            return;
        }
    }

    std::vector<uint256> filter_hashes;
    if (!filter_index->ReadFilterHashRange(static_cast<int>(start_height), stop_index, filter_hashes)) {
        LogAtDebug(
            KzLog::NET,
            "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
            BlockFilterTypeToName(filter_type), start_height, stop_hash.HexText());
        return;
    }
    MakeAndPushMessage(node, "cfheaders", filter_type_ser, stop_index->GetBlockHash(), prev_header,
                       filter_hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t filter_type_ser;
    uint256 stop_hash;
    payload >> filter_type_ser >> stop_hash;
    const BlockFilterType filter_type{static_cast<BlockFilterType>(filter_type_ser)};

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   /*max_height_diff=*/std::numeric_limits<uint32_t>::max(), stop_index,
                                   filter_index)) {
        return;
    }

    // Filled from the last checkpoint down, each ancestor found from the
    // one above it.
    std::vector<uint256> headers(static_cast<uint32_t>(stop_index->nHeight) / CFCHECKPT_INTERVAL);
    const CBlockIndex* block_index{stop_index};
    for (size_t i = headers.size(); i-- > 0;) {
        const int height{static_cast<int>((i + 1) * CFCHECKPT_INTERVAL)};
        block_index = block_index->GetAncestor(height);
        if (!filter_index->GetFilterHeader(block_index, headers[i])) {
            LogAtDebug(KzLog::NET,
                       "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                       BlockFilterTypeToName(filter_type), block_index->GetBlockHash().HexText());
            return;
        }
    }
    MakeAndPushMessage(node, "cfcheckpt", filter_type_ser, stop_index->GetBlockHash(), headers);
}
