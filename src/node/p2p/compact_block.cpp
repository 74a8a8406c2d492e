#include <node/p2p/compact_block.h>

#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <node/mempool/txmempool.h>
#include <node/validation/block_checks.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

/** Most transactions a compact block may describe: well above what fits a
 *  block, so that only nonsense is refused here. */
constexpr size_t MAX_COMPACT_BLOCK_TXS{100000};
/** Most short ids one hash bucket may hold before the block is given up:
 *  short ids are uniform 48-bit values, so a long chain means collisions
 *  made on purpose. */
constexpr size_t MAX_BUCKET_ENTRIES{12};

/** Short ids are already uniform: they are their own hash. */
struct ShortIdIdentity
{
    size_t operator()(uint64_t short_id) const noexcept { return static_cast<size_t>(short_id); }
};

/** How a slot was matched. */
enum class Match : uint8_t { None = 0, Pool = 1, Extra = 2, Twice = 3 };

} // namespace

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                                              const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn)
{
    const bool log{ShouldLogDebug(KzLog::CMPCTBLOCK)};
    if (log) {
        LogAtDebug(KzLog::CMPCTBLOCK,
                   "Initializing PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
                   cmpctblock.header.GetHash().ToReversedHex(), GetSerializeSize(cmpctblock));
    }
    if (cmpctblock.header.nBits == 0 || (cmpctblock.short_ids.empty() && cmpctblock.prefilled_txs.empty())) {
        return ReadStatus::Invalid;
    }
    if (cmpctblock.TotalTxCount() > MAX_COMPACT_BLOCK_TXS) return ReadStatus::Invalid;
    if (header.nBits != 0 || !txn_available.empty()) return ReadStatus::Invalid;

    header = cmpctblock.header;
    txn_available.resize(cmpctblock.TotalTxCount());

    // Prefilled transactions carry the positions they skip since the one
    // before them.
    int32_t last_prefilled_index{-1};
    for (size_t i = 0; i < cmpctblock.prefilled_txs.size(); ++i) {
        const PrefilledTransaction& prefilled{cmpctblock.prefilled_txs[i]};
        if (!prefilled.tx || (prefilled.tx->vin.empty() && prefilled.tx->vout.empty()))
            return ReadStatus::Invalid;
        last_prefilled_index += prefilled.index + 1;
        if (last_prefilled_index > std::numeric_limits<uint16_t>::max()) return ReadStatus::Invalid;
        // Every position before it must be a short id or an earlier prefilled
        // transaction.
        if (static_cast<size_t>(last_prefilled_index) > cmpctblock.short_ids.size() + i)
            return ReadStatus::Invalid;
        txn_available[last_prefilled_index] = prefilled.tx;
    }
    n_prefilled = cmpctblock.prefilled_txs.size();

    // Short ids fill the positions that no prefilled transaction took, in
    // order.
    std::unordered_map<uint64_t, uint32_t, ShortIdIdentity> shorttxids(cmpctblock.short_ids.size());
    size_t index_offset{0};
    for (size_t i = 0; i < cmpctblock.short_ids.size(); ++i) {
        while (txn_available[i + index_offset])
            ++index_offset;
        const uint64_t short_id{cmpctblock.short_ids[i]};
        shorttxids[short_id] = static_cast<uint32_t>(i + index_offset);
        // A crowded bucket would make every lookup slow: give up and let the
        // caller fetch the full block.
        if (shorttxids.bucket_size(shorttxids.bucket(short_id)) > MAX_BUCKET_ENTRIES)
            return ReadStatus::Failed;
    }
    if (shorttxids.size() != cmpctblock.short_ids.size()) return ReadStatus::Failed;

    std::vector<Match> have_txn(txn_available.size(), Match::None);
    // Fills slot `pos` with `tx`. A second, different transaction for one
    // slot means two share the short id: the slot is emptied and left to be
    // requested. The same transaction met twice (in the mempool and the extra
    // list) is no collision.
    auto place = [&](uint32_t pos, const CTransactionRef& tx, Match source) {
        switch (have_txn[pos]) {
        case Match::None:
            txn_available[pos] = tx;
            have_txn[pos] = source;
            ++n_from_pool;
            if (source == Match::Extra) ++n_from_extra;
            break;
        case Match::Pool:
        case Match::Extra:
            if (txn_available[pos]->GetWitnessHash() != tx->GetWitnessHash()) {
                if (have_txn[pos] == Match::Extra) --n_from_extra;
                txn_available[pos].reset();
                have_txn[pos] = Match::Twice;
                --n_from_pool;
            }
            break;
        case Match::Twice:
            break;
        }
    };

    if (m_mempool && n_from_pool < cmpctblock.short_ids.size()) {
        LockGuard lock{m_mempool->m_mutex};
        const size_t count{m_mempool->WtxidListSize()};
        for (size_t i = 0; i < count; ++i) {
            const auto [wtxid, entry]{m_mempool->WtxidListRecord(i)};
            const auto found{shorttxids.find(cmpctblock.GetShortID(wtxid))};
            if (found != shorttxids.end()) place(found->second, entry->GetSharedTx(), Match::Pool);
            if (n_from_pool == cmpctblock.short_ids.size()) break;
        }
    }

    for (const auto& [wtxid, tx] : extra_txn) {
        if (n_from_pool == cmpctblock.short_ids.size()) break;
        const auto found{shorttxids.find(cmpctblock.GetShortID(wtxid))};
        if (found != shorttxids.end()) place(found->second, tx, Match::Extra);
    }

    if (log) {
        LogAtDebug(KzLog::CMPCTBLOCK,
                   "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
                   cmpctblock.header.GetHash().ToReversedHex(), GetSerializeSize(cmpctblock));
    }
    return ReadStatus::Ok;
}

bool PartiallyDownloadedBlock::HasTx(size_t index) const
{
    if (header.nBits == 0) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing,
                                               bool segwit_active)
{
    if (header.nBits == 0) return ReadStatus::Invalid;

    const uint256 hash{header.GetHash()};
    block = CBlock{header};
    block.vtx.resize(txn_available.size());

    size_t tx_missing_offset{0};
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else {
            if (tx_missing_offset >= vtx_missing.size()) return ReadStatus::Invalid;
            block.vtx[i] = vtx_missing[tx_missing_offset++];
        }
    }

    // The object is used up, whatever the outcome below.
    header = CBlockHeader{};
    txn_available.clear();

    if (tx_missing_offset != vtx_missing.size()) return ReadStatus::Invalid;

    const bool mutated{m_mutation_check ? m_mutation_check(block, segwit_active)
                                        : IsBlockMutated(block, segwit_active)};
    if (mutated) return ReadStatus::Failed;

    if (ShouldLogDebug(KzLog::CMPCTBLOCK)) {
        uint32_t missing_size{0};
        for (const auto& tx : vtx_missing) {
            missing_size += static_cast<uint32_t>(GetSerializeSize(TX_FORM_WITNESS(*tx)));
        }
        LogAtDebug(KzLog::CMPCTBLOCK,
                   "Successfully reconstructed block %s with %u txn prefilled, %u txn from mempool (incl at "
                   "least %u "
                   "from extra pool) and %u txn (%u bytes) requested\n",
                   hash.ToReversedHex(), n_prefilled, n_from_pool, n_from_extra, vtx_missing.size(),
                   missing_size);
        if (vtx_missing.size() <= 4) {
            for (const auto& tx : vtx_missing) {
                LogAtDebug(KzLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", hash.ToReversedHex(),
                           tx->GetHash().ToReversedHex());
            }
        }
    }
    return ReadStatus::Ok;
}

CSerializedNetMsg MakeCompactBlockMessage(std::string msg_type, const CBlockHeaderAndShortTxIDs& cmpctblock)
{
    CSerializedNetMsg msg;
    msg.msg_type = std::move(msg_type);
    ByteVectorWriter writer{msg.payload, 0};
    writer << cmpctblock;
    return msg;
}
