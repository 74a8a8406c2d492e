/*
 * Records where on disk the transaction spending each outpoint lies, and finds a spender by
 * hashing the outpoint and checking the transactions filed under that hash. Appending and removing
 * a block build the same entries and pass through one method that writes or erases their keys
 * together with a journal record. A commit clears the journal in the batch that holds the locator.
 * Initialisation must come before the first change: it rolls back what the journal still lists, so
 * that the entries agree with the last committed best block.
 */
#include <node/index/txospenderindex.h>

#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/siphash.h>
#include <node/blockstorage/blockmanager.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <array>
#include <cstdio>
#include <exception>
#include <ios>
#include <span>
#include <utility>

std::unique_ptr<TxoSpenderIndex> g_output_spender_index;

namespace {

/** "siphash_key" and a zero byte, stored as they are. */
struct SipHashKeyRecordKey
{
    template<typename Stream> void Serialize(Stream& s) const
    {
        static constexpr std::array<char, 12> KEY{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', '\0'};
        s.write(std::as_bytes(std::span{KEY}));
    }
};

struct SipHashKeyValue
{
    uint64_t k0{0};
    uint64_t k1{0};
    SERIALIZE_FIELDS(SipHashKeyValue, obj) { SER_FIELDS(obj.k0, obj.k1); }
};

// A spender record has all its information in the key. Its value is not read back here, hence no
// Unserialize.
struct EmptyValue
{
    template<typename Stream> void Serialize(Stream&) const {}
};

/** The 9 bytes every record of one outpoint hash begins with. */
struct SpenderKeyPrefix
{
    // Prefix and hash must be serialized just as SpenderKey begins, or the seek in a lookup would
    // land in the wrong place.
    uint64_t hash{0};
    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, SpenderKey::PREFIX);
        ::Serialize(s, hash);
    }
};

/** The key of a journal record: 'j' and the record's number big-endian,
 *  so that the records sort in the order they were written. */
struct JournalKey
{
    static constexpr uint8_t PREFIX{'j'};
    uint32_t seq{0};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, PREFIX);
        // Little-endian numbers would sort 256 (00 01 00 00) before 1 (01 00 00 00), and the undo
        // would then run in the wrong order.
        CustomUintFormatter<4, true>{}.Write(s, seq);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t prefix{0};
        ::Unserialize(s, prefix);
        if (prefix != PREFIX) throw std::ios_base::failure("Invalid format for spender index journal key");
        CustomUintFormatter<4, true>{}.Read(s, seq);
    }
};

/** One block's change not yet covered by a committed locator: the keys it
 *  wrote, or with `erased` (1) the keys it erased. */
struct JournalRecord
{
    uint8_t erased{0};
    // Complete keys, so that undoing a change needs neither the block nor its outpoints.
    std::vector<SpenderKey> keys;
    SERIALIZE_FIELDS(JournalRecord, obj) { SER_FIELDS(obj.erased, obj.keys); }
};

} // namespace

// Serves both append and remove, so for the same block and file position it must give the same
// entries; otherwise a removal would erase keys that were never written and leave the real ones.
// The block data must be present.
std::vector<SpenderEntry> BuildSpenderEntries(const interfaces::BlockInfo& block)
{
    const CBlock& data{*Assert(block.data)};
    std::vector<SpenderEntry> entries;
    // Counted from the end of the block header. With two transactions, the first a coinbase of 200
    // bytes, the count takes 1 byte and the second transaction gets offset 1 + 200 = 201.
    uint64_t offset{CompactSizeLength(data.vtx.size())};
    for (const CTransactionRef& tx : data.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& txin : tx->vin) {
                entries.push_back(SpenderEntry{.outpoint = txin.prevout,
                                               .file = block.file_number,
                                               .data_pos = block.data_pos,
                                               .tx_offset = static_cast<uint32_t>(offset)});
            }
        }
        // The coinbase spends no output and gets no entry, but its bytes still count towards the
        // offsets of the transactions after it.
        offset += tx->ComputeTotalSize();
    }
    return entries;
}

fs::path TxoSpenderIndex::Folder() { return IndexesDirectory() / "txospenderindex"; }

TxoSpenderIndex::TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory,
                                 bool f_wipe)
    : BaseIndex{std::move(chain), "txospenderindex", "txospenderidx"},
      m_db{std::make_unique<BaseIndex::DB>(Folder() / "db", n_cache_size, f_memory, f_wipe,
                                           /*f_obfuscate=*/false, /*f_bloom=*/false)}
{
    SipHashKeyValue key;
    const auto read{m_db->ReadValue(SipHashKeyRecordKey{}, key)};
    // A store failure must not fall through to the key generation below: a new key would hash
    // outpoints differently, and existing records could no longer be found.
    if (!read && read.error().kind == CDBWrapper::ReadFailure::Kind::Database) {
        throw dbwrapper_error{read.error().message};
    }
    if (!read || !*read) {
        FastRandomContext rng;
        key.k0 = rng.Next64();
        key.k1 = rng.Next64();
        CDBBatch batch{*m_db};
        batch.Write(SipHashKeyRecordKey{}, key);
        // Synced, so that the key is on disk before any spender record that was hashed with it.
        m_db->WriteBatch(batch, /*fSync=*/true);
    }
    m_siphash_k0 = key.k0;
    m_siphash_k1 = key.k1;
}

TxoSpenderIndex::~TxoSpenderIndex()
{
    // Stopped here, while the database still exists.
    Interrupt();
    Stop();
}

// The output index goes into the hash along with the txid, so two outputs of one transaction get
// separate hashes. Different outpoints can still collide, which is why a lookup checks the inputs
// of the transaction it reads.
uint64_t TxoSpenderIndex::OutpointHash(const COutPoint& txo) const
{
    const uint256& txid{txo.hash.ToUint256()};
    return SipHashPrekeyed{m_siphash_k0, m_siphash_k1}.HashUint256Extra(SipHashUint256{txid.data(), 32}, txo.n);
}

SpenderKey TxoSpenderIndex::MakeKey(const SpenderEntry& entry) const
{
    return SpenderKey{.hash = OutpointHash(entry.outpoint),
                      .file = entry.file,
                      .data_pos = entry.data_pos,
                      .tx_offset = entry.tx_offset};
}

void TxoSpenderIndex::ChangeSpenderEntries(const std::vector<SpenderEntry>& entries, bool erase)
{
    JournalRecord record{.erased = erase ? uint8_t{1} : uint8_t{0}, .keys = {}};
    record.keys.reserve(entries.size());
    for (const SpenderEntry& entry : entries)
        record.keys.push_back(MakeKey(entry));
    // The spender keys and the journal record describing them share one batch, so a kill leaves
    // both or neither. A change without its record could not be undone at the next start.
    CDBBatch batch{*m_db};
    for (const SpenderKey& key : record.keys) {
        if (erase) {
            batch.Erase(key);
        } else {
            batch.Write(key, EmptyValue{});
        }
    }
    batch.Write(JournalKey{m_journal_size}, record);
    m_db->WriteBatch(batch);
    // Raised only after the write has returned, so the number always names the next free journal
    // slot.
    ++m_journal_size;
}

void TxoSpenderIndex::UndoJournal()
{
    std::vector<std::pair<JournalKey, JournalRecord>> journal;
    {
        std::unique_ptr<CDBIterator> it{m_db->CreateIterator()};
        for (it->Seek(JournalKey{}); it->IsValid(); it->Advance()) {
            JournalKey key;
            if (!it->GetKey(key)) break;
            JournalRecord record;
            // Skipping such a record would leave its change in place without a trace, so start-up
            // fails instead.
            if (!it->GetValue(record)) {
                throw dbwrapper_error{tinyformat::FormatToString("journal record %u of %s does not decode",
                                                                 key.seq, GetName())};
            }
            journal.emplace_back(key, std::move(record));
        }
        it->CheckStatus();
    }
    if (journal.empty()) return;

    CDBBatch batch{*m_db};
    // Newest first. If record 0 wrote key K and record 1 erased it, undoing 1 writes K back and
    // undoing 0 erases it, which restores the state before both. In forward order K would be left
    // behind.
    for (auto entry{journal.rbegin()}; entry != journal.rend(); ++entry) {
        const auto& [key, record] = *entry;
        for (const SpenderKey& spender_key : record.keys) {
            if (record.erased != 0) {
                batch.Write(spender_key, EmptyValue{});
            } else {
                batch.Erase(spender_key);
            }
        }
        // Erased in the batch that undoes the change, so a kill during the undo leaves the journal
        // either whole, to be undone at the next start, or gone with its changes.
        batch.Erase(key);
    }
    m_db->WriteBatch(batch, /*fSync=*/true);
    LogAtInfo("%s: undid the records of %u block changes past its committed best block", GetName(),
              journal.size());
}

bool TxoSpenderIndex::CustomInit(const std::optional<interfaces::BlockRef>&)
{
    UndoJournal();
    // Numbering can restart at 0 because the undo has just emptied the journal.
    m_journal_size = 0;
    return true;
}

bool TxoSpenderIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    ChangeSpenderEntries(BuildSpenderEntries(block), /*erase=*/false);
    return true;
}

bool TxoSpenderIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    ChangeSpenderEntries(BuildSpenderEntries(block), /*erase=*/true);
    return true;
}

// The erasures go into the caller's batch instead of a write of their own. If the journal vanished
// before the locator was stored, a kill in between would leave changes past the old locator that
// nothing could undo; in the opposite order, the next start would undo changes the new locator
// already covers.
bool TxoSpenderIndex::CustomCommit(CDBBatch& batch)
{
    // Every journalled change belongs to a block the locator of this batch
    // covers, or to one it no longer covers and that has been removed.
    for (uint32_t seq{0}; seq < m_journal_size; ++seq)
        batch.Erase(JournalKey{seq});
    m_journal_size = 0;
    return true;
}

util::Expected<TxoSpender, std::string> TxoSpenderIndex::ReadSpendingTx(int32_t file, uint64_t data_pos,
                                                                        uint32_t tx_offset) const
{
    AutoFile filein{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{file, data_pos}, /*read_only=*/true)};
    if (filein.IsNull()) return util::Unexpected{std::string{"cannot open block"}};
    try {
        CBlockHeader header;
        filein >> header;
        // Moves on from the end of the header, matching how the offsets were counted: offset 201
        // is byte 80 + 201 = 281 of the block.
        filein.seek(tx_offset, SEEK_CUR);
        CTransactionRef tx;
        filein >> TX_FORM_WITNESS(tx);
        return TxoSpender{.tx = std::move(tx), .block_hash = header.GetHash()};
    } catch (const std::exception& e) {
        return util::Unexpected{std::string{e.what()}};
    }
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& txo) const
{
    return GuardedLookup([&] { return FindSpenderInStore(txo); });
}

// Has three outcomes: an error when a candidate cannot be read, an empty optional when no
// candidate examined spends the outpoint, or the spender with its block hash.
util::Expected<std::optional<TxoSpender>, std::string>
TxoSpenderIndex::FindSpenderInStore(const COutPoint& txo) const
{
    const uint64_t hash{OutpointHash(txo)};
    std::unique_ptr<CDBIterator> it{m_db->CreateIterator()};
    it->Seek(SpenderKeyPrefix{hash});
    for (; it->IsValid(); it->Advance()) {
        SpenderKey key;
        if (!it->GetKey(key) || key.hash != hash) break;
        auto spender{ReadSpendingTx(key.file, key.data_pos, key.tx_offset)};
        // Ends the whole lookup instead of trying the next record, because the unreadable
        // transaction may be the spender and an empty answer would hide that.
        if (!spender) {
            LogAtError("Deserialize or I/O error - %s", spender.error());
            return util::Unexpected{tinyformat::FormatToString("IO error finding spending tx for outpoint %s:%d.",
                                                               txo.hash.HexText(), txo.n)};
        }
        // The key holds only a hash, so the full outpoint is compared with each input before the
        // transaction counts as the spender.
        for (const CTxIn& txin : spender->tx->vin) {
            if (txin.prevout == txo) return std::optional<TxoSpender>{std::move(*spender)};
        }
        // Another outpoint with the same hash.
    }
    return std::optional<TxoSpender>{};
}
