// Reading a whole wallet database back into a wallet: the per-type record
// walk and the loading steps of each record kind.
#ifndef ZARNOCK_WALLET_WALLET_WALLETLOAD_H
#define ZARNOCK_WALLET_WALLET_WALLETLOAD_H

#include <consensus/serialize/streams.h>
#include <wallet/db/db.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/dberrors.h>
#include <wallet/walletdb/txrecords.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace wallet {

class CWallet;

/** The combined result of the records of one type, and how many there were
 *  (every visited record counts, whatever its own result). */
struct RecordLoadResult
{
    DBErrors m_result{DBErrors::Ok};
    uint32_t m_records{0};
};

/** Loads one record: the key stream stands just after the type string; on a
 *  result other than Ok, `err` holds the text to log. May throw. */
using RecordLoader =
    std::function<DBErrors(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)>;

/** Runs `load` over every record of `type`; the prefix is the type string. */
RecordLoadResult LoadTypedRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                  const RecordLoader& load);
/** Same over the records whose key begins with `prefix` (the type string
 *  and further key fields). Exceptions of `load` pass through. */
RecordLoadResult LoadTypedRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type,
                                  DataStream& prefix, const RecordLoader& load);

// The loading steps, in the order a wallet load runs them; the caller holds
// the wallet lock.
DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);
/** `ahead` holds the windows read ahead of the same file, which was counted
 *  against the load's bound before (see LoadAllRecords). */
DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client,
                                     WindowsAhead& ahead) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);
DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);
DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);
DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);
/** The walk of the transaction records (HeldTxRecords::Read) taken ahead
 *  of their load, with its outcome. */
struct HeldTxRecordsAhead
{
    HeldTxRecords records;
    bool read{false};
};

/**
 * The walk of a batch's transaction records taken early, while worker
 * threads expand the descriptors' windows: it reads and changes nothing
 * else. What the walk raises is kept and raised by Result, where the load
 * would have walked the records.
 */
class TxRecordsAhead
{
public:
    explicit TxRecordsAhead(DatabaseBatch& batch);
    TxRecordsAhead(const TxRecordsAhead&) = delete;
    TxRecordsAhead& operator=(const TxRecordsAhead&) = delete;

    //! The walk and its outcome; rethrows what it raised.
    HeldTxRecordsAhead& Result();

private:
    HeldTxRecordsAhead m_result;
    std::exception_ptr m_error;
};
/** Sets `any_unordered` when a loaded transaction has no order position.
 *  `ahead`, when given, is the walk of the same batch's records taken
 *  earlier, used instead of walking them here. */
DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, bool& any_unordered,
                       HeldTxRecordsAhead* ahead = nullptr) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex);

/** The start-up line naming the database library's version. */
void LogDBInfo();

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WALLETLOAD_H
