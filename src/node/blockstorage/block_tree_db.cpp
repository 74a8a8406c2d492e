/*
 * Converts between block index entries linked by pointers and key-value records linked by hashes.
 * Records that must change together go into one batch, which is how the reindexing flag stays
 * consistent with the index and with the wiped index's record. Loading reverses the conversion
 * through a caller's callback that turns hashes into entries. Entries in memory are read and
 * filled in under cs_main.
 */
#include <node/blockstorage/block_tree_db.h>

#include <common/pow/pow.h>
#include <node/kernel/validation_lock.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>

namespace {
// Leading key bytes, one per record kind. Changing one would leave records already stored under
// the old byte unfound.
constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_WIPED_INDEX_RECORD{'W'};
constexpr uint8_t DB_LAST_BLOCK{'l'};
constexpr uint8_t DB_TRUE{'1'};
constexpr uint8_t DB_FALSE{'0'};
} // namespace

uint256 CDiskBlockIndex::ConstructBlockHash() const
{
    CBlockHeader header{ToBlockHeader()};
    // Reading a record fills hashPrev but not the pprev link, so the parent hash has to be put
    // into the header by hand before hashing.
    header.hashPrevBlock = hashPrev;
    return header.GetHash();
}

namespace kernel {

void BlockTreeDB::WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info,
                                  int last_file, const std::vector<const CBlockIndex*>& blockinfo,
                                  bool finish_reindex)
{
    CDBBatch batch{*this};
    for (const auto& [n, info] : file_info)
        batch.Write(std::make_pair(DB_BLOCK_FILES, n), *info);
    batch.Write(DB_LAST_BLOCK, last_file);
    {
        // Covers only the copying of entries into the batch; the synced write comes after this
        // scope ends.
        MainLock lock{cs_main};
        for (const CBlockIndex* index : blockinfo) {
            batch.Write(std::make_pair(DB_BLOCK_INDEX, index->GetBlockHash()), CDiskBlockIndex{*index});
        }
    }
    if (finish_reindex) {
        batch.Erase(DB_REINDEX_FLAG);
        batch.Erase(DB_WIPED_INDEX_RECORD);
    }
    WriteBatch(batch, /*fSync=*/true);
}

bool BlockTreeDB::ReadFileInfo(int n, CBlockFileInfo& info) const
{
    return ReadOrThrow(std::make_pair(DB_BLOCK_FILES, n), info);
}

bool BlockTreeDB::ReadLastBlockFile(int& n) const { return ReadOrThrow(DB_LAST_BLOCK, n); }

void BlockTreeDB::WriteReindexing(bool reindexing, const std::optional<WipedIndexRecord>& wiped)
{
    CDBBatch batch{*this};
    if (reindexing) {
        // Synced: a reindex that starts overwriting the index must be
        // resumed after a crash, whatever else reached the disk. The record
        // of the wiped index goes with the flag: a resumed rebuild finds
        // both or neither.
        batch.Write(DB_REINDEX_FLAG, DB_TRUE);
        if (wiped) {
            batch.Write(DB_WIPED_INDEX_RECORD, *wiped);
        } else {
            // Otherwise a record left by an earlier rebuild would be taken as describing this one.
            batch.Erase(DB_WIPED_INDEX_RECORD);
        }
    } else {
        batch.Erase(DB_REINDEX_FLAG);
        batch.Erase(DB_WIPED_INDEX_RECORD);
    }
    // Only setting the flag waits for the disk. If a crash loses an erasure, flag and record both
    // remain, since they share the batch.
    WriteBatch(batch, /*fSync=*/reindexing);
}

// The key's presence is the flag; the stored byte is not looked at.
bool BlockTreeDB::ReadReindexing() const { return KeyExists(DB_REINDEX_FLAG); }

std::optional<WipedIndexRecord> BlockTreeDB::ReadWipedIndexRecord() const
{
    WipedIndexRecord record;
    if (!ReadOrThrow(DB_WIPED_INDEX_RECORD, record)) return std::nullopt;
    return record;
}

void BlockTreeDB::WriteFlagValue(const std::string& name, bool value)
{
    Write(std::make_pair(DB_FLAG, name), value ? DB_TRUE : DB_FALSE);
}

bool BlockTreeDB::ReadFlagValue(const std::string& name, bool& value) const
{
    uint8_t stored;
    if (!ReadOrThrow(std::make_pair(DB_FLAG, name), stored)) return false;
    value = stored == DB_TRUE;
    return true;
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensus,
                                     const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                                     const util::SignalInterrupt& interrupt)
{
    const std::unique_ptr<CDBIterator> cursor{CreateIterator()};
    // The all-zero hash sorts before other hashes, so the cursor starts at the first block index
    // record.
    cursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256{}));
    for (; cursor->IsValid(); cursor->Advance()) {
        if (interrupt.IsSet()) return false;
        std::pair<uint8_t, uint256> key;
        // Keys come in byte order, so the first key of another kind ends the walk. A block file
        // key, for instance, has 1 + 4 = 5 bytes and already fails the 33-byte length test.
        if (cursor->RawKey().size() < 1 + uint256::size() || !cursor->GetKey(key) ||
            key.first != DB_BLOCK_INDEX) {
            break;
        }
        MainLock lock{cs_main};
        CDiskBlockIndex disk;
        if (!cursor->GetValue(disk)) {
            LogAtError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        CBlockIndex* index{insert_block_index(disk.ConstructBlockHash())};
        // Records are ordered by hash, not height, so a parent may be requested before its own
        // record is reached. The callback must therefore create an entry on first request and
        // return the same one later, when its fields are filled in. A block without a parent
        // passes the zero hash here, and whatever the callback returns becomes pprev.
        index->pprev = insert_block_index(disk.hashPrev);
        index->nHeight = disk.nHeight;
        index->nFile = disk.nFile;
        index->nDataPos = disk.nDataPos;
        index->nUndoPos = disk.nUndoPos;
        index->nVersion = disk.nVersion;
        index->hashMerkleRoot = disk.hashMerkleRoot;
        index->nTime = disk.nTime;
        index->nBits = disk.nBits;
        index->nNonce = disk.nNonce;
        index->nStatus = disk.nStatus;
        index->nTx = disk.nTx;
        // Runs once per record, after its fields are set; on failure the entries inserted so far
        // stay with the caller.
        if (!CheckProofOfWorkOrGenesis(index->GetBlockHash(), index->nBits, consensus)) {
            LogAtError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", index->ToString());
            return false;
        }
    }
    // A cursor also becomes invalid on a read error, so the status is checked before the walk
    // counts as complete.
    cursor->CheckStatus();
    return true;
}

} // namespace kernel
