// The two ways complete blocks enter validation: one block from a peer,
// block submission or mining, and a scan of a raw block file (a reindex of
// the node's own files or an external file), plus the activation of every
// chainstate that follows both.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_checks.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>

#include <chrono>
#include <deque>
#include <stdexcept>

namespace {

//! Lengths a framed block may have.
constexpr uint32_t MIN_FRAMED_BLOCK_BYTES{80};
// Both constants are 32-bit and the doubling below still fits. The buffer is 8,000,000 bytes, of
// which 4,000,008 stay available for stepping back, leaving 3,999,992 for reading ahead.
constexpr uint32_t MAX_FRAMED_BLOCK_BYTES{4'000'000};
//! The import buffer holds two of the largest blocks; the scanner can
//! always step back to the start of the current block and its framing.
constexpr uint64_t IMPORT_BUFFER_BYTES{2 * MAX_FRAMED_BLOCK_BYTES};
constexpr uint64_t IMPORT_REWIND_BYTES{MAX_FRAMED_BLOCK_BYTES + 8};

} // namespace

// Stores the block under cs_main, then activates with the lock released, first on the current
// chainstate and then on the historical one if there is one. A failure at any stage skips the
// later ones. True means that no stage reported an error; whether the block became the tip is not
// checked here.
bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_accept,
                                        bool work_checked, bool* newly_stored, std::string* failure)
{
    const auto fail = [&](const BlockValidationState& state) {
        if (failure) *failure = state.GetRejectReason();
        return false;
    };
    // Cleared up front because a block that fails CheckBlock never reaches AcceptBlock, and the
    // caller would otherwise read a stale value.
    if (newly_stored) *newly_stored = false;
    {
        MainLock lock{cs_main};
        BlockValidationState state;
        bool ok{CheckBlock(*block, state, GetConsensus())};
        // Runs only after CheckBlock passed, so a malformed block is not stored. The second null
        // is the file position: this block is not on disk yet, whereas the file scan below passes
        // one there.
        if (ok) ok = AcceptBlock(block, state, nullptr, force_accept, nullptr, newly_stored, work_checked);
        if (!ok) {
            if (m_options.signals) m_options.signals->BlockChecked(block, state);
            LogAtError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.Describe());
            return fail(state);
        }
    }
    NotifyHeaderTipChange(*this);

    // A new state, since activation gives its own verdict, apart from the one on accepting this
    // block.
    BlockValidationState state;
    if (!GetCurrentChainstate().ActivateBestChain(state, block)) {
        LogAtError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.Describe());
        return fail(state);
    }
    Chainstate* historical{nullptr};
    {
        // Only the lookup needs cs_main; the activation that follows runs after this scope has
        // released it.
        MainLock lock{cs_main};
        historical = HistoricalChainstate();
    }
    if (historical) {
        BlockValidationState bg_state;
        if (!historical->ActivateBestChain(bg_state, block)) {
            LogAtError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.Describe());
            return fail(bg_state);
        }
    }
    return true;
}

// Works in two steps: the chainstates are picked under cs_main, then activated one by one without
// it. The first failure ends the loop, so chainstates later in the list are then not activated.
util::Result<void> ChainstateManager::ActivateEveryChainstate()
{
    std::vector<Chainstate*> usable;
    {
        MainLock lock{cs_main};
        for (const auto& cs : m_chainstates) {
            if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && !cs->m_target_utxohash) usable.push_back(cs.get());
        }
    }
    for (Chainstate* cs : usable) {
        BlockValidationState state;
        if (!cs->ActivateBestChain(state)) {
            MainLock lock{cs_main};
            return util::Error{BilingualFromText(
                tinyformat::FormatToString("%s Failed to connect best block (%s)", cs->DebugText(), state.Describe()))};
        }
    }
    return {};
}

// Searches the file for the network's start bytes, reads the length and header behind them, and
// accepts blocks whose data is not yet held. With `dbp` the blocks already lie in the node's own
// files, and one that comes before its parent is remembered in the map by that parent's hash.
// Without it such a block is skipped. Damaged stretches are passed over rather than ending the
// scan.
void ChainstateManager::LoadExternalBlockFile(AutoFile& file, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    // Both or neither: the map stores positions, which exist only when `dbp` is given.
    Assert(!dbp == !blocks_with_unknown_parent);
    const auto start{std::chrono::steady_clock::now()};
    const CChainParams& params{GetParams()};
    const uint256& genesis_hash{GetConsensus().hashGenesisBlock};
    int loaded{0};
    try {
        BufferedFile blkdat{file, IMPORT_BUFFER_BYTES, IMPORT_REWIND_BYTES};
        // Where the next pass resumes. Each `continue` and each caught block error below relies on
        // this being set to the right place beforehand.
        uint64_t rewind{blkdat.ReadPosition()};
        while (!blkdat.AtEnd()) {
            if (GetInterrupt().IsSet()) return;
            blkdat.RewindTo(rewind);
            // Lifts the read limit that the previous block set; otherwise the search could not go
            // past that block's end.
            blkdat.LimitTo();
            uint32_t length{0};
            try {
                MessageStartChars start_bytes;
                blkdat.SeekByte(std::byte{params.MessageStart()[0]});
                // One byte past the match, so that a false match costs a single byte. With a match
                // at offset 500, a wrong marker or a length of 50 makes the search go on from 501.
                rewind = blkdat.ReadPosition() + 1;
                blkdat >> start_bytes;
                if (start_bytes != params.MessageStart()) continue;
                blkdat >> length;
                if (length < MIN_FRAMED_BLOCK_BYTES || length > MAX_FRAMED_BLOCK_BYTES) continue;
            } catch (const std::exception&) {
                // The end of the file, or framing cut short: nothing more here.
                break;
            }
            try {
                const uint64_t block_pos{blkdat.ReadPosition()};
                if (dbp) dbp->nPos = block_pos;
                // Keeps a damaged block from being parsed into the bytes that follow its declared
                // length.
                blkdat.LimitTo(block_pos + length);
                CBlockHeader header;
                blkdat >> header;
                const uint256 hash{header.GetHash()};
                // From here on an error skips the whole block: at position 508 with length 300 the
                // scan resumes at 808. If reading the header throws, this line is not reached and
                // the search restarts just behind the start bytes.
                rewind = block_pos + length;
                // Brings the rest of the block into the buffer before cs_main is taken, so the
                // rewind further down needs no disk read under the lock.
                blkdat.AdvanceTo(rewind);

                bool read_here{false};
                {
                    MainLock lock{cs_main};
                    // The genesis block is exempt because it has no parent to look up.
                    if (hash != genesis_hash && !m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                        LogAtDebug(KzLog::REINDEX, "%s: Out of order block %s, parent %s not known\n",
                                   "LoadExternalBlockFile", hash.HexText(), header.hashPrevBlock.HexText());
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* pindex{m_blockman.LookupBlockIndex(hash)};
                    // A known header is not enough: the block is parsed in full unless its data is
                    // already held.
                    if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                        blkdat.RewindTo(block_pos);
                        auto pblock{std::make_shared<CBlock>()};
                        blkdat >> TX_FORM_WITNESS(*pblock);
                        // The end actually parsed replaces the declared one. If the length said
                        // 300 but the block took 280 bytes, the remaining 20 are searched too.
                        rewind = blkdat.ReadPosition();
                        read_here = true;
                        BlockValidationState state;
                        if (AcceptBlock(pblock, state, nullptr, true, dbp, nullptr, true)) ++loaded;
                        // Leaves the whole scan, as the node itself failed. A block that is merely
                        // invalid does not stop the import.
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && pindex->nHeight % 1000 == 0) {
                        LogAtDebug(KzLog::REINDEX, "Block Import: already had block %s at height %d\n",
                                   hash.HexText(), pindex->nHeight);
                    }
                }

                if (hash == genesis_hash) {
                    Chainstate& current{GetCurrentChainstate()};
                    bool empty;
                    {
                        MainLock lock{cs_main};
                        empty = current.m_chain.Height() == -1;
                    }
                    // Height -1 means that no block is connected yet. The genesis block is
                    // activated at once, even if its data was already held and nothing was read in
                    // this pass.
                    if (empty) {
                        BlockValidationState state;
                        if (!current.ActivateBestChain(state)) break;
                    }
                }
                // A pruning node has to advance its tip during the import, because pruning depends
                // on the tip; other nodes do not activate here.
                if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed && read_here) {
                    if (auto result{ActivateEveryChainstate()}; !result) {
                        LogAtDebug(KzLog::REINDEX, "%s\n", util::ResultErrorMessage(result).untranslated);
                        break;
                    }
                }
                NotifyHeaderTipChange(*this);
                if (!blocks_with_unknown_parent) continue;

                // Children stored earlier whose parent this block is, then
                // their children, breadth first.
                std::deque<uint256> queue{hash};
                // If B and C wait for A, and D waits for B, accepting A handles B and C, then D.
                // Only accepted children are queued, so the descendants of a rejected child stay
                // in the map.
                while (!queue.empty()) {
                    const uint256 head{queue.front()};
                    queue.pop_front();
                    auto range{blocks_with_unknown_parent->equal_range(head)};
                    while (range.first != range.second) {
                        auto it{range.first};
                        auto child{std::make_shared<CBlock>()};
                        if (m_blockman.ReadBlock(*child, it->second, std::nullopt)) {
                            LogAtDebug(KzLog::REINDEX, "%s: Processing out of order child %s of %s",
                                       "LoadExternalBlockFile", child->GetHash().HexText(), head.HexText());
                            MainLock lock{cs_main};
                            BlockValidationState ignored;
                            if (AcceptBlock(child, ignored, nullptr, true, &it->second, nullptr, true)) {
                                ++loaded;
                                queue.push_back(child->GetHash());
                            }
                        }
                        // Advanced before the erase, which invalidates only the iterator to the
                        // erased entry. The entry goes even when its block could not be read or
                        // was rejected.
                        range.first++;
                        blocks_with_unknown_parent->erase(it);
                        NotifyHeaderTipChange(*this);
                    }
                }
            } catch (const std::exception& e) {
                LogAtDebug(KzLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                           "LoadExternalBlockFile", rewind - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        // Reached by runtime errors outside the two inner handlers, such as a failure to position
        // the file, and treated as fatal, unlike bad block data.
        GetNotifications().fatalErrorRaised(tinyformat::FormatBilingual(
            TranslatableFormat{"System error while loading external block file: %s"}, e.what()));
    }
    LogAtInfo("Loaded %i blocks from external file in %dms", loaded,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
