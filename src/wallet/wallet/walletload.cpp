// Loading a wallet database: every record kind is walked with a prefix
// cursor and handed to the wallet; results combine by maximum, so one bad
// record never hides a worse one and never stops the rest of its type.
#include <wallet/wallet/walletload.h>

#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <consensus/primitives/transaction_params.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/hasher.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/legacyrecords.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/txrecords.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <exception>
#include <ios>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace wallet {

namespace {

//! The text of an exception; a stream failure without the words the
//! standard library appends for its error code.
std::string ErrorText(const std::exception& e)
{
    const std::string what{e.what()};
    if (dynamic_cast<const std::ios_base::failure*>(&e) == nullptr) return what;
    const std::string suffix{": " + std::make_error_code(std::io_errc::stream).message()};
    if (what.ends_with(suffix)) return what.substr(0, what.size() - suffix.size());
    return what;
}

//! The key prefix of the records of `type` that belong to `id`.
DataStream PrefixWithId(const std::string& type, const uint256& id)
{
    DataStream prefix;
    prefix << type << id;
    return prefix;
}

//! The records of one type belonging to one descriptor.
RecordLoadResult LoadDescriptorRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                       const uint256& id, const RecordLoader& load)
{
    DataStream prefix = PrefixWithId(type, id);
    return LoadTypedRecords(pwallet, batch, type, prefix, load);
}

/** The stored extended-key cache of one descriptor. A record whose key or
 *  value does not have its layout (the body must be 74 bytes) is corrupt:
 *  it is never read past its end. */
RecordLoadResult LoadDescriptorCache(CWallet* pwallet, DatabaseBatch& batch, const uint256& id,
                                     DescriptorCache& cache)
{
    RecordLoadResult result;
    for (const bool last_hardened : {false, true}) {
        const std::string& type =
            last_hardened ? DBKeys::WALLETDESCRIPTORLHCACHE : DBKeys::WALLETDESCRIPTORCACHE;
        const RecordLoadResult part = LoadDescriptorRecords(
            pwallet, batch, type, id,
            [&cache, last_hardened](CWallet*, DataStream& key, DataStream& value, std::string& err) {
                const auto record = DecodeDescriptorCacheRecord(key, value, last_hardened);
                if (!record) {
                    err = "Error reading wallet database: descriptor cache record corrupt";
                    return DBErrors::Corrupted;
                }
                AddCacheRecord(cache, *record, last_hardened);
                return DBErrors::Ok;
            });
        result.m_result = std::max(result.m_result, part.m_result);
        result.m_records += part.m_records;
    }
    return result;
}

//! One plain descriptor key: public key, then the private key and checksum.
DBErrors LoadDescriptorKey(DataStream& key, DataStream& value, DescriptorScriptPubKeyMan::KeyMap& keys,
                           std::string& err)
{
    uint256 desc_id;
    CPubKey pubkey;
    key >> desc_id >> pubkey;
    if (!pubkey.IsValid()) {
        err = "Error reading wallet database: descriptor unencrypted key CPubKey corrupt";
        return DBErrors::Corrupted;
    }
    CPrivKey privkey;
    uint256 checksum;
    value >> privkey >> checksum;
    if (DescriptorKeyChecksum(pubkey, privkey) != checksum) {
        err = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
        return DBErrors::Corrupted;
    }
    CKey loaded;
    if (!loaded.LoadFromDer(privkey, pubkey, /*skip_check=*/true)) {
        err = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
        return DBErrors::Corrupted;
    }
    keys[pubkey.ComputeKeyID()] = std::move(loaded);
    return DBErrors::Ok;
}

//! One encrypted descriptor key: public key, then the encrypted secret.
DBErrors LoadCryptedDescriptorKey(DataStream& key, DataStream& value,
                                  DescriptorScriptPubKeyMan::CryptedKeyMap& crypted_keys, std::string& err)
{
    uint256 desc_id;
    CPubKey pubkey;
    key >> desc_id >> pubkey;
    if (!pubkey.IsValid()) {
        err = "Error reading wallet database: descriptor encrypted key CPubKey corrupt";
        return DBErrors::Corrupted;
    }
    std::vector<unsigned char> secret;
    value >> secret;
    crypted_keys[pubkey.ComputeKeyID()] = std::make_pair(pubkey, std::move(secret));
    return DBErrors::Ok;
}

//! The error text of a descriptor record that cannot be read or parsed.
std::string UnrecognisedDescriptorText(const CWallet& wallet, int last_client, const std::exception& e)
{
    std::string text =
        tinyformat::FormatToString("Error: Unrecognized descriptor found in wallet %s. ", wallet.GetName());
    text += last_client > CLIENT_VERSION ? "The wallet might have been created on a newer version. "
                                         : "The database might be corrupted or the software version is not "
                                           "compatible with one of your wallet descriptors. ";
    text += "Please try running the latest software version";
    return tinyformat::FormatToString("%s\nDetails: %s", text, ErrorText(e));
}

//! Running totals of one descriptor pass.
struct DescriptorCounts
{
    uint32_t keys{0};
    uint32_t crypted_keys{0};
};

//! One "walletdescriptor" record with its cache and keys.
DBErrors LoadDescriptorRecord(CWallet* pwallet, DatabaseBatch& batch, int last_client, WindowsAhead& ahead,
                              DescriptorCounts& counts, DataStream& key, DataStream& value, std::string& err)
{
    uint256 id;
    key >> id;
    WalletDescriptor desc;
    try {
        value >> desc;
    } catch (const std::ios_base::failure& e) {
        err = UnrecognisedDescriptorText(*pwallet, last_client, e);
        return DBErrors::UnrecognisedDescriptor;
    }
    // What it derives was counted with the rest before the load began,
    // and the count refused the file if this range is one the wallet never
    // writes. Checked again as read here: such a range would break the
    // managers' index arithmetic (end the program or walk billions of
    // positions) before its manager is built.
    SettleLoadedRange(desc);
    if (const RecordRange range{desc.Range()}; !IsSoundRecordRange(range)) {
        err = DamagedRecordText(id, range);
        return DBErrors::Corrupted;
    }

    DBErrors result = DBErrors::Ok;
    const RecordLoadResult cache_result = LoadDescriptorCache(pwallet, batch, id, desc.key_cache);
    result = std::max(result, cache_result.m_result);

    DescriptorScriptPubKeyMan::KeyMap keys;
    const RecordLoadResult key_result =
        LoadDescriptorRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORKEY, id,
                              [&keys](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                                  return LoadDescriptorKey(k, v, keys, e);
                              });
    result = std::max(result, key_result.m_result);
    counts.keys += key_result.m_records;

    DescriptorScriptPubKeyMan::CryptedKeyMap crypted_keys;
    const RecordLoadResult ckey_result =
        LoadDescriptorRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORCKEY, id,
                              [&crypted_keys](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                                  return LoadCryptedDescriptorKey(k, v, crypted_keys, e);
                              });
    result = std::max(result, ckey_result.m_result);
    counts.crypted_keys += ckey_result.m_records;

    try {
        const std::unique_ptr<PreparedWindow> window = ahead.Take(id, desc);
        pwallet->LoadDescriptorManager(id, desc, keys, crypted_keys, window.get());
    } catch (const std::runtime_error& e) {
        err = ErrorText(e);
        return DBErrors::Corrupted;
    }
    return result;
}

using VariantMap = std::map<Wtxid, CTransactionRef>;

/** A stored variant with the bytes it was read from: a "tx" record whose
 *  value starts with the same bytes holds the same transaction, which then
 *  need not be read (and hashed) a second time. */
struct ReadVariant
{
    CTransactionRef tx;
    std::vector<std::byte> bytes;
};

/** Adds one stored variant of `txid` to `variants`; throws
 *  std::runtime_error for a variant of another txid or a witness txid seen
 *  twice, and the stream's failure for a value that does not read. */
CTransactionRef AddStoredVariant(VariantMap& variants, const uint256& txid, DataStream& value)
{
    CTransactionRef tx;
    value >> TX_FORM_WITNESS(tx);
    if (tx->GetHash().ToUint256() != txid)
        throw std::runtime_error("Corrupted witness variant, tx hash differs");
    if (!variants.emplace(tx->GetWitnessHash(), tx).second)
        throw std::runtime_error("Duplicate witness variant");
    return tx;
}

/** The witness variants stored for a txid, by witness txid, through a
 *  cursor of their own; throws std::runtime_error for a cursor failure and
 *  as AddStoredVariant. */
VariantMap LoadTxVariants(DatabaseBatch& batch, const uint256& txid)
{
    DataStream prefix = PrefixWithId(DBKeys::WTXVARIANT, txid);
    auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
    if (!cursor) {
        throw std::runtime_error(
            tinyformat::FormatToString("Error getting database cursor for '%s' records", DBKeys::WTXVARIANT));
    }
    VariantMap variants;
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::End) break;
        if (status == DatabaseCursor::Status::Failed) {
            throw std::runtime_error(
                tinyformat::FormatToString("Error reading '%s' record", DBKeys::WTXVARIANT));
        }
        AddStoredVariant(variants, txid, value);
    }
    return variants;
}

/**
 * Every stored variant, grouped by the txid of its key, read in one walk
 * before the transactions: a cursor of its own per transaction costs a
 * prepared statement each, which dominates the load of a large wallet. What
 * one transaction's own walk would have raised is kept as its error text.
 * When the walk itself fails, `complete` stays false and each transaction
 * walks its own variants instead.
 */
struct StoredVariants
{
    struct Entry
    {
        VariantMap variants;
        std::vector<ReadVariant> read;
        std::optional<std::string> error;
    };
    std::unordered_map<uint256, Entry, SaltedSipHasherState> by_txid;
    bool complete{false};

    StoredVariants() = default;
    //! Reads every variant through the range of their type.
    explicit StoredVariants(DatabaseBatch& batch)
    {
        DataStream prefix;
        prefix << DBKeys::WTXVARIANT;
        auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
        if (!cursor) return;
        while (true) {
            DataStream key, value;
            const DatabaseCursor::Status status = cursor->Next(key, value);
            if (status == DatabaseCursor::Status::End) break;
            if (status == DatabaseCursor::Status::Failed) return;
            std::string type;
            key >> type;
            Add(key, value);
        }
        complete = true;
    }

    //! One variant record; its key stands after the type string.
    void Add(DataStream& key, DataStream& value)
    {
        uint256 txid;
        try {
            key >> txid;
        } catch (const std::ios_base::failure&) {
            // A key too short for a txid belongs to no transaction.
            return;
        }
        Entry& entry = by_txid[txid];
        if (entry.error) return;
        try {
            const size_t before = value.size();
            std::vector<std::byte> bytes(value.begin(), value.end());
            CTransactionRef tx = AddStoredVariant(entry.variants, txid, value);
            // Only what the read used: trailing bytes are no part of it.
            bytes.resize(before - value.size());
            entry.read.push_back(ReadVariant{std::move(tx), std::move(bytes)});
        } catch (const std::exception& e) {
            entry.error = ErrorText(e);
        }
    }

    //! The variants of one transaction, with those read from held bytes.
    struct Taken
    {
        VariantMap variants;
        std::vector<ReadVariant> read;
    };

    /** The variants of `txid`; throws what its own walk would raise. */
    Taken Take(DatabaseBatch& batch, const uint256& txid)
    {
        if (!complete) return Taken{LoadTxVariants(batch, txid), {}};
        const auto it = by_txid.find(txid);
        if (it == by_txid.end()) return {};
        if (it->second.error) throw std::runtime_error(*it->second.error);
        Taken taken{std::move(it->second.variants), std::move(it->second.read)};
        by_txid.erase(it);
        return taken;
    }
};

/** A "tx" record value read into a wallet transaction. A value that starts
 *  with the bytes of one of its stored variants starts with that variant:
 *  the reader is deterministic, so reading those bytes again would give the
 *  same transaction and stop at the same place. */
CWalletTx ReadTxRecordValue(DataStream& value, StoredVariants::Taken& taken)
{
    for (const ReadVariant& variant : taken.read) {
        if (value.size() >= variant.bytes.size() &&
            std::equal(variant.bytes.begin(), variant.bytes.end(), value.begin())) {
            return CWalletTx(deserialize, value, variant.tx, variant.bytes.size(), taken.variants);
        }
    }
    return CWalletTx(deserialize, value, taken.variants);
}

/** The end of a "tx" record's load: the read transaction goes to the
 *  wallet. `hashes`, when given, are the ones worked out for it when its
 *  slots were asked for. */
DBErrors AddReadTx(CWallet* pwallet, const uint256& txid, CWalletTx&& wtx, bool& any_unordered, bool& any_coinbase,
                   std::string& err, const CWallet::LoadSlotHashes* hashes = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    // A record filed under another txid is kept, but the wallet must look
    // at the chain again.
    const DBErrors result = wtx.GetHash().ToUint256() != txid ? DBErrors::RescanRequired : DBErrors::Ok;
    if (wtx.m_order_pos == -1) any_unordered = true;
    if (wtx.IsCoinBase()) any_coinbase = true;
    const bool loaded = hashes ? pwallet->LoadWalletTx(std::move(wtx), *hashes) : pwallet->LoadWalletTx(std::move(wtx));
    if (!loaded) {
        err = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet "
              "and "
              "rescanning.";
        return DBErrors::Corrupted;
    }
    return result;
}

std::string CorruptTxRecordText(const std::exception& e)
{
    return tinyformat::FormatToString("Error: Corrupt tx record found: %s", ErrorText(e));
}

//! One "tx" record with its variants.
DBErrors LoadTxRecord(CWallet* pwallet, DatabaseBatch& batch, StoredVariants& stored, bool& any_unordered,
                      bool& any_coinbase, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    uint256 txid;
    key >> txid;
    try {
        StoredVariants::Taken taken = stored.Take(batch, txid);
        return AddReadTx(pwallet, txid, ReadTxRecordValue(value, taken), any_unordered, any_coinbase, err);
    } catch (const std::exception& e) {
        err = CorruptTxRecordText(e);
        return DBErrors::Corrupted;
    }
}

//! The txid a held "tx" record's key names, when it is long enough for one.
std::optional<uint256> HeldTxid(const HeldTxRecords::Tx& held)
{
    if (held.row.key.size() < uint256::size()) return std::nullopt;
    uint256 txid;
    std::memcpy(txid.data(), held.row.key.data(), uint256::size());
    return txid;
}

/** Decodes a held "tx" record from memory into `out` when it is well
 *  formed; `out` stays empty otherwise. No effect on the wallet. */
void DecodeHeldTxRecord(const HeldTxRecords::Tx& held, std::optional<CWalletTx>& out)
{
    out.reset();
    if (const std::optional<uint256> txid = HeldTxid(held)) DecodeHeldTx(*txid, held.row.value, held.variants, out);
}

/** One held "tx" record with its variants, `decoded` by DecodeHeldTxRecord.
 *  A well-formed one goes to the wallet as decoded; anything else takes the
 *  record's stream reader, which gives the same result with the exact
 *  error texts. */
DBErrors LoadHeldTxRecord(CWallet* pwallet, DatabaseBatch& batch, const HeldTxRecords::Tx& held,
                          std::optional<CWalletTx>& decoded, const CWallet::LoadSlotHashes& hashes,
                          bool& any_unordered, bool& any_coinbase,
                          std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    if (decoded) {
        try {
            return AddReadTx(pwallet, *HeldTxid(held), std::move(*decoded), any_unordered, any_coinbase, err,
                             &hashes);
        } catch (const std::exception& e) {
            err = CorruptTxRecordText(e);
            return DBErrors::Corrupted;
        }
    }
    StoredVariants stored;
    stored.complete = true;
    for (const HeldRow& variant : held.variants) {
        DataStream variant_key{variant.key};
        DataStream variant_value{variant.value};
        stored.Add(variant_key, variant_value);
    }
    DataStream key{held.row.key};
    DataStream value{held.row.value};
    return LoadTxRecord(pwallet, batch, stored, any_unordered, any_coinbase, key, value, err);
}

/** A coinbase that no block holds can never be spent: it is abandoned, and
 *  with it every wallet transaction that spends from it, marked as the
 *  wallet's own abandonment so that the coinbase's return to the active
 *  chain takes it back. One whose block the active chain has not reached
 *  yet is left alone: its spenders, payments the wallet made and may still
 *  see confirmed, keep their inputs meanwhile. The block confirms it when it
 *  comes. A coinbase confirmed again while the mark stayed (a version of
 *  the program that knows no marks confirmed it) gets back what was
 *  abandoned with it. */
void AbandonOrphanedCoinbases(CWallet* pwallet) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    // Both asked of the wallet transaction itself, which keeps whether its
    // canonical variant is a coinbase: no variant map or transaction to
    // visit for each entry.
    for (auto& [txid, wtx] : pwallet->mapWallet) {
        if (wtx.isInactive() && wtx.IsCoinBase() && !pwallet->m_coinbases_awaiting_block.contains(txid))
            pwallet->AbandonOrphanedCoinbase(wtx);
    }
    pwallet->m_coinbases_awaiting_block.clear();
    std::vector<CWalletTx*> returned;
    for (const Txid& txid : pwallet->m_abandoned_with_coinbase) {
        const auto it = pwallet->mapWallet.find(txid);
        if (it != pwallet->mapWallet.end() && it->second.IsCoinBase() && it->second.isConfirmed())
            returned.push_back(&it->second);
    }
    if (returned.empty()) return;
    WalletBatch batch{pwallet->Database()};
    // The take-backs and refusals commit together, as they do when a block
    // brings a coinbase back.
    const bool in_txn{batch.TxnBegin()};
    for (CWalletTx* coinbase : returned)
        pwallet->RestoreWithCoinbase(batch, *coinbase);
    if (in_txn && !batch.TxnCommit())
        pwallet->WalletLogPrintf("Error: the take-backs of returned coinbases were not written\n");
}

} // namespace

RecordLoadResult LoadTypedRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                  const RecordLoader& load)
{
    DataStream prefix;
    prefix << type;
    return LoadTypedRecords(pwallet, batch, type, prefix, load);
}

namespace {

//! One record of a type walk: the key stands just after its type string.
void VisitRecord(CWallet* pwallet, const RecordLoader& load, DataStream& key, DataStream& value,
                 RecordLoadResult& result)
{
    std::string err;
    const DBErrors record_result = load(pwallet, key, value, err);
    if (record_result != DBErrors::Ok) pwallet->WalletLogPrintf("%s\n", err);
    result.m_result = std::max(result.m_result, record_result);
    ++result.m_records;
}

} // namespace

RecordLoadResult LoadTypedRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                  DataStream& prefix, const RecordLoader& load)
{
    RecordLoadResult result;
    auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
    if (!cursor) {
        pwallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        result.m_result = DBErrors::Corrupted;
        return result;
    }
    while (true) {
        DataStream key_stream, value;
        const DatabaseCursor::Status status = cursor->Next(key_stream, value);
        if (status == DatabaseCursor::Status::End) break;
        if (status == DatabaseCursor::Status::Failed) {
            pwallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            result.m_result = DBErrors::Corrupted;
            break;
        }
        std::string key;
        key_stream >> key;
        // The prefix holds the type string, so anything else is a broken cursor.
        assert(type == key);
        VisitRecord(pwallet, load, key_stream, value, result);
    }
    return result;
}

DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int /*last_client*/)
{
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (!HasLegacyRecords(batch)) return DBErrors::Ok;
        pwallet->WalletLogPrintf(
            "Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might "
            "have been tampered with or created with malicious intent.\n",
            pwallet->GetName());
        return DBErrors::StrayLegacyRecord;
    }
    // A legacy wallet opened for migration: its keys, scripts and HD chain
    // go into the wallet's legacy data manager.
    LegacyRecordCounts counts;
    const DBErrors result = LoadLegacyKeyRecords(pwallet, batch, counts);
    if (result <= DBErrors::PartialData) {
        pwallet->WalletLogPrintf(
            "Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n", counts.keys,
            counts.crypted_keys, counts.key_metadata, counts.keys + counts.crypted_keys);
    }
    return result;
}

DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client,
                                     WindowsAhead& windows)
{
    DescriptorCounts counts;
    // Each manager below takes its window as expanded ahead (by worker
    // threads when the windows are large enough) once it is ready.
    const RecordLoadResult result =
        LoadTypedRecords(pwallet, batch, DBKeys::WALLETDESCRIPTOR,
                         [&batch, &windows, &counts, last_client](CWallet* wallet, DataStream& key,
                                                                  DataStream& value, std::string& err) {
                             return LoadDescriptorRecord(wallet, batch, last_client, windows, counts, key, value,
                                                         err);
                         });
    if (result.m_result <= DBErrors::PartialData) {
        pwallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                 result.m_records, counts.keys, counts.crypted_keys,
                                 counts.keys + counts.crypted_keys);
    }
    return result.m_result;
}

DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch)
{
    DBErrors result = DBErrors::Ok;
    result = std::max(result,
                      LoadTypedRecords(pwallet, batch, DBKeys::NAME,
                                       [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                           AssertLockHeld(wallet->m_wallet_mutex);
                                           std::string address, label;
                                           key >> address;
                                           value >> label;
                                           wallet->m_address_book[ParseDestination(address)].label = label;
                                           return DBErrors::Ok;
                                       })
                          .m_result);
    result = std::max(
        result, LoadTypedRecords(pwallet, batch, DBKeys::PURPOSE,
                                 [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                     AssertLockHeld(wallet->m_wallet_mutex);
                                     std::string address, text;
                                     key >> address;
                                     value >> text;
                                     const std::optional<AddressPurpose> purpose = PurposeFromString(text);
                                     if (!purpose) {
                                         wallet->WalletLogPrintf(
                                             "Warning: nonstandard purpose string '%s' for address '%s'\n",
                                             text, address);
                                     }
                                     wallet->m_address_book[ParseDestination(address)].purpose = purpose;
                                     return DBErrors::Ok;
                                 })
                    .m_result);
    result = std::max(
        result, LoadTypedRecords(pwallet, batch, DBKeys::DESTDATA,
                                 [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                     AssertLockHeld(wallet->m_wallet_mutex);
                                     std::string address, sub_key, text;
                                     key >> address >> sub_key;
                                     value >> text;
                                     const CTxDestination dest = ParseDestination(address);
                                     wallet->m_address_book[dest];
                                     if (sub_key == "used") {
                                         wallet->LoadAddressPreviouslySpent(dest);
                                     } else if (sub_key.starts_with("rr")) {
                                         wallet->LoadAddressReceiveRequest(dest, sub_key.substr(2), text);
                                     }
                                     return DBErrors::Ok;
                                 })
                    .m_result);
    return result;
}

DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch)
{
    DBErrors result = DBErrors::Ok;
    std::set<std::pair<OutputType, bool>> seen;
    for (const bool internal : {false, true}) {
        const std::string& type = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
        const RecordLoadResult part = LoadTypedRecords(
            pwallet, batch, type,
            [&seen, internal](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
                uint8_t type_byte;
                uint256 id;
                key >> type_byte;
                value >> id;
                // A byte naming no output type, or an active record in a wallet
                // without descriptors, would stop the program in the wallet's
                // checks: such a record is refused as corrupt instead.
                const auto output_type = static_cast<OutputType>(type_byte);
                if (type_byte > static_cast<uint8_t>(OutputType::UNKNOWN) ||
                    !wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    err = tinyformat::FormatToString(
                        "Error reading wallet database: unusable active ScriptPubKeyMan record "
                        "for type %u",
                        type_byte);
                    return DBErrors::Corrupted;
                }
                if (!seen.emplace(output_type, internal).second) {
                    err = "Multiple ScriptpubKeyMans specified for a single type";
                    return DBErrors::Corrupted;
                }
                wallet->LoadActiveScriptPubKeyMan(id, output_type, internal);
                return DBErrors::Ok;
            });
        result = std::max(result, part.m_result);
    }
    return result;
}

DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch)
{
    return LoadTypedRecords(pwallet, batch, DBKeys::MASTER_KEY,
                            [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
                                LockGuard lock{wallet->m_wallet_mutex};
                                try {
                                    uint32_t id;
                                    key >> id;
                                    if (wallet->m_master_keys.contains(id)) {
                                        err = tinyformat::FormatToString(
                                            "Error reading wallet database: duplicate CMasterKey id %u", id);
                                        return DBErrors::Corrupted;
                                    }
                                    CMasterKey master_key;
                                    value >> master_key;
                                    wallet->m_master_keys[id] = std::move(master_key);
                                    wallet->m_master_key_max_id = std::max(wallet->m_master_key_max_id, id);
                                } catch (const std::exception& e) {
                                    if (err.empty()) err = ErrorText(e);
                                    return DBErrors::Corrupted;
                                }
                                return DBErrors::Ok;
                            })
        .m_result;
}

namespace {

/** The marks of one kind, each a record keyed by a txid with no data of its
 *  own, handed to `load` in key order. */
DBErrors LoadTxidMarks(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                       void (CWallet::*load)(const Txid&)) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    return LoadTypedRecords(pwallet, batch, type,
                            [load](CWallet* wallet, DataStream& key, DataStream&, std::string&) {
                                AssertLockHeld(wallet->m_wallet_mutex);
                                uint256 txid;
                                key >> txid;
                                (wallet->*load)(Txid::FromUint256(txid));
                                return DBErrors::Ok;
                            })
        .m_result;
}

} // namespace

DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, bool& any_unordered, HeldTxRecordsAhead* ahead)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::Ok;
    bool any_coinbase = !pwallet->mapWallet.empty();
    HeldTxRecords own;
    HeldTxRecords& held = ahead ? ahead->records : own;
    if (ahead ? ahead->read : held.Read(batch)) {
        const std::vector<HeldTxRecords::Tx>& txs = held.Transactions();
        // The maps grow once instead of rehashing all the way up.
        pwallet->mapWallet.reserve(pwallet->mapWallet.size() + txs.size());
        pwallet->m_tx_spends.reserve(pwallet->m_tx_spends.size() + txs.size());
        pwallet->m_spends_filter.Reserve(pwallet->m_tx_spends, pwallet->m_tx_spends.size() + txs.size());
        pwallet->m_wallet_outputs.reserve(pwallet->m_wallet_outputs.size() + txs.size());
        // Filed once all are in, also when a record ends the load early.
        struct FileOrderEntries
        {
            CWallet& wallet;
            ~FileOrderEntries()
            {
                AssertLockHeld(wallet.m_wallet_mutex);
                wallet.FileDeferredOrderEntries();
            }
        } file_order_entries{*pwallet};
        pwallet->DeferOrderEntries(txs.size());
        RecordLoadResult tx_result;
        // Each transaction is decoded a few records before it is filed, and
        // the index slots it files into are asked for then: filing it finds
        // them at hand instead of waiting on a cache miss for each table.
        // Decoding has no effect on the wallet, so the filing and what it
        // logs keep their order. The held bytes are asked for a few
        // transactions before they are decoded.
        // Records the walk had decoded on worker threads are taken as they
        // were made there (the same wallet transaction); the rest are
        // decoded here. Either way the filing stays on this thread, in key
        // order.
        static constexpr size_t DECODE_AHEAD{8};
        static constexpr size_t FETCH_AHEAD{DECODE_AHEAD + 4};
        std::array<std::optional<CWalletTx>, DECODE_AHEAD> own_decoded;
        std::array<std::optional<CWalletTx>*, DECODE_AHEAD> decoded{};
        // The hashes of the slots asked for, worked out once and used again
        // to file into them.
        const CWallet::LoadHashers hashers = pwallet->LoadHashersOf();
        std::array<CWallet::LoadSlotHashes, DECODE_AHEAD> hashes;
        const auto decode = [&](size_t i) {
            AssertLockHeld(pwallet->m_wallet_mutex);
            std::optional<CWalletTx>* wtx = held.DecodedAhead(i);
            if (!wtx) {
                wtx = &own_decoded[i % DECODE_AHEAD];
                DecodeHeldTxRecord(txs[i], *wtx);
            }
            decoded[i % DECODE_AHEAD] = wtx;
            if (!*wtx) return;
            CWallet::LoadSlotHashes& h = hashes[i % DECODE_AHEAD];
            hashers.Fill(*pwallet, **wtx, h);
            pwallet->PrefetchLoadSlots(h);
            pwallet->PrefetchSpendFilterWords(**wtx);
        };
        // A transaction decoded on a worker was built in another core's
        // cache, in walk order: its parts are asked for level by level a
        // few records before it is used. Of its held bytes, the filing then
        // reads only the key.
        const bool decodes_ahead = held.DecodesAhead();
        static constexpr std::array<size_t, 3> LEVEL_AHEAD{FETCH_AHEAD + 12, FETCH_AHEAD + 6, FETCH_AHEAD};
        const auto prefetch_held = [&](size_t i) {
            if (decodes_ahead) {
                detail::PrefetchBytes(txs[i].row.key);
            } else {
                PrefetchHeldTx(txs[i]);
            }
        };
        const auto prefetch = [&](size_t i) {
            if (decodes_ahead) {
                for (int depth = 0; depth < 3; ++depth) {
                    if (i + LEVEL_AHEAD[depth] < txs.size()) held.PrefetchDecodedAhead(i + LEVEL_AHEAD[depth], depth);
                }
            }
            if (i + FETCH_AHEAD < txs.size()) prefetch_held(i + FETCH_AHEAD);
        };
        for (size_t i = 0; i < std::min(FETCH_AHEAD, txs.size()); ++i)
            prefetch_held(i);
        for (size_t i = 0; i < std::min(DECODE_AHEAD, txs.size()); ++i)
            decode(i);
        for (size_t i = 0; i < txs.size(); ++i) {
            prefetch(i);
            std::optional<CWalletTx>& wtx = *decoded[i % DECODE_AHEAD];
            std::string err;
            const DBErrors record_result = LoadHeldTxRecord(pwallet, batch, txs[i], wtx, hashes[i % DECODE_AHEAD],
                                                            any_unordered, any_coinbase, err);
            if (record_result != DBErrors::Ok) pwallet->WalletLogPrintf("%s\n", err);
            tx_result.m_result = std::max(tx_result.m_result, record_result);
            if (i + DECODE_AHEAD < txs.size()) decode(i + DECODE_AHEAD);
        }
        result = std::max(result, tx_result.m_result);
    } else {
        StoredVariants stored{batch};
        result = std::max(
            result,
            LoadTypedRecords(pwallet, batch, DBKeys::TX,
                             [&](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
                                 AssertLockHeld(wallet->m_wallet_mutex);
                                 return LoadTxRecord(wallet, batch, stored, any_unordered, any_coinbase, key, value,
                                                     err);
                             })
                .m_result);
    }
    result =
        std::max(result, LoadTypedRecords(pwallet, batch, DBKeys::LOCKED_UTXO,
                                          [](CWallet* wallet, DataStream& key, DataStream&, std::string&) {
                                              AssertLockHeld(wallet->m_wallet_mutex);
                                              uint256 txid;
                                              uint32_t n;
                                              key >> txid >> n;
                                              wallet->LoadLockedCoin(COutPoint{Txid::FromUint256(txid), n},
                                                                     /*persistent=*/true);
                                              return DBErrors::Ok;
                                          })
                             .m_result);
    result = std::max(result,
                      LoadTypedRecords(pwallet, batch, DBKeys::ORDERPOSNEXT,
                                       [](CWallet* wallet, DataStream&, DataStream& value, std::string& err) {
                                           AssertLockHeld(wallet->m_wallet_mutex);
                                           try {
                                               int64_t next;
                                               value >> next;
                                               wallet->m_next_order_pos = next;
                                           } catch (const std::exception& e) {
                                               err = ErrorText(e);
                                               return DBErrors::PartialData;
                                           }
                                           return DBErrors::Ok;
                                       })
                          .m_result);
    // The marks of what the wallet abandoned with a coinbase: read before the
    // coinbase pass, which adds to them and takes back those of a coinbase
    // that is confirmed.
    result = std::max(result, LoadTxidMarks(pwallet, batch, DBKeys::COINBASE_ABANDONED,
                                            &CWallet::LoadAbandonedWithCoinbase));
    // And the refused take-backs, which that pass must know are the
    // wallet's abandonments, not the user's.
    result = std::max(result, LoadTxidMarks(pwallet, batch, DBKeys::COINBASE_TAKEBACK_REFUSED,
                                            &CWallet::LoadTakeBackRefused));
    // The marks of abandonments that a block conflict hides. Before the
    // coinbase pass: one whose conflicting block left is abandoned again
    // first, as it was, and is then no spender for that pass to abandon as
    // the wallet's own.
    result = std::max(result, LoadTxidMarks(pwallet, batch, DBKeys::ABANDONED_BEFORE_CONFLICT,
                                            &CWallet::LoadAbandonedBeforeConflict));
    pwallet->ReturnAbandonmentsAfterConflicts();
    // Only a coinbase can be abandoned here: a load that brought none into
    // a map empty before it has nothing to look for.
    if (any_coinbase) AbandonOrphanedCoinbases(pwallet);
    return result;
}

namespace {

/** The repairs after a clean load: the version record, order positions,
 *  descriptor caches and master keys of a wallet without private keys. */
DBErrors RepairAfterLoad(CWallet* pwallet, WalletBatch& batch, bool version_read, int last_client,
                         bool any_unordered)
{
    DBErrors result = DBErrors::Ok;
    if (!version_read || last_client != CLIENT_VERSION) {
        batch.GetDatabaseBatch().Write(DBKeys::VERSION, int32_t{CLIENT_VERSION});
    }
    if (any_unordered) result = pwallet->RenumberOrderPositions();
    try {
        pwallet->UpgradeDescriptorCaches();
    } catch (...) {
        result = DBErrors::Corrupted;
    }
    // Master keys of a wallet that holds no private keys protect nothing.
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && pwallet->HasMasterKeys() &&
        !pwallet->AnyManagerHasEncryptedKeys()) {
        pwallet->WalletLogPrintf(
            "Detected extraneous encryption keys in this wallet without private keys. Removing "
            "extraneous encryption keys.\n");
        for (const auto& [id, master_key] : pwallet->m_master_keys) {
            if (!batch.EraseMasterKey(id)) {
                pwallet->WalletLogPrintf(
                    "Error: Unable to remove extraneous encryption key '%u'. Wallet corrupt.\n", id);
                return DBErrors::Corrupted;
            }
        }
        pwallet->m_master_keys.clear();
    }
    return result;
}

} // namespace

DBErrors WalletBatch::LoadAllRecords(CWallet* pwallet, WindowsAhead* ahead)
{
    LockGuard lock{pwallet->m_wallet_mutex};

    int32_t last_client = CLIENT_VERSION;
    bool version_read = false;
    if (int32_t stored; m_batch->Read(DBKeys::VERSION, stored)) {
        last_client = stored;
        version_read = true;
        pwallet->WalletLogPrintf("Last client version = %d\n", last_client);
    }

    if (uint64_t flags; m_batch->Read(DBKeys::FLAGS, flags)) {
        if (!pwallet->LoadWalletFlags(flags)) {
            pwallet->WalletLogPrintf(
                "Error reading wallet database: Unknown non-tolerable wallet flags found\n");
            return DBErrors::NewerVersion;
        }
        if (pwallet->Database().Format() != "bdb_ro" && (flags & WALLET_FLAG_DESCRIPTORS) == 0) {
            return DBErrors::LegacyFormat;
        }
    } else if (!pwallet->OpenedForMigration()) {
        // Every wallet this node makes has its flags from its first commit
        // on; only an old legacy file, read for migration, may lack them. A
        // file without them (a creation that never committed, a damaged
        // file) is no wallet this node can use, whatever records it holds:
        // loaded, it would be one without the descriptor flag that the
        // commands do not expect.
        pwallet->WalletLogPrintf("Error reading wallet database: no wallet flags record in a file that is not a "
                                 "legacy wallet\n");
        return DBErrors::Corrupted;
    }

    DBErrors result = DBErrors::Ok;
    bool any_unordered = false;
    try {
        // The file as this load reads it is counted before any window is
        // expanded: a file asking for more would take all the memory there
        // is, and nothing else is loaded then. Windows read here are read
        // only after the same count (WindowsAhead makes it first); those
        // handed over were counted as the start-up checks read the file,
        // which may have changed since.
        std::optional<WindowsAhead> own;
        if (!ahead) own.emplace(*m_batch, pwallet->m_keypool_size);
        const LoadPositions counted{own ? own->Positions()
                                        : CountLoadPositions(*m_batch, pwallet->m_keypool_size)};
        // A record the wallet never writes is refused as damaged, whatever
        // the total; sound records over the bound by the bound.
        if (const DBErrors checked{CheckLoadPositions(*pwallet, counted)}; checked != DBErrors::Ok)
            return checked;
        // Read ahead, which changes nothing and logs nothing: worker threads
        // expand the descriptors' windows (read here, or handed over already
        // expanding) while this thread walks the transaction records, then
        // sets up the managers. Only filing the transactions needs the
        // windows. The walk stays on this thread: walked on another, the
        // filing that reads its records measured slower by more than the
        // walk beside the managers' set-up gained. Windows small enough for
        // this thread alone leave the walk where it was: walked early, it
        // gains nothing and the filing after it measured slower.
        WindowsAhead& windows = ahead ? *ahead : *own;
        std::optional<TxRecordsAhead> txs;
        if (windows.WantsWorkers()) {
            windows.Start();
            txs.emplace(*m_batch);
        }
        result = std::max(result, LoadLegacyWalletRecords(pwallet, *m_batch, last_client));
        result = std::max(result, LoadDescriptorWalletRecords(pwallet, *m_batch, last_client, windows));
        // Nothing refers to the keys of a descriptor that cannot be read
        // with any certainty, or that is refused, so nothing else is loaded.
        if (result == DBErrors::UnrecognisedDescriptor || result == DBErrors::DescriptorRangeTooLarge)
            return result;
        result = std::max(result, LoadAddressBookRecords(pwallet, *m_batch));
        result = std::max(result, LoadActiveSPKMs(pwallet, *m_batch));
        result = std::max(result, LoadDecryptionKeys(pwallet, *m_batch));
        result = std::max(result, LoadTxRecords(pwallet, *m_batch, any_unordered, txs ? &txs->Result() : nullptr));
    } catch (const std::runtime_error& e) {
        pwallet->WalletLogPrintf("%s\n", ErrorText(e));
        result = DBErrors::Corrupted;
    } catch (...) {
        result = DBErrors::Corrupted;
    }

    // A damaged wallet is not rewritten.
    if (result != DBErrors::Ok) return result;
    return RepairAfterLoad(pwallet, *this, version_read, last_client, any_unordered);
}

TxRecordsAhead::TxRecordsAhead(DatabaseBatch& batch)
{
    try {
        m_result.read = m_result.records.Read(batch);
    } catch (...) {
        m_error = std::current_exception();
    }
}

HeldTxRecordsAhead& TxRecordsAhead::Result()
{
    if (m_error) std::rethrow_exception(m_error);
    return m_result;
}

void LogDBInfo() { LogAtInfo("Using SQLite Version %s", SQLiteLibraryVersion()); }

} // namespace wallet
