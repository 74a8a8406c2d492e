/*
 * Verifies the newest blocks of a chain in two passes over one in-memory coins cache. The first
 * walks down from the tip, reading, checking and disconnecting as the level asks; the second, at
 * level 4, climbs back and connects the blocks again. Both use the same block pointer, so the
 * second begins where the first stopped. Corruption ends the run at once, except for unclean
 * disconnects, which are reported after the downward pass.
 */
#include <node/validation/verify_db.h>

#include <consensus/chain/undo.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/kernel/notifications.h>
#include <node/validation/block_checks.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>

#include <algorithm>

namespace {
const TranslatableLiteral VERIFYING{"Verifying blocks…"};

// Leaves 0 to the constructor and 100 to the destructor, so no step of the scan reports either.
int ClampPercent(int percent) { return std::clamp(percent, 1, 99); }
} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progressUpdate(BilingualFromLiteral(VERIFYING), 0, false);
}

// Runs on every return path of the caller's scope, so 100 is reported even after corruption or an
// interruption.
CVerifyDB::~CVerifyDB() { m_notifications.progressUpdate(bilingual_str{}, 100, false); }

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int check_level, int check_depth)
{
    const CChain& chain{chainstate.m_chain};
    // With genesis alone there is nothing to check, as the walk stops above it. Past this line the
    // height is at least 1.
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::OK;
    const int height{chain.Height()};
    // Zero, a negative depth or one beyond the chain means the whole chain. The depth is then at
    // least 1, and the percentages divide by it.
    if (check_depth <= 0 || check_depth > height) check_depth = height;
    check_level = std::clamp(check_level, 0, 4);
    LogAtInfo("Verifying last %i blocks at level %i", check_depth, check_level);

    node::BlockManager& blockman{chainstate.m_blockman};
    ChainstateManager& chainman{chainstate.m_chainman};
    const util::SignalInterrupt& interrupt{chainman.GetInterrupt()};
    // Disconnects and reconnects change this layer over `coinsview`; nothing here flushes it down.
    CCoinsViewCache coins{&coinsview};
    CBlockIndex* pindex;
    CBlockIndex* pindex_failure{nullptr};
    size_t good_transactions{0};
    int reported{0};
    bool skipped_l3{false};
    bool skipped_no_data{false};
    LogAtInfo("Verification progress: 0%%");

    auto report = [&](int percent) {
        // Logs once per ten-percent step: 12 logs, 19 stays silent, 20 logs again. The
        // notification goes out on every call.
        if (percent / 10 > reported) {
            LogAtInfo("Verification progress: %d%%", percent);
            reported = percent / 10;
        }
        m_notifications.progressUpdate(BilingualFromLiteral(VERIFYING), percent, false);
    };

    m_unreadable.clear();
    m_unreadable_block = false;
    // Names the file and the place of a record that cannot be read: an
    // older copy of the blocks folder than the block index, say, holds
    // nothing there.
    const auto unreadable = [&](const CBlockIndex& index, bool undo) {
        const fs::path block_file{blockman.BlockFilePathFor(FlatFilePos{index.nFile, index.nDataPos})};
        fs::path file{block_file};
        if (undo) file.replace_filename(fs::path{tinyformat::FormatToString("rev%05u.dat", index.nFile)});
        m_unreadable = tinyformat::FormatToString(
            "%s at height %d cannot be read where the block index records it ('%s', at byte %u)",
            undo ? "the undo data of the block" : "the block", index.nHeight, fs::PathToUtf8(file),
            undo ? index.nUndoPos : index.nDataPos);
        m_unreadable_block = !undo;
    };
    const auto read_block = [&](CBlock& block, const CBlockIndex& index) {
        if (blockman.ReadBlock(block, index)) return true;
        LogAtError("Verification error: ReadBlock failed at %d, hash=%s", index.nHeight,
                   index.GetBlockHash().HexText());
        unreadable(index, /*undo=*/false);
        return false;
    };
    const bool recycle_block_mode{consensus_params.recycling_enabled &&
                                  chainman.m_options.recycle_mode == RecycleMode::BLOCK};
    for (pindex = chain.Tip(); pindex && pindex->pprev; pindex = pindex->pprev) {
        // At level 4 this pass fills only the first half of the scale: with height 100 and depth
        // 10, block 95 reports 25 there and 50 at lower levels.
        report(ClampPercent(static_cast<int>((height - pindex->nHeight) * 1.0 / check_depth *
                                             (check_level >= 4 ? 50 : 100))));
        // With height 100 and depth 6 this checks 100 down to 95 and stops with the pointer on 94,
        // the first block not checked.
        if (pindex->nHeight <= height - check_depth) break;
        // Only a pruned or snapshot-based node may lack block data. On any other node the block
        // goes on to the read, where a failure counts as corruption.
        if ((blockman.IsPruneMode() || chainstate.m_from_snapshot_blockhash) &&
            !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogAtInfo(
                "Block verification stopping at height %d (no data). This could be due to pruning or use "
                "of an assumeutxo snapshot.",
                pindex->nHeight);
            skipped_no_data = true;
            break;
        }
        if (pindex == chainstate.SnapshotBase() && !(pindex->nStatus & BLOCK_HAVE_UNDO)) {
            // The snapshot's coins stand for this block and the ones below
            // it: stored but never connected (the history below it is not
            // validated yet), it has no undo data to disconnect it with.
            LogAtInfo("Block verification stopping at height %d (the base of the assumeutxo snapshot)",
                      pindex->nHeight);
            skipped_no_data = true;
            break;
        }
        // Level 4 stops before disconnecting a block whose expiry origin has no data. With
        // expiry_blocks at 100, block 150 looks at block 50, while block 100 has origin 0 and
        // passes.
        if (check_level >= 4 && recycle_block_mode && blockman.m_have_pruned) {
            const int origin{pindex->nHeight - consensus_params.expiry_blocks};
            if (origin > 0 && !(pindex->GetAncestor(origin)->nStatus & BLOCK_HAVE_DATA)) {
                LogAtInfo("Block verification stopping at height %d (expiry origin %d was pruned)",
                          pindex->nHeight, origin);
                skipped_no_data = true;
                break;
            }
        }
        CBlock block;
        if (!read_block(block, *pindex)) return VerifyDBResult::CORRUPTED;
        BlockValidationState state;
        if (check_level >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogAtError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight,
                       pindex->GetBlockHash().HexText(), state.Describe());
            return VerifyDBResult::CORRUPTED;
        }
        // A block not marked as having undo data passes this level unread.
        if (check_level >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO)) {
            CBlockUndo undo;
            if (!blockman.ReadBlockUndo(undo, *pindex)) {
                LogAtError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight,
                           pindex->GetBlockHash().HexText());
                unreadable(*pindex, /*undo=*/true);
                return VerifyDBResult::CORRUPTED;
            }
        }
        if (check_level >= 3) {
            // The limit covers this cache and the chainstate's own together. Once it is exceeded,
            // no lower block is disconnected either, while the checks of levels 0 to 2 go on.
            if (coins.MemoryUsage() + chainstate.CoinsTip().MemoryUsage() >
                chainstate.m_coins_tip_cache_bytes) {
                skipped_l3 = true;
            } else {
                // Blocks must come off strictly from the top: each disconnect has to leave the
                // cache at the parent, the next block of the walk.
                Assert(coins.GetBestBlock() == pindex->GetBlockHash());
                const DisconnectResult res{chainstate.DisconnectBlock(block, pindex, coins)};
                if (res == DisconnectResult::FAILED) {
                    LogAtError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s",
                               pindex->nHeight, pindex->GetBlockHash().HexText());
                    return VerifyDBResult::CORRUPTED;
                }
                if (res == DisconnectResult::UNCLEAN) {
                    // The count restarts and the marker moves down, so in the end both describe
                    // the lowest unclean block, and the count holds the transactions below it.
                    good_transactions = 0;
                    pindex_failure = pindex;
                } else {
                    good_transactions += block.vtx.size();
                }
            }
        }
        if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
    }
    // With the tip at 100 and the lowest unclean block at 98, the message says the last 3 blocks.
    if (pindex_failure) {
        LogAtError(
            "Verification error: coin database inconsistencies found (last %i blocks, %i good transactions "
            "before that)",
            height - pindex_failure->nHeight + 1, good_transactions);
        return VerifyDBResult::CORRUPTED;
    }
    if (skipped_l3) {
        LogAtWarning(
            "Skipped verification of level >=3 (insufficient database cache size). Consider increasing "
            "-dbcache.");
    }
    const int checked{height - pindex->nHeight};
    // Reconnecting needs the cache to stand at the pointer's block. After a level 3 skip it stands
    // higher, so this pass is left out.
    if (check_level >= 4 && !skipped_l3) {
        while (pindex != chain.Tip()) {
            report(ClampPercent(100 - static_cast<int>((height - pindex->nHeight) * 1.0 / check_depth * 50)));
            // Step up first: the cache already includes the pointer's block, and its child on the
            // active chain is the one to connect.
            pindex = chain.Next(pindex);
            CBlock block;
            if (!read_block(block, *pindex)) return VerifyDBResult::CORRUPTED;
            BlockValidationState state;
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogAtError("Verification error: found unconnectable block at %d, hash=%s (%s)",
                           pindex->nHeight, pindex->GetBlockHash().HexText(), state.Describe());
                return VerifyDBResult::CORRUPTED;
            }
            if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
        }
    }
    LogAtInfo("Verification: checked last %i blocks at level %i", checked, check_level);
    const VerifyDBResult result{skipped_no_data ? VerifyDBResult::SKIPPED_MISSING_DATA : VerifyDBResult::OK};
    if (check_level >= 3) {
        // A level 3 skip hides missing data when both happened.
        if (skipped_l3) return VerifyDBResult::SKIPPED_LEVEL3;
        LogAtInfo("Verification: no coin database inconsistencies (%i transactions)", good_transactions);
    }
    return result;
}
