/*
 * Defines the type names that open the wallet's record keys; they are part of the file format, so
 * changing a string's text leaves records already stored under the old one unfound.
 */
#include <wallet/walletdb/walletdb.h>

namespace wallet {
namespace DBKeys {
const std::string ABANDONED_BEFORE_CONFLICT{"cfabandoned"};
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string BESTBLOCK{"bestblock"};
const std::string COINBASE_ABANDONED{"cbabandoned"};
const std::string COINBASE_TAKEBACK_REFUSED{"cbrefused"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEYMETA{"keymeta"};
const std::string KEY{"key"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MASTER_KEY{"mkey"};
const std::string MIGRATION_MARK{"migrationmark"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
// Read in txrecords.cpp matches this and WTXVARIANT by its own literals, so the texts must change
// together.
const std::string TX{"tx"};
const std::string VERSION{"version"};
// Its text also begins the four names below, yet a prefix walk over it skips their records: the
// serialized length comes first, 16 here against 21 for the cache type.
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
const std::string WTXVARIANT{"wtxvariant"};

// Copies the strings, so it must stay below them: globals in one file are initialised in order of
// definition.
const std::unordered_set<std::string> LEGACY_TYPES{CRYPTED_KEY, CSCRIPT, DEFAULTKEY, HDCHAIN,   KEYMETA,
                                                   KEY,         OLD_KEY, POOL,       WATCHMETA, WATCHS};
} // namespace DBKeys
} // namespace wallet
