#ifndef ZARNOCK_WALLET_WALLETDB_WALLETDB_H
#define ZARNOCK_WALLET_WALLETDB_WALLETDB_H

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/script/descriptor_cache.h>
#include <common/script/keyorigin.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <wallet/crypter/crypter.h>
#include <wallet/db/db.h>
#include <wallet/walletdb/dberrors.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;
class WindowsAhead;

/** The record-type strings: the first field of every record key. */
namespace DBKeys {
extern const std::string ABANDONED_BEFORE_CONFLICT;
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string COINBASE_ABANDONED;
extern const std::string COINBASE_TAKEBACK_REFUSED;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEY;
extern const std::string KEYMETA;
extern const std::string LOCKED_UTXO;
extern const std::string MASTER_KEY;
extern const std::string MIGRATION_MARK;
extern const std::string MINVERSION;
extern const std::string NAME;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCACHE;
extern const std::string WALLETDESCRIPTORLHCACHE;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;
extern const std::string WTXVARIANT;

//! The record types of legacy wallets, detected and deleted together.
extern const std::unordered_set<std::string> LEGACY_TYPES;
} // namespace DBKeys

/** Metadata of a legacy key; a record of a smaller version ends earlier. */
class CKeyMetadata
{
public:
    static constexpr int VERSION_BASIC = 1;
    static constexpr int VERSION_WITH_HDDATA = 10;
    static constexpr int VERSION_WITH_KEY_ORIGIN = 12;

    int32_t nVersion{VERSION_WITH_KEY_ORIGIN};
    int64_t nCreateTime{0};
    std::string hdKeypath;
    CKeyID hd_seed_id;
    KeyOrigin key_origin;
    bool has_key_origin{false};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, nVersion);
        ::Serialize(s, nCreateTime);
        if (nVersion >= VERSION_WITH_HDDATA) {
            ::Serialize(s, hdKeypath);
            ::Serialize(s, hd_seed_id);
        }
        if (nVersion >= VERSION_WITH_KEY_ORIGIN) {
            s.write(std::as_bytes(std::span{key_origin.fingerprint}));
            ::Serialize(s, key_origin.path);
            ::Serialize(s, uint8_t{has_key_origin});
        }
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        ::Unserialize(s, nVersion);
        ::Unserialize(s, nCreateTime);
        if (nVersion >= VERSION_WITH_HDDATA) {
            ::Unserialize(s, hdKeypath);
            ::Unserialize(s, hd_seed_id);
        }
        if (nVersion >= VERSION_WITH_KEY_ORIGIN) {
            s.read(std::as_writable_bytes(std::span{key_origin.fingerprint}));
            ::Unserialize(s, key_origin.path);
            uint8_t flag;
            ::Unserialize(s, flag);
            has_key_origin = flag != 0;
        }
    }
};

/** The fields of a record key (or value), written one after the other. */
template<typename... T> struct RecordFields
{
    std::tuple<const T&...> fields;
    template<typename Stream> void Serialize(Stream& s) const
    {
        std::apply([&s](const auto&... f) { (::Serialize(s, f), ...); }, fields);
    }
};
template<typename... T> RecordFields<T...> MakeRecordFields(const T&... fields)
{
    return RecordFields<T...>{std::tuple<const T&...>{fields...}};
}

/** Actions run when the database transaction of a batch ends. */
struct DbTxnListener
{
    std::function<void()> on_commit;
    std::function<void()> on_abort;
};

/** The decoded form of one "walletdescriptorcache" or
 *  "walletdescriptorlhcache" record. */
struct DescriptorCacheRecord
{
    uint256 desc_id;
    uint32_t key_exp_index{0};
    //! Set for a derived entry, empty for a parent or last-hardened one.
    std::optional<uint32_t> der_index;
    ExtPubKey xpub;
};

/** The checksum stored with a plain descriptor key: the double SHA-256 of
 *  the public key's bytes followed by the private key's. */
uint256 DescriptorKeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey);

/** Decodes a cache record whose type string has been read from `key`
 *  already; `last_hardened` for "walletdescriptorlhcache". Empty for a
 *  corrupt record (a value that is not a 74-byte body, a short key): the
 *  fixed body is never read past the value's end. */
std::optional<DescriptorCacheRecord> DecodeDescriptorCacheRecord(DataStream& key, DataStream& value,
                                                                 bool last_hardened);

/** Files a decoded cache record into `cache`: a last-hardened key when
 *  `last_hardened`, else a derived key where the record names a position,
 *  else a parent key. */
void AddCacheRecord(DescriptorCache& cache, const DescriptorCacheRecord& record, bool last_hardened);

/**
 * Typed access to the records of one wallet database over an owned
 * DatabaseBatch, with database transactions and listeners. Record
 * operations return whether they succeeded and log nothing. Used by one
 * thread at a time.
 */
class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database) : m_batch(database.NewBatch()) {}
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    bool WriteName(const std::string& address, const std::string& name);
    bool EraseName(const std::string& address);
    bool WritePurpose(const std::string& address, const std::string& purpose);
    bool ErasePurpose(const std::string& address);
    bool WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent);
    bool WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                    const std::string& receive_request);
    bool EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id);
    bool EraseAddressData(const CTxDestination& dest);

    bool WriteWtxVariant(const uint256& txid, const CTransactionRef& variant);
    /** Writes the "tx" record of the wallet transaction's txid. */
    bool WriteTx(const CWalletTx& wtx);
    /** Writes every variant, in wtxid order, then the "tx" record; stops at
     *  the first failed write. */
    bool WriteTxWithVariants(const CWalletTx& wtx);
    /** Erases the "tx" record, then every "wtxvariant" record of the txid. */
    bool EraseTx(const uint256& txid);

    bool WriteOrderPosNext(int64_t order_pos_next);
    bool WriteWalletFlags(uint64_t flags);
    bool WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal);
    bool EraseActiveScriptPubKeyMan(uint8_t type, bool internal);
    /** The mark of a transaction abandoned because a coinbase it is, or
     *  spends from, left the active chain (not by the user): the wallet
     *  takes that abandonment back when the coinbase is confirmed again. A
     *  record of its own, so that the "tx" record keeps its layout. */
    bool WriteCoinbaseAbandoned(const Txid& txid);
    bool EraseCoinbaseAbandoned(const Txid& txid);
    /** The mark of a transaction the wallet abandoned with a coinbase whose
     *  take-back was refused, for good: never taken back, and still the
     *  wallet's abandonment (not the user's) when another payment from the
     *  same coin asks whether it counts. A record of its own, like the one
     *  above. */
    bool WriteTakeBackRefused(const Txid& txid);
    bool EraseTakeBackRefused(const Txid& txid);
    /** The mark of a transaction that was abandoned (by the user or by the
     *  wallet) when a block came to conflict it: once that block leaves the
     *  active chain, the transaction is abandoned again. A record of its
     *  own, like the one above. */
    bool WriteAbandonedBeforeConflict(const Txid& txid);
    bool EraseAbandonedBeforeConflict(const Txid& txid);
    bool WriteLockedUTXO(const COutPoint& output);
    bool EraseLockedUTXO(const COutPoint& output);
    bool WriteMasterKey(unsigned int id, const CMasterKey& master_key);
    bool EraseMasterKey(unsigned int id);
    /** Writes an empty "bestblock" and the locator as "bestblock_nomerkle";
     *  the second write's result. */
    bool WriteBestBlock(const CBlockLocator& locator);
    bool ReadBestBlock(CBlockLocator& locator);

    bool WriteDescriptorParentCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorDerivedCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                     uint32_t der_index);
    bool WriteDescriptorLastHardenedCache(const ExtPubKey& xpub, const uint256& desc_id,
                                          uint32_t key_exp_index);
    bool WriteDescriptorCache(const uint256& desc_id, const DescriptorCache& cache);
    bool WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    bool WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey,
                                   const std::vector<unsigned char>& secret);
    bool WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    bool WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                         const CKeyMetadata& meta);
    /** Erase-prefix of every type string of the set. */
    bool EraseRecords(const std::unordered_set<std::string>& types);

    /** Whether any "mkey" record exists. */
    bool IsEncrypted();

    bool TxnBegin();
    bool TxnCommit();
    bool TxnAbort();
    bool HasActiveTxn() { return m_batch->HasActiveTxn(); }
    /** Requires an open transaction. */
    void RegisterTxnListener(const DbTxnListener& listener);

    DatabaseBatch& GetDatabaseBatch() { return *m_batch; }

    /** Reads every record into a wallet that holds no managers, flags or
     *  transactions yet, under its lock, and repairs what a clean load may
     *  (see walletload.cpp). `windows`, when given, are the key windows read
     *  ahead from the same file earlier, used instead of reading them here. */
    DBErrors LoadAllRecords(CWallet* pwallet, WindowsAhead* windows = nullptr);

private:
    template<typename K> bool ErasePrefix(const K& prefix_fields);

    std::unique_ptr<DatabaseBatch> m_batch;
    std::vector<DbTxnListener> m_txn_listeners;
};

/**
 * Gathers the calling thread's writes to one database into one transaction
 * while it lives, so that they reach the disk in one synced commit: the
 * batches the thread opens meanwhile join it, their own transactions
 * becoming parts of it (see SQLiteBatch). Every write that succeeds is kept,
 * on every way out, as if each had committed on its own; only a kill before
 * the end keeps none of them rather than some. Commit() ends it and reports
 * a failed commit; without that call the destructor commits, logging a
 * failure. When no transaction can begin, each write commits on its own.
 */
class GroupedWrites
{
public:
    explicit GroupedWrites(WalletDatabase& database);
    ~GroupedWrites();
    GroupedWrites(const GroupedWrites&) = delete;
    GroupedWrites& operator=(const GroupedWrites&) = delete;

    /** Commits what was written; false when that failed (nothing of it is in
     *  the file then). True when no transaction had begun. */
    bool Commit();
    /** Drops what was written instead: none of it reaches the file (within
     *  an enclosing transaction, only this group's part is undone). False
     *  when the abort failed. True when no transaction had begun. */
    bool Abort();

private:
    WalletBatch m_batch;
    bool m_open;
};

/** Runs `func` with a new batch inside one database transaction: committed
 *  when it returns true, aborted when it returns false. False when the
 *  transaction cannot begin or commit; exceptions pass through (the batch's
 *  destruction aborts the transaction). */
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func);
//! Same on a batch of the caller's.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func);

/** Whether the database holds any record of a legacy type; throws
 *  std::runtime_error when a cursor cannot be had. */
bool HasLegacyRecords(DatabaseBatch& batch);

/** Whether the database holds nothing of a wallet: no record at all, or a
 *  "version" record alone. A creation killed before its records were
 *  committed leaves such a file, which must not keep its name taken. */
bool HoldsNoWallet(WalletDatabase& database);

/** Decides the format of a wallet path and opens the matching database;
 *  null with status and error on failure. */
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLETDB_WALLETDB_H
