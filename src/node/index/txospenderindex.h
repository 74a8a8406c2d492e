// The output spender index: which confirmed transaction spends an output,
// and in which block.
//
// Per input of every non-coinbase transaction of an indexed block there is
// one record without a value, keyed by a salted 64-bit hash of the spent
// outpoint and the position of the spending transaction in the block files.
// A lookup walks the records of the outpoint's hash and reads each candidate
// transaction back, so hash collisions cost a file read, never a wrong
// answer.
//
// The records of a block are written (or erased) in one batch with a
// journal record that lists them; a commit erases the journal in the batch
// of the locator. At start-up the journal left by a kill is undone, newest
// first, so that the records are again those of the blocks the committed
// locator covers: a record of a block the committed state never reached
// would name a spender the restarted node may never have on its chain, at
// a block file position it may reuse for another block.
#ifndef ZARNOCK_NODE_INDEX_TXOSPENDERINDEX_H
#define ZARNOCK_NODE_INDEX_TXOSPENDERINDEX_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <node/index/base.h>
#include <util/base/expected.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The transaction that spends an output and the block it was read from. */
struct TxoSpender
{
    CTransactionRef tx;
    uint256 block_hash;
};

/** One spent outpoint of a block and where its spender is stored. */
struct SpenderEntry
{
    COutPoint outpoint;
    int32_t file{0};
    uint64_t data_pos{0};
    //! From the end of the block's 80-byte header.
    uint32_t tx_offset{0};
};

/** The key of one record: 's', the outpoint's hash little-endian, then the
 *  spender's position as three VARINTs. */
struct SpenderKey
{
    uint64_t hash{0};
    int32_t file{0};
    uint64_t data_pos{0};
    uint32_t tx_offset{0};

    static constexpr uint8_t PREFIX{'s'};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, PREFIX);
        ::Serialize(s, hash);
        PutVarInt<VarIntKind::NonNegativeSigned>(s, file);
        PutVarInt<VarIntKind::Unsigned>(s, data_pos);
        PutVarInt<VarIntKind::Unsigned>(s, tx_offset);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t prefix{0};
        ::Unserialize(s, prefix);
        if (prefix != PREFIX) throw std::ios_base::failure("Invalid format for spender index DB key");
        ::Unserialize(s, hash);
        file = ReadVarInt<VarIntKind::NonNegativeSigned, int32_t>(s);
        data_pos = ReadVarInt<VarIntKind::Unsigned, uint64_t>(s);
        tx_offset = ReadVarInt<VarIntKind::Unsigned, uint32_t>(s);
    }
};

class TxoSpenderIndex final : public BaseIndex
{
public:
    /** Opens the database and reads its hash key, drawing and storing one
     *  for a new database. Store failures throw dbwrapper_error. */
    TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false,
                    bool f_wipe = false);
    ~TxoSpenderIndex() override;

    /** The spender of `txo` in an indexed block; empty when there is none;
     *  an error text when a candidate cannot be read. Any thread. */
    util::Expected<std::optional<TxoSpender>, std::string> FindSpender(const COutPoint& txo) const;

    IndexDataOptions IndexOptions() const override { return {.remove_block_data = true}; }

    /** The folder of the index's database. */
    static fs::path Folder();
    fs::path GetFolder() const override { return Folder(); }

protected:
    bool AllowPrune() const override { return false; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    BaseIndex::DB& GetIndexDB() const override { return *m_db; }

private:
    util::Expected<std::optional<TxoSpender>, std::string> FindSpenderInStore(const COutPoint& txo) const;
    uint64_t OutpointHash(const COutPoint& txo) const;
    SpenderKey MakeKey(const SpenderEntry& entry) const;
    /** Writes (or, with `erase`, erases) the records of `entries` and
     *  journals the change, in one batch. */
    void ChangeSpenderEntries(const std::vector<SpenderEntry>& entries, bool erase);
    /** Undoes the journalled changes, newest first, and erases the journal. */
    void UndoJournal();
    util::Expected<TxoSpender, std::string> ReadSpendingTx(int32_t file, uint64_t data_pos,
                                                           uint32_t tx_offset) const;

    std::unique_ptr<BaseIndex::DB> m_db;
    uint64_t m_siphash_k0{0};
    uint64_t m_siphash_k1{0};
    //! The number of journal records since the last commit.
    uint32_t m_journal_size{0};
};

/** The spender entries of a block whose data is in `block`. */
std::vector<SpenderEntry> BuildSpenderEntries(const interfaces::BlockInfo& block);

/** The node's one output spender index; start-up fills it, shutdown
 *  empties it. */
extern std::unique_ptr<TxoSpenderIndex> g_output_spender_index;

#endif // ZARNOCK_NODE_INDEX_TXOSPENDERINDEX_H
