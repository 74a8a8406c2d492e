/*
 * Turns wallet operations into reads, writes and deletes of typed records through m_batch, the
 * batch that the WalletBatch methods share. A record's key is a type string from DBKeys followed
 * by fields such as a txid or an address, so related records share a key prefix and ErasePrefix
 * can drop them together. A method that touches several records is atomic only inside a
 * transaction, which callers open with TxnBegin, RunWithinTxn or GroupedWrites. Listeners
 * registered during a transaction wait in m_txn_listeners until WalletBatch's own TxnCommit or
 * TxnAbort succeeds.
 */
#include <wallet/walletdb/walletdb.h>

#include <common/keys/key_io.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/hash.h>
#include <crypto/memory/secure.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <wallet/transaction/transaction.h>

#include <array>
#include <stdexcept>
#include <tuple>

namespace wallet {

namespace {
//! The fixed dummy version of a stored block locator.
constexpr int32_t LOCATOR_DUMMY_VERSION = 70016;

/** A stored block locator: the dummy version, then the hash list. */
struct StoredLocator
{
    std::vector<uint256> hashes;
    SERIALIZE_FIELDS(StoredLocator, obj)
    {
        // A local, not a member: writing stores 70016, while reading puts the stored number here
        // and drops it, so any version is accepted.
        int32_t version = LOCATOR_DUMMY_VERSION;
        SER_FIELDS(version, obj.hashes);
    }
};

/** The 74-byte extended key body as a byte vector. */
std::vector<unsigned char> XpubBody(const ExtPubKey& xpub)
{
    // Sized in full up front because EncodeBody writes through a bare pointer. The vector's length
    // is what DecodeDescriptorCacheRecord checks on the way back.
    std::vector<unsigned char> body(VIP32_EXTKEY_SIZE);
    xpub.EncodeBody(body.data());
    return body;
}

/** A wrapper that writes a transaction with its witness data. */
struct WithWitness
{
    // Only a reference, so the wrapper must not outlive the transaction; it is built as a
    // temporary inside the Write call.
    const CTransaction& tx;
    template<typename Stream> void Serialize(Stream& s) const { ::Serialize(s, TX_FORM_WITNESS(tx)); }
};

using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;
} // namespace

// Consumes both streams in the field order the WriteDescriptor...Cache methods use. A stream that
// ends too early throws, and that becomes nullopt like a body of the wrong length, so the caller
// sees one kind of failure.
std::optional<DescriptorCacheRecord> DecodeDescriptorCacheRecord(DataStream& key, DataStream& value,
                                                                 bool last_hardened)
{
    DescriptorCacheRecord record;
    try {
        key >> record.desc_id >> record.key_exp_index;
        // Parent and derived records share a type, and only the key's length tells them apart:
        // four bytes left after key_exp_index are a der_index, none left means a parent xpub. Last
        // hardened records have a type of their own and carry no der_index, so the caller has to
        // say which type it read.
        if (!last_hardened && key.size() >= sizeof(uint32_t)) {
            uint32_t der_index;
            key >> der_index;
            record.der_index = der_index;
        }
        std::vector<unsigned char> body;
        value >> body;
        // A body of any other length is a corrupt record: the decoder reads
        // a fixed 74 bytes and must not run past the stored value.
        if (body.size() != VIP32_EXTKEY_SIZE) return std::nullopt;
        record.xpub.DecodeBody(body.data());
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return record;
}

// Pass the same last_hardened as was given to the decoder: without it a last hardened record,
// which has no der_index, would be filed as a parent xpub.
void AddCacheRecord(DescriptorCache& cache, const DescriptorCacheRecord& record, bool last_hardened)
{
    if (last_hardened) {
        cache.CacheLastHardenedXpub(record.key_exp_index, record.xpub);
    } else if (record.der_index) {
        // Tests whether an index is present, not its value: a key ending in der_index 0 is still a
        // derived xpub.
        cache.CacheDerivedXpub(record.key_exp_index, *record.der_index, record.xpub);
    } else {
        cache.CacheParentXpub(record.key_exp_index, record.xpub);
    }
}

// Serialises the given leading fields and deletes the records whose keys start with those bytes.
// The fields must have the same types and order as in the full key, or the bytes will not match.
template<typename K> bool WalletBatch::ErasePrefix(const K& prefix_fields)
{
    DataStream prefix;
    prefix << prefix_fields;
    return m_batch->DeletePrefix({prefix.data(), prefix.size()});
}

bool WalletBatch::WriteName(const std::string& address, const std::string& name)
{
    return m_batch->Write(std::make_pair(DBKeys::NAME, address), name);
}

bool WalletBatch::EraseName(const std::string& address)
{
    return m_batch->Delete(std::make_pair(DBKeys::NAME, address));
}

bool WalletBatch::WritePurpose(const std::string& address, const std::string& purpose)
{
    return m_batch->Write(std::make_pair(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurpose(const std::string& address)
{
    return m_batch->Delete(std::make_pair(DBKeys::PURPOSE, address));
}

// Only true is stored, as the string "1"; false is expressed by deleting the record.
bool WalletBatch::WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent)
{
    const std::string address = FormatDestination(dest);
    const std::string sub_key = "used";
    const auto key = MakeRecordFields(DBKeys::DESTDATA, address, sub_key);
    return previously_spent ? m_batch->Write(key, std::string("1")) : m_batch->Delete(key);
}

// The "rr" prefix keeps requests apart from the "used" record of the same address: id "7" is filed
// under "rr7". Erasing must build the same string.
bool WalletBatch::WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                             const std::string& receive_request)
{
    return m_batch->Write(MakeRecordFields(DBKeys::DESTDATA, FormatDestination(dest), "rr" + id),
                          receive_request);
}

bool WalletBatch::EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return m_batch->Delete(MakeRecordFields(DBKeys::DESTDATA, FormatDestination(dest), "rr" + id));
}

// Stops the key after the address, so the "used" record and all "rr" requests of that address go
// in one call.
bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    return ErasePrefix(std::make_pair(DBKeys::DESTDATA, FormatDestination(dest)));
}

// The wtxid ends the key, so one txid can hold several variants side by side. The caller must pass
// the variant's own txid, since DecodeHeldTx declines a record that has a variant of another txid.
bool WalletBatch::WriteWtxVariant(const uint256& txid, const CTransactionRef& variant)
{
    const uint256 wtxid = variant->GetWitnessHash().ToUint256();
    return m_batch->Write(MakeRecordFields(DBKeys::WTXVARIANT, txid, wtxid), WithWitness{*variant});
}

bool WalletBatch::WriteTx(const CWalletTx& wtx)
{
    return m_batch->Write(std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256()), wtx);
}

// Variants go first, then the "tx" record. HeldTxRecords relies on this order for its quick
// pairing, where a "tx" row claims the variants walked since the row before it; another order
// forces the slower merge. A failed variant write stops before the "tx" record, but the variants
// already written stay unless a surrounding transaction is aborted.
bool WalletBatch::WriteTxWithVariants(const CWalletTx& wtx)
{
    for (const auto& [wtxid, variant] : wtx.m_txs) {
        if (!WriteWtxVariant(wtx.GetHash().ToUint256(), variant)) return false;
    }
    return WriteTx(wtx);
}

// Removes the "tx" record and then every variant filed under the txid. If the first delete fails,
// the variants are left alone.
bool WalletBatch::EraseTx(const uint256& txid)
{
    if (!m_batch->Delete(std::make_pair(DBKeys::TX, txid))) return false;
    return ErasePrefix(std::make_pair(DBKeys::WTXVARIANT, txid));
}

bool WalletBatch::WriteOrderPosNext(int64_t order_pos_next)
{
    return m_batch->Write(DBKeys::ORDERPOSNEXT, order_pos_next);
}

bool WalletBatch::WriteWalletFlags(uint64_t flags) { return m_batch->Write(DBKeys::FLAGS, flags); }

// The id is the value and not part of the key, so there is one slot for each pair of type and
// internal or external side.
bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    const std::string& key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return m_batch->Write(std::make_pair(key, type), id);
}

bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    const std::string& key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return m_batch->Delete(std::make_pair(key, type));
}

// A marker record: the txid in the key carries the information, and the value is just the
// character '1', stored as byte 49 and not 1. The other marker records below use the same value,
// and clearing a marker deletes its record.
bool WalletBatch::WriteCoinbaseAbandoned(const Txid& txid)
{
    return m_batch->Write(std::make_pair(DBKeys::COINBASE_ABANDONED, txid.ToUint256()), uint8_t{'1'});
}

bool WalletBatch::EraseCoinbaseAbandoned(const Txid& txid)
{
    return m_batch->Delete(std::make_pair(DBKeys::COINBASE_ABANDONED, txid.ToUint256()));
}

bool WalletBatch::WriteTakeBackRefused(const Txid& txid)
{
    return m_batch->Write(std::make_pair(DBKeys::COINBASE_TAKEBACK_REFUSED, txid.ToUint256()), uint8_t{'1'});
}

bool WalletBatch::EraseTakeBackRefused(const Txid& txid)
{
    return m_batch->Delete(std::make_pair(DBKeys::COINBASE_TAKEBACK_REFUSED, txid.ToUint256()));
}

bool WalletBatch::WriteAbandonedBeforeConflict(const Txid& txid)
{
    return m_batch->Write(std::make_pair(DBKeys::ABANDONED_BEFORE_CONFLICT, txid.ToUint256()), uint8_t{'1'});
}

bool WalletBatch::EraseAbandonedBeforeConflict(const Txid& txid)
{
    return m_batch->Delete(std::make_pair(DBKeys::ABANDONED_BEFORE_CONFLICT, txid.ToUint256()));
}

// The output index is part of the key, so outputs of one transaction are locked and unlocked
// independently.
bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    return m_batch->Write(MakeRecordFields(DBKeys::LOCKED_UTXO, output.hash.ToUint256(), output.n),
                          uint8_t{'1'});
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return m_batch->Delete(MakeRecordFields(DBKeys::LOCKED_UTXO, output.hash.ToUint256(), output.n));
}

// The braces fix the key field at 32 bits and refuse a narrowing conversion; EraseMasterKey must
// build the same width to find the record.
bool WalletBatch::WriteMasterKey(unsigned int id, const CMasterKey& master_key)
{
    return m_batch->Write(std::make_pair(DBKeys::MASTER_KEY, uint32_t{id}), master_key);
}

bool WalletBatch::EraseMasterKey(unsigned int id)
{
    return m_batch->Delete(std::make_pair(DBKeys::MASTER_KEY, uint32_t{id}));
}

bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    // "bestblock" is always written empty; the real locator lives under
    // "bestblock_nomerkle". Both go in one transaction of their own (unless
    // the batch is in one already): one commit, so one round of syncs of the
    // file instead of two, and never one record without the other.
    const bool own_txn = m_batch->TxnBegin();
    // The empty list is what makes ReadBestBlock pass over this record and go on to the second
    // one.
    m_batch->Write(DBKeys::BESTBLOCK, StoredLocator{});
    const bool written = m_batch->Write(DBKeys::BESTBLOCK_NOMERKLE, StoredLocator{locator.vHave});
    // Without a transaction of its own, the method leaves commit or abort to whoever opened the
    // outer one.
    if (!own_txn) return written;
    // A failed commit leaves the transaction to be ended by an abort.
    if (!written || !m_batch->TxnCommit()) {
        m_batch->TxnAbort();
        return false;
    }
    return true;
}

// A non-empty list under "bestblock" wins; otherwise the answer comes from "bestblock_nomerkle".
// On false, locator is left as it was.
bool WalletBatch::ReadBestBlock(CBlockLocator& locator)
{
    StoredLocator stored;
    if (m_batch->Read(DBKeys::BESTBLOCK, stored) && !stored.hashes.empty()) {
        locator.vHave = std::move(stored.hashes);
        return true;
    }
    stored.hashes.clear();
    if (!m_batch->Read(DBKeys::BESTBLOCK_NOMERKLE, stored)) return false;
    locator.vHave = std::move(stored.hashes);
    return true;
}

// This key is the derived key without its last field, and that missing field is how the decoder
// recognises a parent xpub.
bool WalletBatch::WriteDescriptorParentCache(const ExtPubKey& xpub, const uint256& desc_id,
                                             uint32_t key_exp_index)
{
    return m_batch->Write(MakeRecordFields(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index),
                          XpubBody(xpub));
}

bool WalletBatch::WriteDescriptorDerivedCache(const ExtPubKey& xpub, const uint256& desc_id,
                                              uint32_t key_exp_index, uint32_t der_index)
{
    return m_batch->Write(MakeRecordFields(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index, der_index),
                          XpubBody(xpub));
}

// Needs its own record type: its key has the same fields as a parent xpub's, so under the shared
// type the two would collide.
bool WalletBatch::WriteDescriptorLastHardenedCache(const ExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index)
{
    return m_batch->Write(MakeRecordFields(DBKeys::WALLETDESCRIPTORLHCACHE, desc_id, key_exp_index),
                          XpubBody(xpub));
}

// Stops at the first failed write. Records written before it remain unless the caller aborts a
// surrounding transaction.
bool WalletBatch::WriteDescriptorCache(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.GetParentXpubs()) {
        if (!WriteDescriptorParentCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [key_exp_index, der_xpub_map] : cache.GetDerivedXpubs()) {
        for (const auto& [der_index, xpub] : der_xpub_map) {
            if (!WriteDescriptorDerivedCache(xpub, desc_id, key_exp_index, der_index)) return false;
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.GetLastHardenedXpubs()) {
        if (!WriteDescriptorLastHardenedCache(xpub, desc_id, key_exp_index)) return false;
    }
    return true;
}

// Hashes the public key bytes followed by the private key bytes. The order is part of the stored
// format, and including the public key ties the checksum to the pair rather than to the secret
// alone.
uint256 DescriptorKeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey)
{
    // The concatenation lives in secure memory.
    SecureBytes key;
    // Reserving the full size means the inserts never regrow the buffer, so the private key is not
    // copied from one allocation to another.
    key.reserve(pubkey.size() + privkey.size());
    key.insert(key.end(), pubkey.begin(), pubkey.end());
    key.insert(key.end(), privkey.begin(), privkey.end());
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{key}));
    return hasher.GetHash();
}

// With overwrite off, a key already stored for this descriptor and public key is kept.
bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    const uint256 checksum = DescriptorKeyChecksum(pubkey, privkey);
    // The value stream's storage is wiped when it is released (DataStream).
    return m_batch->Write(MakeRecordFields(DBKeys::WALLETDESCRIPTORKEY, desc_id, pubkey),
                          std::make_pair(privkey, checksum),
                          /*overwrite=*/false);
}

bool WalletBatch::WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey,
                                            const std::vector<unsigned char>& secret)
{
    if (!m_batch->Write(MakeRecordFields(DBKeys::WALLETDESCRIPTORCKEY, desc_id, pubkey), secret,
                        /*overwrite=*/false)) {
        return false;
    }
    // The plain key goes only after the encrypted one is written, so a failed write leaves the
    // plain record in place.
    m_batch->Delete(MakeRecordFields(DBKeys::WALLETDESCRIPTORKEY, desc_id, pubkey));
    return true;
}

bool WalletBatch::WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return m_batch->Write(std::make_pair(DBKeys::KEYMETA, pubkey), meta, overwrite);
}

// Writes the metadata, then the encrypted key with a checksum of its bytes, and removes the plain
// record last, so an early failure return leaves that one untouched.
bool WalletBatch::WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                  const CKeyMetadata& meta)
{
    if (!WriteKeyMetadata(meta, pubkey, /*overwrite=*/true)) return false;
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{crypted_secret}));
    const uint256 checksum = hasher.GetHash();
    const auto key = std::make_pair(DBKeys::CRYPTED_KEY, pubkey);
    if (!m_batch->Write(key, std::make_pair(crypted_secret, checksum), /*overwrite=*/false)) {
        // The record exists: keep its stored key and add the checksum.
        std::vector<unsigned char> stored;
        if (!m_batch->Read(key, stored)) return false;
        if (!m_batch->Write(key, std::make_pair(stored, checksum), /*overwrite=*/true)) return false;
    }
    m_batch->Delete(std::make_pair(DBKeys::KEY, pubkey));
    return true;
}

bool WalletBatch::EraseRecords(const std::unordered_set<std::string>& types)
{
    for (const std::string& type : types) {
        if (!ErasePrefix(type)) return false;
    }
    return true;
}

// One record of the master key type is enough to answer true; its contents are not decoded. When
// no cursor can be had the answer is false.
bool WalletBatch::IsEncrypted()
{
    DataStream prefix;
    prefix << DBKeys::MASTER_KEY;
    auto cursor = m_batch->GetNewPrefixCursor({prefix.data(), prefix.size()});
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::Record;
}

bool WalletBatch::TxnBegin() { return m_batch->TxnBegin(); }

// Listeners run only after the commit has succeeded, in the order they were registered, and are
// then dropped so they fire once. After a failed commit they stay, so that a following TxnAbort
// can call their on_abort.
bool WalletBatch::TxnCommit()
{
    const bool res = m_batch->TxnCommit();
    if (res) {
        for (const auto& listener : m_txn_listeners) {
            if (listener.on_commit) listener.on_commit();
        }
        m_txn_listeners.clear();
    }
    return res;
}

bool WalletBatch::TxnAbort()
{
    const bool res = m_batch->TxnAbort();
    if (res) {
        for (const auto& listener : m_txn_listeners) {
            if (listener.on_abort) listener.on_abort();
        }
        m_txn_listeners.clear();
    }
    return res;
}

void WalletBatch::RegisterTxnListener(const DbTxnListener& listener)
{
    // Outside a transaction the listener would wait for the end of some later, unrelated one.
    assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(listener);
}

// Looks for the first record of each legacy type and stops at the first type that has one. A
// cursor that cannot be opened throws, so it is not mistaken for an absence of legacy records.
bool HasLegacyRecords(DatabaseBatch& batch)
{
    for (const std::string& type : DBKeys::LEGACY_TYPES) {
        DataStream prefix;
        prefix << type;
        auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
        if (!cursor)
            throw std::runtime_error(
                tinyformat::FormatToString("Error getting database cursor for '%s' records", type));
        DataStream key, value;
        // Any status but End answers true, not only a record that was found.
        if (cursor->Next(key, value) != DatabaseCursor::Status::End) return true;
    }
    return false;
}

// m_open is set from a call on m_batch, so m_batch must be declared before it. If no transaction
// could be started, m_open is false, and Commit and Abort have nothing to end and return true.
GroupedWrites::GroupedWrites(WalletDatabase& database) : m_batch{database}, m_open{m_batch.TxnBegin()} {}

GroupedWrites::~GroupedWrites()
{
    // Commits what is still open at the end of the scope. A failure can only be logged here, so a
    // caller that needs the result calls Commit itself.
    if (m_open && !Commit()) LogAtWarning("Error: cannot commit the grouped wallet writes\n");
}

bool GroupedWrites::Commit()
{
    if (!m_open) return true;
    // Cleared before the attempt, so whatever the outcome, neither a second call nor the
    // destructor tries to commit again.
    m_open = false;
    if (m_batch.TxnCommit()) return true;
    // A failed commit has rolled back; the abort frees the transaction.
    m_batch.TxnAbort();
    return false;
}

bool GroupedWrites::Abort()
{
    if (!m_open) return true;
    m_open = false;
    return m_batch.TxnAbort();
}

// Runs func on a batch that lives only for this call, through the overload below.
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func)
{
    WalletBatch batch{database};
    return RunWithinTxn(batch, process_desc, func);
}

// Commits when func returns true and aborts when it returns false. As this goes through
// WalletBatch's own methods, listeners that func registers are told of the outcome.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func)
{
    // func does not run unless a transaction was started here, so its writes never go in without
    // one.
    if (!batch.TxnBegin()) {
        LogAtDebug(KzLog::WALLETDB, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }
    if (!func(batch)) {
        LogAtDebug(KzLog::WALLETDB, "Error: %s failed\n", process_desc);
        batch.TxnAbort();
        return false;
    }
    if (!batch.TxnCommit()) {
        LogAtDebug(KzLog::WALLETDB, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }
    return true;
}

} // namespace wallet
