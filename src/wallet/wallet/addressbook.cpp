// The address book (labels, purposes, the previously-spent mark, payment
// requests) and the locked coins of a wallet.
#include <wallet/wallet/wallet.h>

#include <common/keys/key_io.h>
#include <wallet/wallet/grouped_writes.h>
#include <util/base/check.h>
#include <util/base/version.h>

namespace wallet {

namespace {
//! Tells the open grouped writes, if any, what the entry of dest was before
//! the change about to be made, so that a failed commit can put it back.
void NoteEntryBeforeChange(CWallet& wallet, const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (!wallet.m_memory_checkpoint) return;
    const auto it = wallet.m_address_book.find(dest);
    wallet.m_memory_checkpoint->NoteAddressBookEntry(
        dest, it == wallet.m_address_book.end() ? std::nullopt : std::optional{it->second});
}
} // namespace

std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE:
        return "receive";
    case AddressPurpose::SEND:
        return "send";
    case AddressPurpose::REFUND:
        return "refund";
    }
    Assert(false);
    return {};
}

std::optional<AddressPurpose> PurposeFromString(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

bool CWallet::StoreAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                    const std::optional<AddressPurpose>& purpose)
{
    WalletBatch batch{Database()};
    return StoreAddressBookEntryWithDB(batch, dest, label, purpose);
}

bool CWallet::StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest,
                                          const std::string& label,
                                          const std::optional<AddressPurpose>& purpose)
{
    CheckInUse();
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> stored_purpose;
    {
        LockGuard lock{m_wallet_mutex};
        NoteEntryBeforeChange(*this, dest);
        auto [it, inserted] = m_address_book.try_emplace(dest);
        updated = !inserted && !it->second.IsChange();
        it->second.label = label;
        is_mine = IsMineDestination(dest);
        if (purpose) it->second.purpose = purpose;
        stored_purpose = it->second.purpose;
    }
    const std::string address = FormatDestination(dest);
    if (purpose && !batch.WritePurpose(address, PurposeToString(*purpose))) {
        WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.WriteName(address, label)) {
        WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    const AddressPurpose shown =
        stored_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
    NotifyAddressBookChanged(dest, label, is_mine, shown, updated ? ChangeType::Updated : ChangeType::New);
    return true;
}

bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    return RunWithinTxn(Database(), "address book entry removal",
                        [this, &dest](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); });
}

bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    CheckInUse();
    const std::string address = FormatDestination(dest);
    {
        LockGuard lock{m_wallet_mutex};
        if (IsMineDestination(dest)) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n",
                            "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.EraseAddressData(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.ErasePurpose(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.EraseName(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        m_address_book.erase(dest);
        MarkBalancesDirty();
    }
    NotifyAddressBookChanged(dest, "", false, AddressPurpose::SEND, ChangeType::Deleted);
    return true;
}

void CWallet::VisitAddressBook(const ListAddrBookFunc& func) const
{
    for (const auto& [dest, entry] : m_address_book) {
        func(dest, entry.label.value_or(""), entry.IsChange(), entry.purpose);
    }
}

const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end() || (!allow_change && it->second.IsChange())) return nullptr;
    return &it->second;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    const AddrBookFilter used = filter.value_or(AddrBookFilter{});
    std::vector<CTxDestination> result;
    VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>&) {
        if (is_change && used.ignore_change) return;
        if (used.label && (is_change || label != *used.label)) return;
        result.push_back(dest);
    });
    return result;
}

std::set<std::string> CWallet::ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const
{
    std::set<std::string> labels;
    VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>& entry_purpose) {
        if (is_change) return;
        if (!purpose || entry_purpose == purpose) labels.insert(label);
    });
    return labels;
}

bool CWallet::IsScriptMarkedUsed(const CScript& script) const
{
    CTxDestination dest;
    if (!DestinationFromScript(script, dest)) return false;
    return IsAddressPreviouslySpent(dest);
}

bool CWallet::IsAddressPreviouslySpent(const CTxDestination& dest) const
{
    const auto it = m_address_book.find(dest);
    return it != m_address_book.end() && it->second.previously_spent;
}

bool CWallet::SetAddressPreviouslySpent(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    CheckInUse();
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    NoteEntryBeforeChange(*this, dest);
    if (used) {
        m_address_book[dest].previously_spent = true;
    } else if (const auto it = m_address_book.find(dest); it != m_address_book.end()) {
        it->second.previously_spent = false;
    }
    // The used marks decide what the avoid-reuse balance counts as used.
    MarkBalancesDirty();
    return batch.WriteAddressPreviouslySpent(dest, used);
}

void CWallet::LoadAddressPreviouslySpent(const CTxDestination& dest)
{
    m_address_book[dest].previously_spent = true;
    MarkBalancesDirty();
}

bool CWallet::SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                       const std::string& request)
{
    CheckInUse();
    if (!batch.WriteAddressReceiveRequest(dest, id, request)) return false;
    m_address_book[dest].receive_requests[id] = request;
    return true;
}

bool CWallet::EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest,
                                         const std::string& id)
{
    CheckInUse();
    if (!batch.EraseAddressReceiveRequest(dest, id)) return false;
    m_address_book[dest].receive_requests.erase(id);
    return true;
}

void CWallet::LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                        const std::string& request)
{
    m_address_book[dest].receive_requests[id] = request;
}

std::vector<std::string> CWallet::GetAddressReceiveRequests() const
{
    std::vector<std::string> requests;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.receive_requests)
            requests.push_back(request);
    }
    return requests;
}

void CWallet::InvalidateCachesForDestinations(const std::set<CTxDestination>& destinations)
{
    AssertLockHeld(m_wallet_mutex);
    // No mark changed: nothing to drop.
    if (destinations.empty()) return;
    for (auto& [txid, wtx] : mapWallet) {
        if (wtx.m_cache_empty) continue;
        for (const CTxOut& out : wtx.GetTx()->vout) {
            CTxDestination dest;
            if (!DestinationFromScript(out.scriptPubKey, dest)) continue;
            if (destinations.contains(dest)) {
                wtx.InvalidateCachedAmounts();
                break;
            }
        }
    }
    MarkBalancesDirty();
}

// ---- Locked coins ----------------------------------------------------------

bool CWallet::AddLockedCoin(const COutPoint& output, bool persist)
{
    CheckInUse();
    const auto [it, added] = m_locked_outpoints.try_emplace(output, persist);
    if (!persist) return true;
    // The flag tells whether a record is stored: a lock held only in memory
    // so far becomes persistent with its record, and stays as it was when
    // the record cannot be written.
    WalletBatch batch{Database()};
    if (!batch.WriteLockedUTXO(output)) {
        if (added) it->second = false;
        return false;
    }
    it->second = true;
    return true;
}

void CWallet::LoadLockedCoin(const COutPoint& output, bool persistent)
{
    m_locked_outpoints.try_emplace(output, persistent);
}

bool CWallet::ReleaseLockedCoin(const COutPoint& output)
{
    CheckInUse();
    const auto it = m_locked_outpoints.find(output);
    if (it == m_locked_outpoints.end()) return true;
    const bool persistent = it->second;
    m_locked_outpoints.erase(it);
    if (!persistent) return true;
    WalletBatch batch{Database()};
    return batch.EraseLockedUTXO(output);
}

bool CWallet::ReleaseAllLockedCoins()
{
    CheckInUse();
    Assert(static_cast<bool>(m_database));
    WalletBatch batch{*m_database};
    bool success = true;
    for (const auto& [output, persistent] : m_locked_outpoints) {
        if (persistent && success) success = batch.EraseLockedUTXO(output);
    }
    m_locked_outpoints.clear();
    return success;
}

bool CWallet::IsCoinLocked(const COutPoint& output) const { return m_locked_outpoints.contains(output); }

bool CWallet::ReleaseLocksOfSpentCoins()
{
    SpendExpiryCache cache;
    std::vector<COutPoint> spent;
    for (const auto& [output, persistent] : m_locked_outpoints) {
        if (IsOutputSpent(output, &cache)) spent.push_back(output);
    }
    bool success{true};
    for (const COutPoint& output : spent) {
        if (!ReleaseLockedCoin(output)) success = false;
    }
    return success;
}

void CWallet::CollectLockedCoins(std::vector<COutPoint>& out) const
{
    for (const auto& [output, persistent] : m_locked_outpoints)
        out.push_back(output);
}

} // namespace wallet
