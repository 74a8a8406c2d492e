/*
 * Reads a legacy wallet's records from the database, type by type, and hands what they hold to the
 * wallet's one legacy data manager. LoadLegacyKeyRecords fixes the order of the types, LoadType
 * walks the records of one type with a prefix cursor, and a loader per type decodes a record and
 * reports a DBErrors value. Most loaders reach the manager through EnsureLegacyDataSPKM, which
 * makes it when the first such record arrives. Key metadata also fills a map of HD chains that
 * lives for one load. HandOverRebuiltHDChains passes that map on once all metadata has been read,
 * and it needs the active chain to be loaded by then.
 */
#include <wallet/wallet/legacyrecords.h>

#include <consensus/serialize/hash.h>
#include <util/format/tinyformat.h>
#include <util/strings/keypath.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <exception>
#include <functional>

namespace wallet {

namespace {

/** Keeps the first error text of a record. */
void SetError(std::string& err, const std::string& text)
{
    if (err.empty()) err = text;
}

// Does not judge what it reads: a stream that ends too early throws, and a malformed key is the
// caller's to find with IsValid().
CPubKey ReadPubKey(DataStream& stream)
{
    CPubKey pubkey;
    stream >> pubkey;
    return pubkey;
}

// The top bit of a BIP32 child index marks a hardened step: 5' is stored as 0x80000005.
constexpr uint32_t HARDENED{0x80000000};

/** Runs a key or chain loader under the wallet lock; any exception becomes
 *  the record's error text (unless one is set) and Corrupted. */
DBErrors Guarded(CWallet* pwallet, std::string& err, const std::function<DBErrors()>& load)
{
    // The loaders call EnsureLegacyDataSPKM under this lock, and that takes the same mutex again,
    // so the mutex has to allow recursive locking.
    LockGuard lock{pwallet->m_wallet_mutex};
    try {
        return load();
    } catch (const std::exception& e) {
        SetError(err, e.what());
        return DBErrors::Corrupted;
    }
}

} // namespace

DBErrors LoadLegacyHDChain(CWallet* pwallet, DataStream& /*key*/, DataStream& value, std::string& err)
{
    return Guarded(pwallet, err, [&] {
        HDChain chain;
        value >> chain;
        // The chain loaded here is the active one; its seed id is what HandOverRebuiltHDChains
        // later compares the rebuilt chains with.
        pwallet->EnsureLegacyDataSPKM()->LoadActiveHDChain(chain);
        return DBErrors::Ok;
    });
}

DBErrors LoadLegacyKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)
{
    return Guarded(pwallet, err, [&] {
        const CPubKey pubkey = ReadPubKey(key);
        if (!pubkey.IsValid()) {
            err = "Error reading wallet database: CPubKey corrupt";
            return DBErrors::Corrupted;
        }
        CPrivKey privkey;
        value >> privkey;
        // The hash after the key is optional; without it the key is checked
        // against its public key the slow way.
        uint256 hash;
        // Caught here and not left to Guarded, which would turn a record that merely lacks the
        // hash into Corrupted.
        try {
            value >> hash;
        } catch (const std::ios_base::failure&) {
        }
        bool skip_check = false;
        // A null hash counts as no hash, so skip_check stays false and LoadFromDer does the full
        // check.
        if (!hash.IsNull()) {
            HashWriter hasher;
            // The hash covers the public key followed by the private key, in that order; a match
            // ties the two together, which is why the slow check can then be left out.
            hasher.write(std::as_bytes(std::span{pubkey.begin(), pubkey.size()}));
            hasher.write(std::as_bytes(std::span{privkey}));
            if (hasher.GetHash() != hash) {
                err = "Error reading wallet database: CPubKey/CPrivKey corrupt";
                return DBErrors::Corrupted;
            }
            skip_check = true;
        }
        CKey secret;
        if (!secret.LoadFromDer(privkey, pubkey, skip_check)) {
            err = "Error reading wallet database: CPrivKey corrupt";
            return DBErrors::Corrupted;
        }
        if (!pwallet->EnsureLegacyDataSPKM()->LoadKey(secret, pubkey)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return DBErrors::Corrupted;
        }
        return DBErrors::Ok;
    });
}

DBErrors LoadLegacyCryptedKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)
{
    return Guarded(pwallet, err, [&] {
        const CPubKey pubkey = ReadPubKey(key);
        if (!pubkey.IsValid()) {
            err = "Error reading wallet database: CPubKey corrupt";
            return DBErrors::Corrupted;
        }
        std::vector<unsigned char> secret;
        value >> secret;
        bool checksum_valid = false;
        // The checksum is optional, but it is read only when bytes remain. Unlike the hash of a
        // plain key, one cut short is not tolerated: the read throws and Guarded reports
        // Corrupted.
        if (!value.empty()) {
            uint256 checksum;
            value >> checksum;
            HashWriter hasher;
            hasher.write(std::as_bytes(std::span{secret}));
            if (hasher.GetHash() != checksum) {
                err = "Error reading wallet database: Encrypted key corrupt";
                return DBErrors::Corrupted;
            }
            // Tells the manager whether the encrypted bytes were proved intact; a record without a
            // checksum still loads, with false.
            checksum_valid = true;
        }
        if (!pwallet->EnsureLegacyDataSPKM()->LoadCryptedKey(pubkey, secret, checksum_valid)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return DBErrors::Corrupted;
        }
        return DBErrors::Ok;
    });
}

DBErrors LoadLegacyCScript(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)
{
    uint160 hash;
    key >> hash;
    CScript script;
    value >> script;
    if (!pwallet->EnsureLegacyDataSPKM()->LoadCScript(script)) {
        err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
        return DBErrors::PartialData;
    }
    return DBErrors::Ok;
}

DBErrors LoadLegacyKeyMeta(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err,
                           RebuiltHDChains& chains)
{
    const CPubKey pubkey = ReadPubKey(key);
    KeyMetadata meta;
    value >> meta;
    // Stored before the path is looked at, so a key whose path is refused below with PartialData
    // still keeps its metadata.
    pwallet->EnsureLegacyDataSPKM()->LoadKeyMeta(pubkey.ComputeKeyID(), meta);

    // Not an HD key, or metadata too old to say so: there is no chain to rebuild, and that is no
    // error.
    if (meta.nVersion < CKeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() ||
        meta.hdKeypath.empty()) {
        return DBErrors::Ok;
    }
    bool internal = false;
    uint32_t index = 0;
    // The entry of a seed itself ("s" or "m") has no three-step path and would fail the checks
    // below. It goes on as external with index 0.
    if (meta.hdKeypath != "s" && meta.hdKeypath != "m") {
        std::vector<uint32_t> path;
        // The path stored in binary form is preferred; the text is parsed only for metadata
        // without a key origin.
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseKeyPath(meta.hdKeypath, path)) {
            err = "Error reading wallet database: keymeta with invalid HD keypath";
            return DBErrors::PartialData;
        }
        // Only paths of the form m/0'/c'/i' are accepted, where c is 0 for external and 1 for
        // internal keys. For example, m/0'/1'/5' is {0x80000000, 0x80000001, 0x80000005} and gives
        // internal = true and index = 5.
        if (path.size() != 3) {
            err = "Error reading wallet database: keymeta found with unexpected path";
            return DBErrors::PartialData;
        }
        if (path[0] != HARDENED) {
            err = tinyformat::FormatToString(
                "Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
            return DBErrors::PartialData;
        }
        if (path[1] != HARDENED && path[1] != (HARDENED | 1)) {
            err = tinyformat::FormatToString("Unexpected path index of 0x%08x (expected 0x80000000 or "
                                             "0x80000001) for the element at index 1",
                                             path[1]);
            return DBErrors::PartialData;
        }
        if ((path[2] & HARDENED) == 0) {
            err = tinyformat::FormatToString(
                "Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)",
                path[2]);
            return DBErrors::PartialData;
        }
        internal = path[1] == (HARDENED | 1);
        index = path[2] & ~HARDENED;
    }
    // Keys of one seed arrive in any order and share one entry; the version and seed id are set
    // only when the entry is new.
    auto [it, added] = chains.try_emplace(meta.hd_seed_id);
    HDChain& chain = it->second;
    if (added) {
        chain.nVersion = HDChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    if (internal) {
        // One internal key is enough to mark the chain as split; external keys never set the
        // version back.
        chain.nVersion = HDChain::VERSION_HD_CHAIN_SPLIT;
        // The counter is the next unused index, so it is one past the highest seen: indexes 5 and
        // then 3 leave it at 6. The index is below 0x80000000, so adding one cannot wrap.
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::Ok;
}

DBErrors HandOverRebuiltHDChains(CWallet* pwallet, const RebuiltHDChains& chains)
{
    if (chains.empty()) return DBErrors::Ok;
    // Looks the manager up without making one, unlike the loaders.
    LegacyDataSPKM* legacy = pwallet->FindLegacyDataSPKM();
    if (legacy == nullptr) {
        pwallet->WalletLogPrintf("Inactive HD chains found but no LegacyDataSPKM\n");
        return DBErrors::Corrupted;
    }
    const CKeyID active = legacy->GetActiveHDChain().seed_id;
    for (const auto& [seed, chain] : chains) {
        // The active chain is skipped because its own record has already supplied its counters.
        if (seed != active) legacy->LoadInactiveHDChain(chain);
    }
    return DBErrors::Ok;
}

DBErrors LoadLegacyWatchScript(CWallet* pwallet, DataStream& key, DataStream& value, std::string& /*err*/)
{
    CScript script;
    key >> script;
    uint8_t flag;
    value >> flag;
    // Any other flag value leaves the script unwatched, and the record still counts as Ok.
    if (flag == '1') pwallet->EnsureLegacyDataSPKM()->LoadWatchScript(script);
    return DBErrors::Ok;
}

DBErrors LoadLegacyWatchMeta(CWallet* pwallet, DataStream& key, DataStream& value, std::string& /*err*/)
{
    CScript script;
    key >> script;
    KeyMetadata meta;
    value >> meta;
    // The record is keyed by the whole script, but the manager files its metadata under the
    // script's id.
    pwallet->EnsureLegacyDataSPKM()->LoadWatchMeta(ScriptIdFromScript(script), meta);
    return DBErrors::Ok;
}

// Checks the stored key and then drops it: nothing reaches the wallet. It needs no wallet lock, so
// it turns read failures into Corrupted itself instead of going through Guarded.
DBErrors LoadLegacyDefaultKey(CWallet* /*pwallet*/, DataStream& /*key*/, DataStream& value, std::string& err)
{
    try {
        if (!ReadPubKey(value).IsValid()) {
            err = "Error reading wallet database: Default Key corrupt";
            return DBErrors::Corrupted;
        }
    } catch (const std::ios_base::failure& e) {
        err = e.what();
        return DBErrors::Corrupted;
    }
    return DBErrors::Ok;
}

// Refuses the record without reading it. The load goes on to the end, but one such record makes
// its result at least ReadFailed.
DBErrors LoadLegacyWKey(CWallet* /*pwallet*/, DataStream& /*key*/, DataStream& /*value*/, std::string& err)
{
    err = "Found unsupported 'wkey' record, try loading with version 0.18";
    return DBErrors::ReadFailed;
}

namespace {

using Loader = std::function<DBErrors(CWallet*, DataStream&, DataStream&, std::string&)>;

/** Every record of one type through its loader; the largest result and the
 *  number of records. */
std::pair<DBErrors, uint32_t> LoadType(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                       const Loader& load)
{
    DataStream prefix;
    // Serialized as record keys begin, with the string's length included, so the prefix for "key"
    // does not match "keymeta" records as well.
    prefix << type;
    auto cursor = batch.GetNewPrefixCursor(prefix);
    if (!cursor) {
        pwallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        return {DBErrors::Corrupted, 0};
    }
    DBErrors result{DBErrors::Ok};
    uint32_t count{0};
    for (;;) {
        DataStream key, value;
        const auto status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::End) break;
        if (status == DatabaseCursor::Status::Failed) {
            pwallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            // A failed cursor ends this type only; the caller still runs the types that follow.
            return {DBErrors::Corrupted, count};
        }
        std::string read_type;
        // Moves the key stream past the type, to where the loaders expect it to stand.
        key >> read_type;
        std::string err;
        const DBErrors record = load(pwallet, key, value, err);
        if (record != DBErrors::Ok) pwallet->WalletLogPrintf("%s\n", err);
        // Relies on the DBErrors values being ordered by severity: a later Ok never hides an
        // earlier failure.
        result = std::max(result, record);
        // Failed records are counted too, so the counts say how many were found, not how many were
        // loaded.
        ++count;
    }
    return {result, count};
}

} // namespace

DBErrors LoadLegacyKeyRecords(CWallet* pwallet, DatabaseBatch& batch, LegacyRecordCounts& counts)
{
    DBErrors result{DBErrors::Ok};
    const auto run = [&](const std::string& type, const Loader& load) {
        const auto [type_result, count] = LoadType(pwallet, batch, type, load);
        result = std::max(result, type_result);
        return count;
    };
    // Must come before the hand-over below, which otherwise could not tell the active seed from
    // the inactive ones.
    run(DBKeys::HDCHAIN, LoadLegacyHDChain);
    counts.keys = run(DBKeys::KEY, LoadLegacyKey);
    counts.crypted_keys = run(DBKeys::CRYPTED_KEY, LoadLegacyCryptedKey);
    run(DBKeys::CSCRIPT, LoadLegacyCScript);
    RebuiltHDChains chains;
    counts.key_metadata = run(DBKeys::KEYMETA, [&](CWallet* w, DataStream& k, DataStream& v, std::string& e) {
        return LoadLegacyKeyMeta(w, k, v, e, chains);
    });
    // Runs only after the last metadata record, since any of them may still raise a chain's
    // counters.
    result = std::max(result, HandOverRebuiltHDChains(pwallet, chains));
    run(DBKeys::WATCHS, LoadLegacyWatchScript);
    run(DBKeys::WATCHMETA, LoadLegacyWatchMeta);
    run(DBKeys::DEFAULTKEY, LoadLegacyDefaultKey);
    run(DBKeys::OLD_KEY, LoadLegacyWKey);
    return result;
}

} // namespace wallet
