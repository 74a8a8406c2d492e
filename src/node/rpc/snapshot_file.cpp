// The writer of UTXO snapshot files. The layout is the one that
// node::SnapshotMetadata::Read and the snapshot loader expect: the header,
// then one group per transaction id in cursor order.
#include <node/rpc/snapshot_file.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinsview.h>
#include <node/coins/txdb.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_utxo_stats.h>
#include <node/validation/chainstate.h>
#include <node/validation/snapshot_file.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/timer.h>

#include <cerrno>
#include <ios>
#include <source_location>

namespace {

//! Entries between two calls of the interruption point.
constexpr uint64_t SNAPSHOT_INTERRUPT_INTERVAL{5000};

} // namespace

void FlushChainstateOrThrow(Chainstate& chainstate)
{
    BlockValidationState state;
    if (!chainstate.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC)) {
        throw BuildRPCErrorObject(
            RPC_INTERNAL_ERROR,
            tinyformat::FormatToString("Failed to flush the chainstate (%s)", state.Describe()));
    }
}

std::tuple<std::unique_ptr<CCoinsViewCursor>, kernel::CCoinsStats, const CBlockIndex*>
PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
{
    FlushChainstateOrThrow(chainstate);
    const std::optional<kernel::CCoinsStats> maybe_stats{
        GetUTXOStats(chainstate.CoinsDB(), chainstate.m_blockman, kernel::CoinStatsHashType::HASH_SERIALIZED,
                     interruption_point, /*pindex=*/nullptr, /*index_requested=*/false)};
    if (!maybe_stats) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
    // Opened under the same cs_main hold as the walk, so both see one state.
    std::unique_ptr<CCoinsViewCursor> pcursor{chainstate.CoinsDB().OpenCursor()};
    const CBlockIndex* tip{CheckNonFatal(chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock),
                                         std::source_location::current(),
                                         "chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock)")};
    return {std::move(pcursor), *maybe_stats, tip};
}

namespace {

//! Writes the metadata and the coins, then forces the file to disk and
//! closes it; a failed write throws std::ios_base::failure with errno set.
UniValue WriteSnapshotContents(Chainstate& chainstate, CCoinsViewCursor* pcursor,
                               kernel::CCoinsStats* maybe_stats, const CBlockIndex* tip, AutoFile& afile,
                               const fs::path& path, const fs::path& temppath,
                               const std::function<void()>& interruption_point)
{
    const node::SnapshotMetadata metadata{chainstate.m_chainman.GetParams().MessageStart(),
                                          tip->GetBlockHash(), maybe_stats->coins_count,
                                          pcursor->GetRecyclePool()};
    metadata.Write(afile);

    COutPoint key;
    Txid last_hash;
    Coin coin;
    uint64_t coins_count{0};
    uint64_t written_coins_count{0};
    node::SnapshotCoinGroup coins;
    pcursor->GetKey(key);
    last_hash = key.hash;
    while (pcursor->Valid()) {
        if (coins_count % SNAPSHOT_INTERRUPT_INTERVAL == 0) interruption_point();
        ++coins_count;
        if (pcursor->GetKey(key) && pcursor->GetValue(coin)) {
            if (key.hash != last_hash) {
                node::WriteCoinGroup(afile, last_hash, coins, written_coins_count);
                last_hash = key.hash;
                coins.clear();
            }
            coins.emplace_back(key.n, coin);
        }
        pcursor->Next();
    }
    if (!coins.empty()) node::WriteCoinGroup(afile, last_hash, coins, written_coins_count);

    CheckNonFatal(written_coins_count == maybe_stats->coins_count, std::source_location::current(),
                  "written_coins_count == maybe_stats->coins_count");

    // A file that will be renamed into place must reach the disk first, so
    // that the final name never points at a file a power cut truncated. A
    // pipe has no such state to keep.
    if (path != temppath && !afile.FlushToDisk()) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Error syncing %s: %s", fs::PathToUtf8(temppath), SystemErrorText(errno)));
    }
    if (afile.Close() != 0) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Error closing %s: %s", fs::PathToUtf8(temppath), SystemErrorText(errno)));
    }

    UniValue result{UniValue::JOBJ};
    result.append_pair("coins_written", written_coins_count);
    result.append_pair("base_hash", tip->GetBlockHash().HexText());
    result.append_pair("base_height", tip->nHeight);
    result.append_pair("path", fs::PathToUtf8(path));
    result.append_pair("txoutset_hash", maybe_stats->set_hash.HexText());
    result.append_pair("nchaintx", tip->m_chain_tx_count);
    return result;
}

} // namespace

UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor* pcursor,
                           kernel::CCoinsStats* maybe_stats, const CBlockIndex* tip, AutoFile&& afile,
                           const fs::path& path, const fs::path& temppath,
                           const std::function<void()>& interruption_point)
{
    KzLog::Timer<std::chrono::seconds> timer{
        "WriteUTXOSnapshot",
        tinyformat::FormatToString("writing UTXO snapshot at height %s (%s) to file %s (via %s)",
                                   tip->nHeight, tip->GetBlockHash().HexText(), fs::PathToUtf8(path),
                                   fs::PathToUtf8(temppath)),
        KzLog::ALL, /*msg_on_completion=*/true};
    try {
        return WriteSnapshotContents(chainstate, pcursor, maybe_stats, tip, afile, path, temppath,
                                     interruption_point);
    } catch (const std::ios_base::failure& e) {
        // The log names the file and the cause and never says completed;
        // the caller still reads the cause from errno.
        const int write_errno{errno};
        timer.LogFailure(tinyformat::FormatToString(
            "%s: %s", fs::PathToUtf8(temppath),
            write_errno != 0 ? SystemErrorText(write_errno) + "; " + e.what() : std::string{e.what()}));
        errno = write_errno;
        throw;
    } catch (...) {
        timer.LogFailure("stopped before the end");
        throw;
    }
}

UniValue CreateLatestUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate, AutoFile&& afile,
                                  const fs::path& path, const fs::path& tmppath)
{
    std::unique_ptr<CCoinsViewCursor> cursor;
    kernel::CCoinsStats stats;
    const CBlockIndex* tip{nullptr};
    {
        MainLock lock{cs_main};
        std::tie(cursor, stats, tip) = PrepareUTXOSnapshot(chainstate, node.rpc_interruption_point);
    }
    return WriteUTXOSnapshot(chainstate, cursor.get(), &stats, tip, std::move(afile), path, tmppath,
                             node.rpc_interruption_point);
}
