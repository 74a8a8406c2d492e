// A wallet's grouped writes: one synced commit for what the wallet writes
// meanwhile, with its memory put back to what the file holds when that
// commit fails.
#ifndef ZARNOCK_WALLET_WALLET_GROUPED_WRITES_H
#define ZARNOCK_WALLET_WALLET_GROUPED_WRITES_H

#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wallet {

/**
 * What a wallet holds in memory that the writes of a grouped commit change
 * before the commit: the descriptor managers (their records, windows and
 * keys; managers added since), the active managers, the flags, the birth
 * time, the order counter, the address book entries and the transactions
 * added meanwhile. Taken when the group begins, when memory is what the
 * file holds; Restore() brings memory back to it after the commit failed,
 * so that memory is again what the file holds, as a reload would show.
 *
 * A descriptor manager is saved only when the group first changes it: the
 * manager calls the wallet before each change (SaveManager then), and one
 * the group never changes is still as the file holds it. Most groups (a
 * mempool notice of a transaction that is not the wallet's, a send) change
 * one manager or none, and a saved manager is its whole key cache.
 */
class WalletMemoryCheckpoint
{
public:
    explicit WalletMemoryCheckpoint(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

    /** The entry of dest as it was before its first change in the group. */
    void NoteAddressBookEntry(const CTxDestination& dest, const std::optional<AddressBookEntry>& before);
    /** Saves `manager` as it is, unless it was saved already in the group
     *  or is one that the group added. */
    void SaveManager(const DescriptorScriptPubKeyMan& manager);
    /** A transaction the group added to the wallet. */
    void NoteNewTransaction(const Txid& txid) { m_new_txs.push_back(txid); }
    /** Something to do once the group's records are in the file; dropped
     *  when the commit fails. */
    void RunAfterCommit(std::function<void()> action) { m_after_commit.push_back(std::move(action)); }
    /** Runs those, in the order they came. */
    void Committed();

    void Restore(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

private:
    void RestoreManagers(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

    //! A manager the wallet had when the group began.
    struct ManagerAtStart
    {
        const ScriptPubKeyMan* manager;
        //! Taken before the group's first change of a descriptor manager.
        std::optional<DescriptorScriptPubKeyMan::Snapshot> snapshot;
    };
    std::map<uint256, ManagerAtStart> m_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_external_active;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_active;
    uint64_t m_flags;
    int64_t m_birth_time;
    int64_t m_next_order_pos;
    std::map<CTxDestination, std::optional<AddressBookEntry>> m_address_book;
    std::vector<Txid> m_new_txs;
    std::vector<std::function<void()>> m_after_commit;
};

/**
 * The wallet's writes gathered into one synced commit, as GroupedWrites on
 * its database. When the commit fails (refused, a disk error), nothing of
 * it is in the file, and the wallet's memory goes back to what it was when
 * the group began (see WalletMemoryCheckpoint): no change address, window
 * extension, key, label or transaction that the file lacks stays in memory,
 * and the same request can simply be made again. A group begun while one
 * is open on the same wallet joins it; the outermost one restores. The
 * caller holds the wallet lock from construction to the end.
 */
class GroupedWalletWrites
{
public:
    explicit GroupedWalletWrites(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
    /** Commits when Commit() was not called; a failure is logged. */
    ~GroupedWalletWrites();
    GroupedWalletWrites(const GroupedWalletWrites&) = delete;
    GroupedWalletWrites& operator=(const GroupedWalletWrites&) = delete;

    /** Commits what was written; false when that failed, memory then being
     *  put back. Only the first call commits; later calls report true. */
    bool Commit();
    /** Drops what was written: nothing of it reaches the file, and memory
     *  goes back as after a failed commit, for a work that was ended part
     *  way (a shutdown). A group that joined another undoes only its own
     *  records and leaves memory to the outermost one, which is to be
     *  aborted as well. Only the first call of Commit or Abort counts. */
    void Abort();

private:
    CWallet& m_wallet;
    GroupedWrites m_writes;
    std::unique_ptr<WalletMemoryCheckpoint> m_checkpoint;
    bool m_done{false};
};

/** False only when the wallet's taking of `tx` (from the mempool or a
 *  block) has nothing to write: the transaction is not held, pays and
 *  spends nothing of the wallet, spends no output a wallet transaction
 *  spends too (a conflict mark), has no output a wallet transaction spends
 *  (its origin) and is no version-3 child of a wallet transaction. */
bool TxNoticeMayWrite(const CWallet& wallet, const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/**
 * The writes that one block brings to a wallet (its transactions, the
 * windows and labels they move on, the best-block record) as grouped
 * writes of one synced commit. The group begins only before the first of
 * the block's transactions that may write (TxNoticeMayWrite): a block
 * that does not concern the wallet opens none, since a group's batch alone
 * costs more than the wallet's look at a transaction that is not its own.
 * Until then nothing was written, so memory is still what the file holds
 * when the group takes its checkpoint. The caller holds the wallet lock
 * from construction to the end.
 */
class BlockWalletWrites
{
public:
    explicit BlockWalletWrites(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) : m_wallet{wallet} {}

    /** Begins the group before the wallet takes `tx`, when that may write
     *  and no group has begun; asserts the wallet lock. */
    void Before(const CTransaction& tx);
    /** Commits the group, if one began; throws std::runtime_error when
     *  that failed, memory being back to what the file holds. */
    void Commit();

private:
    CWallet& m_wallet;
    std::optional<GroupedWalletWrites> m_writes;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_GROUPED_WRITES_H
