#include <wallet/wallet/grouped_writes.h>

#include <util/logging/logging.h>
#include <wallet/db/write_failure.h>

#include <exception>
#include <iterator>
#include <stdexcept>

namespace wallet {

WalletMemoryCheckpoint::WalletMemoryCheckpoint(CWallet& wallet)
    : m_external_active{wallet.m_external_spk_managers}, m_internal_active{wallet.m_internal_spk_managers},
      m_flags{wallet.m_wallet_flags}, m_birth_time{wallet.m_birth_time},
      m_next_order_pos{wallet.m_next_order_pos}
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // Which managers there are; each is saved when the group first changes
    // it (SaveManager).
    for (const auto& [id, manager] : wallet.m_spk_managers)
        m_managers.emplace(id, ManagerAtStart{manager.get(), std::nullopt});
}

void WalletMemoryCheckpoint::SaveManager(const DescriptorScriptPubKeyMan& manager)
{
    const auto it = m_managers.find(manager.GetManagerId());
    // A manager the group made (not yet added, or added since) has no
    // record in the file: a restore drops it whole.
    if (it == m_managers.end() || it->second.manager != &manager) return;
    // The first change counts: later ones started from memory the group
    // made. The snapshot is the record and the key ids, not the derived
    // window, which a restore derives again.
    if (!it->second.snapshot) it->second.snapshot = manager.TakeSnapshot();
}

void WalletMemoryCheckpoint::NoteAddressBookEntry(const CTxDestination& dest,
                                                  const std::optional<AddressBookEntry>& before)
{
    // The first change counts: later ones started from memory the group made.
    m_address_book.try_emplace(dest, before);
}

void WalletMemoryCheckpoint::RestoreManagers(CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    wallet.m_external_spk_managers = m_external_active;
    wallet.m_internal_spk_managers = m_internal_active;
    for (auto it = wallet.m_spk_managers.begin(); it != wallet.m_spk_managers.end();) {
        const auto saved = m_managers.find(it->first);
        if (saved == m_managers.end()) {
            // Added by the group: the file has no record of it.
            wallet.UnregisterManagerScripts(it->second.get());
            it = wallet.m_spk_managers.erase(it);
            continue;
        }
        // A manager without a snapshot was never changed by the group.
        const auto& snapshot = saved->second.snapshot;
        auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get());
        if (manager && snapshot && !manager->MatchesSnapshot(*snapshot)) {
            wallet.UnregisterManagerScripts(manager);
            manager->RestoreSnapshot(*snapshot);
        }
        ++it;
    }
}

void WalletMemoryCheckpoint::Restore(CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    wallet.ForgetTxs(m_new_txs);
    wallet.m_next_order_pos = m_next_order_pos;
    for (auto& [dest, entry] : m_address_book) {
        if (entry) {
            wallet.m_address_book[dest] = std::move(*entry);
        } else {
            wallet.m_address_book.erase(dest);
        }
    }
    RestoreManagers(wallet);
    wallet.m_wallet_flags = m_flags;
    wallet.m_birth_time = m_birth_time;
    // Outputs that only a dropped script made the wallet's are not its own.
    erase_if(wallet.m_wallet_outputs,
                  [&](const auto& entry) { return !wallet.IsMine(entry.second.txout.get().scriptPubKey); });
    wallet.InvalidateAllTxCaches();
    wallet.MarkBalancesDirty();
    wallet.NotifyCanProvideAddressesChanged();
    wallet.WalletLogPrintf("The grouped writes did not reach the file; memory is back to what the file holds\n");
}

void WalletMemoryCheckpoint::Committed()
{
    for (const auto& action : m_after_commit)
        action();
    m_after_commit.clear();
}

GroupedWalletWrites::GroupedWalletWrites(CWallet& wallet) : m_wallet{wallet}, m_writes{wallet.Database()}
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wallet.m_memory_checkpoint) return;
    m_checkpoint = std::make_unique<WalletMemoryCheckpoint>(wallet);
    wallet.m_memory_checkpoint = m_checkpoint.get();
}

GroupedWalletWrites::~GroupedWalletWrites()
{
    if (m_done) return;
    try {
        if (!Commit()) LogAtWarning("Error: cannot commit the grouped wallet writes\n");
    } catch (const std::exception& e) {
        LogAtWarning("Error: restoring the wallet after its grouped writes failed: %s\n", e.what());
    }
}

bool GroupedWalletWrites::Commit()
{
    if (m_done) return true;
    m_done = true;
    const bool committed = m_writes.Commit();
    if (!m_checkpoint) return committed;
    LockGuard lock{m_wallet.m_wallet_mutex};
    m_wallet.m_memory_checkpoint = nullptr;
    const std::unique_ptr<WalletMemoryCheckpoint> checkpoint = std::move(m_checkpoint);
    if (committed) {
        checkpoint->Committed();
    } else {
        checkpoint->Restore(m_wallet);
    }
    return committed;
}

void GroupedWalletWrites::Abort()
{
    if (m_done) return;
    m_done = true;
    if (!m_writes.Abort()) LogAtWarning("Error: cannot abort the grouped wallet writes\n");
    if (!m_checkpoint) return;
    LockGuard lock{m_wallet.m_wallet_mutex};
    m_wallet.m_memory_checkpoint = nullptr;
    const std::unique_ptr<WalletMemoryCheckpoint> checkpoint = std::move(m_checkpoint);
    checkpoint->Restore(m_wallet);
}

bool TxNoticeMayWrite(const CWallet& wallet, const CTransaction& tx)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const Txid txid = tx.GetHash();
    if (wallet.mapWallet.contains(txid) || wallet.IsMineTransaction(tx) || wallet.SpendsWalletOutput(tx))
        return true;
    for (const CTxIn& txin : tx.vin) {
        if (wallet.m_tx_spends.contains(txin.prevout)) return true;
        if (tx.version == 3 && wallet.mapWallet.contains(txin.prevout.hash)) return true;
    }
    // A confirmed parent of a wallet transaction may be recorded as the
    // origin of the outputs it spends.
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        if (wallet.m_tx_spends.contains(COutPoint{txid, n})) return true;
    }
    return false;
}

void BlockWalletWrites::Before(const CTransaction& tx)
{
    AssertLockHeld(m_wallet.m_wallet_mutex);
    if (m_writes || !m_wallet.HasDatabase() || !TxNoticeMayWrite(m_wallet, tx)) return;
    m_writes.emplace(m_wallet);
}

void BlockWalletWrites::Commit()
{
    if (m_writes && !m_writes->Commit())
        throw std::runtime_error("DB error adding transaction to wallet, write failed" +
                                 WriteFailureNote(m_wallet.Database()));
}

} // namespace wallet
