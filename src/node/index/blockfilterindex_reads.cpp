// The read side of the block filter index and the registry of the indexes
// by filter type.
#include <node/index/blockfilterindex.h>

#include <consensus/chain/chain.h>
#include <node/index/db_key.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <map>
#include <string_view>
#include <tuple>
#include <utility>

using blockfilterindex::DBVal;

namespace {

/** The indexes of the node, by type; filled at start-up and emptied at
 *  shutdown, read by any thread in between. */
std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;

bool LookupBlockEntry(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result)
{
    return index_util::LookupBlockEntry(db, block_index->GetBlockHash(), block_index->nHeight, result);
}

/** The records from start_height to the stop block along the stop block's
 *  chain: one pass over the height records, and point reads of hash
 *  records where that chain differs from the indexed one. */
bool LookupRange(const CDBWrapper& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_index, std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogAtError("start height (%d) is negative", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogAtError("start height (%d) is greater than stop height (%d)", start_height, stop_index->nHeight);
        return false;
    }

    const size_t results_size{static_cast<size_t>(stop_index->nHeight - start_height + 1)};
    std::vector<std::pair<uint256, DBVal>> values(results_size);

    {
        std::unique_ptr<CDBIterator> db_it{db.CreateIterator()};
        db_it->Seek(HeightIndexKey{start_height});
        for (int height = start_height; height <= stop_index->nHeight; ++height) {
            HeightIndexKey key;
            if (!db_it->IsValid() || !db_it->GetKey(key) || key.height != height) return false;
            const size_t i{static_cast<size_t>(height - start_height)};
            if (!db_it->GetValue(values[i])) {
                LogAtError("unable to read value in %s at key (%c, %d)", index_name,
                           static_cast<char>(DB_BLOCK_HEIGHT), height);
                return false;
            }
            db_it->Advance();
        }
    }

    results.resize(results_size);
    for (const CBlockIndex* block_index{stop_index}; block_index && block_index->nHeight >= start_height;
         block_index = block_index->pprev) {
        const uint256& block_hash{block_index->GetBlockHash()};
        const size_t i{static_cast<size_t>(block_index->nHeight - start_height)};
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.ReadOrThrow(HashIndexKey{block_hash}, results[i])) {
            LogAtError("unable to read value in %s at key (%c, %s)", index_name, static_cast<char>(DB_BLOCK_HASH),
                       block_hash.HexText());
            return false;
        }
    }
    return true;
}

} // namespace

bool BlockFilterIndex::ReadFilterForBlock(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!GuardedLookup([&] { return LookupBlockEntry(*m_db, block_index, entry); })) return false;
    return ReadFilterFromDisk(entry.file_pos, entry.filter_hash, block_index->GetBlockHash(), filter_out);
}

bool BlockFilterIndex::GetFilterHeader(const CBlockIndex* block_index, uint256& header_out)
{
    LockGuard lock{m_header_cache_mutex};
    const bool is_checkpoint{block_index->nHeight % FILTER_CHECKPOINT_INTERVAL == 0};
    if (is_checkpoint) {
        const auto header{m_header_cache.find(block_index->GetBlockHash())};
        if (header != m_header_cache.end()) {
            header_out = header->second;
            return true;
        }
    }

    DBVal entry;
    if (!GuardedLookup([&] { return LookupBlockEntry(*m_db, block_index, entry); })) return false;
    if (is_checkpoint && m_header_cache.size() < HEADER_CACHE_MAX_ENTRIES) {
        m_header_cache.emplace(block_index->GetBlockHash(), entry.filter_header);
    }
    header_out = entry.filter_header;
    return true;
}

bool BlockFilterIndex::ReadFilterRange(int start_height, const CBlockIndex* stop_index,
                                       std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!GuardedLookup([&] { return LookupRange(*m_db, GetName(), start_height, stop_index, entries); })) {
        return false;
    }
    filters_out.resize(entries.size());
    // Entry i is the filter of the block at start_height + i on stop_index's chain.
    const CBlockIndex* block_index{stop_index};
    for (size_t i = entries.size(); i-- > 0;) {
        if (block_index == nullptr) return false;
        if (!ReadFilterFromDisk(entries[i].file_pos, entries[i].filter_hash, block_index->GetBlockHash(),
                                filters_out[i])) {
            return false;
        }
        block_index = block_index->pprev;
    }
    return true;
}

bool BlockFilterIndex::ReadFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                           std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!GuardedLookup([&] { return LookupRange(*m_db, GetName(), start_height, stop_index, entries); })) {
        return false;
    }
    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.filter_hash);
    return true;
}

bool FilterBlockWasConnected(const CBlockIndex& block)
{
    return block.IsValid(BLOCK_VALID_SCRIPTS) || block.pprev == nullptr;
}

std::string FilterCorruptionReason(const BlockFilterIndex& index)
{
    // A filter file moved away is no corruption: put back, it is read again.
    if (const std::string missing{index.MissingFilterFileText()}; !missing.empty()) {
        return " The " + index.GetName() + " cannot read it: " + missing +
               "; the filters are read from it again then.";
    }
    return " This error is unexpected and indicates index corruption. " + index.RebuildWaysOut();
}

std::string FilterMissingReason(const BlockFilterIndex& index, const IndexLookupStart& start,
                                const CBlockIndex& block, bool& damaged)
{
    static constexpr std::string_view SYNCING{" Block filters are still in the process of being indexed."};
    damaged = false;
    // A block above the index's best one on a snapshot node is not reached
    // before the snapshot's history is validated: neither a rebuild nor a
    // removed folder changes that.
    const IndexMiss miss{index.ExplainMiss(start, block.nHeight)};
    if (!miss.background_wait.empty()) {
        std::string reason{SYNCING};
        reason.back() = ':';
        return reason + " " + miss.background_wait + ".";
    }
    if (miss.still_indexing) return std::string{SYNCING};
    damaged = true;
    return FilterCorruptionReason(index);
}

FilterMiss DescribeMissingFilter(const BlockFilterIndex& index, const IndexLookupStart& start,
                                 const CBlockIndex& block, bool connected, bool on_active_chain)
{
    static constexpr std::string_view NOT_FOUND{"Filter not found."};
    if (!connected && !on_active_chain) {
        return {FilterMiss::Kind::NotInIndex,
                std::string{NOT_FOUND} + " Block was not connected to active chain."};
    }
    if (!on_active_chain) {
        // The index follows the active chain: a block off it that was
        // connected while the index did not run was never indexed, which
        // is no damage.
        return {FilterMiss::Kind::NotInIndex,
                std::string{NOT_FOUND} +
                    " Block is not in the index: it is not on the active chain and was not connected while "
                    "the index ran."};
    }
    bool damaged;
    std::string reason{FilterMissingReason(index, start, block, damaged)};
    // Not connected, yet on the active chain, without a validation to wait
    // for: the chain it was assumed on has gone since the lookup.
    if (!connected && damaged) {
        return {FilterMiss::Kind::NotInIndex,
                std::string{NOT_FOUND} + " Block was not connected to active chain."};
    }
    return {damaged ? FilterMiss::Kind::Damaged : FilterMiss::Kind::StillIndexing,
            std::string{NOT_FOUND} + reason};
}

std::string FilterIndexOffText(const std::string& type_name)
{
    return "Index is not enabled for filtertype " + type_name +
           ". Start the node with -blockfilterindex=" + type_name +
           " to build it (or give -blockfilterindex to build every type).";
}

bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, size_t n_cache_size, bool f_memory, bool f_wipe)
{
    // Checked before anything is built: a second index over the same
    // directory could not open the database the first one holds.
    if (g_block_filter_indexes.contains(filter_type)) return false;
    return g_block_filter_indexes
        .emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                 std::forward_as_tuple(make_chain(), filter_type, n_cache_size, f_memory, f_wipe))
        .second;
}

BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it{g_block_filter_indexes.find(filter_type)};
    return it != g_block_filter_indexes.end() ? &it->second : nullptr;
}

void ForEachBlockFilterIndex(const std::function<void(BlockFilterIndex&)>& fn)
{
    for (auto& [type, index] : g_block_filter_indexes) fn(index);
}

bool RemoveBlockFilterIndex(BlockFilterType filter_type) { return g_block_filter_indexes.erase(filter_type) > 0; }

void DestroyAllBlockFilterIndexes() { g_block_filter_indexes.clear(); }
