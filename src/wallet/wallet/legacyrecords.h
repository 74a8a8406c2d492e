// Loading the legacy record types of a wallet opened for migration into
// its legacy key data: plain and encrypted keys, redeem scripts, key and
// script metadata (which also rebuild HD chains), watched scripts, the HD
// chain and the default key.
#ifndef ZARNOCK_WALLET_WALLET_LEGACYRECORDS_H
#define ZARNOCK_WALLET_WALLET_LEGACYRECORDS_H

#include <consensus/serialize/streams.h>
#include <wallet/db/db.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>
#include <wallet/walletdb/dberrors.h>

#include <cstdint>
#include <map>
#include <string>

namespace wallet {

class CWallet;

/** HD chains rebuilt from key metadata, by seed id; lives for one load. */
using RebuiltHDChains = std::map<CKeyID, HDChain>;

// Per-record loaders: `key` stands just after the record-type string; on a
// result other than Ok, `err` holds the text to log. Read errors that a
// loader does not turn into a result escape as exceptions.
DBErrors LoadLegacyHDChain(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyCryptedKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyCScript(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
/** Stores the metadata, then rebuilds the chain of an HD key into `chains`. */
DBErrors LoadLegacyKeyMeta(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err,
                           RebuiltHDChains& chains);
DBErrors LoadLegacyWatchScript(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyWatchMeta(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyDefaultKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);
DBErrors LoadLegacyWKey(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err);

/** Hands the rebuilt chains that are not the active one to the legacy data
 *  as inactive chains; Corrupted when the wallet has no legacy data. */
DBErrors HandOverRebuiltHDChains(CWallet* pwallet, const RebuiltHDChains& chains);

/** The record counts of a legacy load. */
struct LegacyRecordCounts
{
    uint32_t keys{0};
    uint32_t crypted_keys{0};
    uint32_t key_metadata{0};
};

/**
 * The legacy branch of a wallet load: "hdchain", "key", "ckey", "cscript",
 * "keymeta", the hand-over of rebuilt chains, then "watchs", "watchmeta",
 * "defaultkey" and "wkey", each record through its loader ("pool" records
 * are never read). A failed record is logged and the next goes on; the
 * result is the largest of all. Exceptions of the loaders pass through.
 */
DBErrors LoadLegacyKeyRecords(CWallet* pwallet, DatabaseBatch& batch, LegacyRecordCounts& counts);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_LEGACYRECORDS_H
