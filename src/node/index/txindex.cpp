/*
 * Gives each indexed block a sequence number and each of its transactions a key made of a salted
 * txid hash, that number and a byte offset, then answers lookups by scanning one hash value and
 * reading the candidates from the block files. The database constructor tests for legacy records
 * before the store is opened and loads or creates the salt the hashes depend on. Records stay when
 * a block leaves the active chain, so a lookup ranks its candidates by chain membership. The full
 * txid is compared before a transaction is returned, and legacy records are the last resort.
 */
#include <node/index/txindex.h>

#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

std::unique_ptr<TxIndex> g_txindex;

namespace {

const std::string DB_TXID_HASH_SALT{"txid_hash_salt"};
const std::string DB_NEXT_BLOCK_SEQ{"next_block_seq"};
const std::string DB_BEST_BLOCK_V2{"best_block_v2"};
constexpr uint8_t DB_BLOCK_SEQ_BY_HASH{'h'};
constexpr uint8_t DB_BLOCK_HASH_BY_SEQ{'s'};
constexpr uint8_t DB_LEGACY_TXPOS{'t'};

/** 0x68 + block hash. */
struct BlockSeqKey
{
    uint256 hash;
    SERIALIZE_FIELDS(BlockSeqKey, obj) { SER_FIELDS(DB_BLOCK_SEQ_BY_HASH, obj.hash); }
};

/** 0x73 + VARINT(sequence number). */
struct BlockHashKey
{
    uint32_t seq{0};
    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, DB_BLOCK_HASH_BY_SEQ);
        PutVarInt<VarIntKind::Unsigned>(s, seq);
    }
};

/** 0x74 + txid. */
struct LegacyTxKey
{
    uint256 txid;
    SERIALIZE_FIELDS(LegacyTxKey, obj) { SER_FIELDS(DB_LEGACY_TXPOS, obj.txid); }
};

// The two halves of the SipHash key behind the txid hashes. It has to stay the same for the life
// of a database: under another salt the stored hashes could no longer be matched.
struct Salt
{
    uint64_t k0{0};
    uint64_t k1{0};
    SERIALIZE_FIELDS(Salt, obj) { SER_FIELDS(obj.k0, obj.k1); }
};

/** An empty value. */
struct Empty
{
    template<typename Stream> void Serialize(Stream&) const {}
    template<typename Stream> void Unserialize(Stream&) {}
};

/** A block that may hold the wanted transaction. */
struct TxCandidate
{
    FlatFilePos pos;
    uint256 block_hash;
    uint32_t block_seq{0};
    bool in_active_chain{false};
};

} // namespace

fs::path TxIndexDirectory() { return IndexesDirectory() / "txindex"; }

// Runs as a constructor argument, before the store is opened for use, because the answer decides
// whether the bloom filter is requested. An in-memory or wiped database starts empty, so there is
// nothing to test.
bool TxIndex::DB::DetectLegacyEntries(bool f_memory, bool f_wipe)
{
    if (f_memory || f_wipe) return false;
    return DatabaseHasKeyPrefix(TxIndexDirectory(), DB_LEGACY_TXPOS);
}

TxIndex::DB::DB(size_t n_cache_size, bool f_memory, bool f_wipe)
    : DB{n_cache_size, f_memory, f_wipe, DetectLegacyEntries(f_memory, f_wipe)}
{}

// The filter is requested only with legacy entries, whose lookup is a point read by txid. The
// newer layout finds transactions with an iterator scan, which a bloom filter does not speed up.
TxIndex::DB::DB(size_t n_cache_size, bool f_memory, bool f_wipe, bool has_legacy_entries)
    : BaseIndex::DB{TxIndexDirectory(), n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false,
                    /*f_bloom=*/has_legacy_entries},
      m_has_legacy_entries{has_legacy_entries}
{
    Salt salt;
    // A new salt is synced to disk before any hash is made with it, so that entries cannot outlive
    // the salt needed to find them. A store failure throws here instead of leading to a fresh
    // salt.
    if (!ReadOrThrow(DB_TXID_HASH_SALT, salt)) {
        FastRandomContext rng;
        salt.k0 = rng.Next64();
        salt.k1 = rng.Next64();
        Write(DB_TXID_HASH_SALT, salt, /*fSync=*/true);
    }
    m_key_hasher = SipHashPrekeyed{salt.k0, salt.k1};
}

uint64_t TxIndex::DB::TxidKeyHash(const Txid& txid) const
{
    const uint256& id{txid.ToUint256()};
    const uint64_t h{UnpaddedSipHasher{m_key_hasher}.AppendUint256(SipHashUint256{id.data(), 32}).Digest()};
    // Keeps the top 64 - 24 = 40 bits, the width of the 5 bytes in the key. Different txids can
    // share this value, so a lookup must still compare the full txid.
    return h >> 24;
}

CBlockLocator TxIndex::DB::ReadLocator() const
{
    // The base class's record counts only until a locator has been written under the newer key.
    StoredLocator stored;
    if (ReadOrThrow(DB_BEST_BLOCK_V2, stored)) return CBlockLocator{std::move(stored.hashes)};
    return BaseIndex::DB::ReadLocator();
}

void TxIndex::DB::WriteLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_BEST_BLOCK_V2, StoredLocator{.hashes = locator.vHave});
}

void TxIndex::DB::WriteBlockTxs(const CBlock& block)
{
    const uint256 block_hash{block.GetHash()};
    // A block keeps the number it got when it was first indexed.
    if (KeyExists(BlockSeqKey{block_hash})) return;

    uint32_t seq{0};
    if (!ReadOrThrow(DB_NEXT_BLOCK_SEQ, seq)) seq = 0;

    // Both mappings, the raised counter and the transaction keys go in one batch, which is applied
    // whole or not at all. Otherwise a kill could leave a block marked as indexed with keys
    // missing, or let a number be given out twice.
    CDBBatch batch{*this};
    batch.Write(BlockSeqKey{block_hash}, seq);
    batch.Write(BlockHashKey{seq}, block_hash);
    batch.Write(DB_NEXT_BLOCK_SEQ, uint32_t{seq + 1});

    // The first transaction follows the 80-byte header and the count.
    uint64_t offset{80 + CompactSizeLength(block.vtx.size())};
    // With two transactions the count takes 1 byte, so the first offset is 80 + 1 = 81; if the
    // coinbase takes 200 bytes, the second is 281.
    for (const CTransactionRef& tx : block.vtx) {
        batch.Write(TxLocationKey{.txid_hash = TxidKeyHash(tx->GetHash()),
                                  .block_seq = seq,
                                  .tx_offset = static_cast<uint32_t>(offset)},
                    Empty{});
        // This must be the length the transaction has in the block file, witness data included, or
        // the offsets after it would point at the wrong bytes.
        offset += tx->ComputeTotalSize();
    }
    WriteBatch(batch);
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "txindex", "txidx"}, m_tx_db{std::make_unique<DB>(n_cache_size, f_memory, f_wipe)}
{
    if (m_tx_db->HasLegacyEntries()) {
        LogAtInfo("txindex contains entries in the legacy format, which uses excessive disk space. To reclaim disk "
                  "space, stop the node, delete %s and restart to rebuild the index.",
                  fs::PathToUtf8(TxIndexDirectory()));
    }
}

TxIndex::~TxIndex()
{
    // Stopped here, while the database still exists.
    Interrupt();
    Stop();
}

BaseIndex::DB& TxIndex::GetIndexDB() const { return *m_tx_db; }

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis block's coinbase cannot be spent and is not indexed.
    if (block.height == 0) return true;
    Assert(block.data);
    m_tx_db->WriteBlockTxs(*block.data);
    return true;
}

std::optional<TxIndexResult> TxIndex::FindTx(const Txid& txid) const
{
    return GuardedLookup([&] { return FindTxInStore(txid); });
}

std::optional<TxIndexResult> TxIndex::FindTxInStore(const Txid& txid) const
{
    const uint64_t hash{m_tx_db->TxidKeyHash(txid)};
    // Candidates are gathered first and their files read afterwards, so that neither the iterator
    // nor cs_main is held during block file reads.
    std::vector<TxCandidate> candidates;
    {
        auto it{m_tx_db->CreateIterator()};
        // The smallest possible key with this hash. The hash is stored big-endian ahead of the
        // other fields, so its entries are adjacent and the first different hash ends the scan.
        it->Seek(TxLocationKey{.txid_hash = hash, .block_seq = 0, .tx_offset = 0});
        for (; it->IsValid(); it->Advance()) {
            TxLocationKey key;
            if (!it->GetKey(key) || key.txid_hash != hash) break;

            uint256 block_hash;
            if (!m_tx_db->ReadOrThrow(BlockHashKey{key.block_seq}, block_hash)) {
                LogAtWarning("Block sequence %u not found for txid %s", key.block_seq, txid.HexText());
                continue;
            }
            MainLock lock{cs_main};
            const CBlockIndex* entry{m_chainstate->m_blockman.LookupBlockIndex(block_hash)};
            if (entry == nullptr) {
                LogAtWarning("Block index entry %s not found for txid %s", block_hash.HexText(), txid.HexText());
                continue;
            }
            if (!(entry->nStatus & BLOCK_HAVE_DATA)) continue;
            // The offset counts from the start of the serialized block, header included, so adding
            // it to the block's position leads straight to the transaction.
            candidates.push_back(TxCandidate{.pos = FlatFilePos{entry->nFile, entry->nDataPos + key.tx_offset},
                                             .block_hash = block_hash,
                                             .block_seq = key.block_seq,
                                             .in_active_chain = m_chainstate->m_chain[entry->nHeight] == entry});
        }
        // An iterator turns invalid on a store error as well as at the end of the data, so its
        // status is checked before the list is taken as complete.
        it->CheckStatus();
    }

    // Active-chain blocks first; among them the most recently indexed.
    std::sort(candidates.begin(), candidates.end(), [](const TxCandidate& a, const TxCandidate& b) {
        if (a.in_active_chain != b.in_active_chain) return a.in_active_chain;
        // Candidates numbered 9 (off the chain), 4 and 7 (both on it) are tried in the order 7, 4,
        // 9.
        return a.block_seq > b.block_seq;
    });

    for (const TxCandidate& candidate : candidates) {
        AutoFile file{m_chainstate->m_blockman.OpenBlockFile(candidate.pos, /*read_only=*/true)};
        if (file.IsNull()) {
            LogAtWarning("OpenBlockFile failed for txid %s", txid.HexText());
            continue;
        }
        CTransactionRef tx;
        try {
            file >> TX_FORM_WITNESS(tx);
        } catch (const std::exception& e) {
            LogAtWarning("Deserialize or I/O error - %s", e.what());
            continue;
        }
        // Another transaction whose txid shares the 40-bit hash.
        if (tx->GetHash() != txid) continue;
        return TxIndexResult{.block_hash = candidate.block_hash, .tx = std::move(tx)};
    }

    if (m_tx_db->HasLegacyEntries()) return FindLegacyTx(txid);
    return std::nullopt;
}

std::optional<TxIndexResult> TxIndex::FindLegacyTx(const Txid& txid) const
{
    LegacyTxPosition position;
    if (!m_tx_db->ReadOrThrow(LegacyTxKey{txid.ToUint256()}, position)) return std::nullopt;

    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{position.file, position.block_pos},
                                                         /*read_only=*/true)};
    if (file.IsNull()) {
        LogAtError("OpenBlockFile failed");
        return std::nullopt;
    }
    CBlockHeader header;
    CTransactionRef tx;
    try {
        file >> header;
        // Reading the header has moved the file past it, which is where legacy offsets start; the
        // header also supplies the block hash for the result.
        file.seek(position.tx_offset, SEEK_CUR);
        file >> TX_FORM_WITNESS(tx);
    } catch (const std::exception& e) {
        LogAtError("Deserialize or I/O error - %s", e.what());
        return std::nullopt;
    }
    // The legacy key holds the full txid, so a mismatch here cannot be a hash collision as in the
    // newer layout and is logged as an error.
    if (tx->GetHash() != txid) {
        LogAtError("txid mismatch");
        return std::nullopt;
    }
    return TxIndexResult{.block_hash = header.GetHash(), .tx = std::move(tx)};
}
