// The transaction index: finds any confirmed transaction by its txid.
//
// Per indexed block it stores a sequence number, and per transaction a key
// of 14 bytes at most: a salted 40-bit hash of the txid, the block's
// sequence number and the transaction's offset inside the serialized block.
// A lookup scans the keys of one hash value, maps each sequence number to
// its block and reads the candidate transaction from the block file. Older
// databases with one position record per txid are still read.
#ifndef ZARNOCK_NODE_INDEX_TXINDEX_H
#define ZARNOCK_NODE_INDEX_TXINDEX_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <crypto/hash/siphash.h>
#include <node/index/base.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>

/** The directory of the transaction index database. */
fs::path TxIndexDirectory();

/** What a lookup finds: the transaction and the block that holds it. */
struct TxIndexResult
{
    uint256 block_hash;
    CTransactionRef tx;
};

/** The key of one transaction entry after its 0x78 byte. */
struct TxLocationKey
{
    uint64_t txid_hash{0}; //!< 40 bits, stored big-endian in 5 bytes
    uint32_t block_seq{0}; //!< VARINT
    uint32_t tx_offset{0}; //!< 24 bits, stored big-endian in 3 bytes

    static constexpr uint8_t PREFIX{'x'};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, PREFIX);
        CustomUintFormatter<5, true>{}.Write(s, txid_hash);
        PutVarInt<VarIntKind::Unsigned>(s, block_seq);
        CustomUintFormatter<3, true>{}.Write(s, tx_offset);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t prefix{0};
        ::Unserialize(s, prefix);
        if (prefix != PREFIX) throw std::ios_base::failure("Invalid format for txindex DB key");
        CustomUintFormatter<5, true>{}.Read(s, txid_hash);
        block_seq = ReadVarInt<VarIntKind::Unsigned, uint32_t>(s);
        CustomUintFormatter<3, true>{}.Read(s, tx_offset);
    }
};

/** The position record of a database in the older layout. */
struct LegacyTxPosition
{
    int32_t file{0};
    uint32_t block_pos{0};
    uint32_t tx_offset{0}; //!< counted from the end of the block header

    SERIALIZE_FIELDS(LegacyTxPosition, obj)
    {
        SER_FIELDS(WithFormatter<VarIntValueFormatter<VarIntKind::NonNegativeSigned>>(obj.file),
                   WithFormatter<VarIntValueFormatter<VarIntKind::Unsigned>>(obj.block_pos),
                   WithFormatter<VarIntValueFormatter<VarIntKind::Unsigned>>(obj.tx_offset));
    }
};

class TxIndex final : public BaseIndex
{
public:
    class DB : public BaseIndex::DB
    {
    public:
        DB(size_t n_cache_size, bool f_memory = false, bool f_wipe = false);

        CBlockLocator ReadLocator() const override;
        void WriteLocator(CDBBatch& batch, const CBlockLocator& locator) override;

        /** Writes the records of one block unless it was indexed before. */
        void WriteBlockTxs(const CBlock& block);

        /** The 40-bit salted hash of a txid under this database's salt. */
        uint64_t TxidKeyHash(const Txid& txid) const;

        bool HasLegacyEntries() const { return m_has_legacy_entries; }

    private:
        /** Whether the existing store holds records of the older layout; it
         *  is opened briefly for the test. */
        static bool DetectLegacyEntries(bool f_memory, bool f_wipe);
        DB(size_t n_cache_size, bool f_memory, bool f_wipe, bool has_legacy_entries);

        SipHashPrekeyed m_key_hasher{0, 0};
        bool m_has_legacy_entries{false};
    };

    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false,
            bool f_wipe = false);
    ~TxIndex() override;

    /** The transaction with this txid and its block; empty when the index
     *  holds none. Store failures throw dbwrapper_error, with the text of a
     *  damaged index and its ways out; every other
     *  inconsistency is a warning line and that candidate is skipped. */
    std::optional<TxIndexResult> FindTx(const Txid& txid) const;

    /** The lookup in the records of the older layout. */
    std::optional<TxIndexResult> FindLegacyTx(const Txid& txid) const;

    fs::path GetFolder() const override { return TxIndexDirectory(); }

protected:
    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& GetIndexDB() const override;

private:
    std::optional<TxIndexResult> FindTxInStore(const Txid& txid) const;

    const std::unique_ptr<DB> m_tx_db;
};

/** The node's one transaction index; start-up fills it, shutdown empties it. */
extern std::unique_ptr<TxIndex> g_txindex;

#endif // ZARNOCK_NODE_INDEX_TXINDEX_H
