// Importing one descriptor into the wallet, and the wallet-wide lookups of
// private keys and extended public keys over its descriptor managers.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace wallet {

util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>>
CWallet::AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                             const std::string& label, bool internal)
{
    CheckInUse();
    // A damaged file can load without the flag: the command that asked
    // fails instead of the node.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return util::Error{BilingualFromText("Cannot add a descriptor to a wallet that is not a descriptor wallet")};
    }
    LockGuard lock{m_wallet_mutex};
    // The manager's keys, cache and record, the top-up and the labels reach
    // the file in one synced transaction instead of one each: a kill on the
    // way stores none of them rather than a part, and then memory holds none
    // of them either.
    std::optional<GroupedWalletWrites> writes;
    if (m_database) writes.emplace(*this);
    auto added = AddWalletDescriptorWrites(desc, signing_provider, label, internal);
    if (writes && !writes->Commit()) {
        throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
    }
    return added;
}

util::Result<void> CWallet::CheckDescriptorAddition(WalletDescriptor& desc, const std::optional<ActiveSlot>& slot)
{
    LockGuard lock{m_wallet_mutex};
    RecordChange change;
    change.id = ComputeDescriptorId(*desc.descriptor);
    // The record the new or updated manager stores: the range given, its
    // end topped up past the next index by the key pool.
    change.range = desc.Range();
    const uint64_t keypool{static_cast<uint64_t>(std::max<int64_t>(m_keypool_size, 0))};
    change.range.end = DescriptorScriptPubKeyMan::RecordTopUpEnd(change.range, keypool);
    if (slot) {
        change.active = true;
        const ScriptPubKeyMan* current{ActiveManagerFor(slot->type, slot->internal)};
        if (current && current->GetManagerId() != change.id) change.deactivated = current->GetManagerId();
    } else if (ScriptPubKeyMan* existing = ManagerById(change.id)) {
        change.active = ActiveManagers().contains(existing);
    }
    return CheckWrittenPositions(*this, change);
}

util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>>
CWallet::AddWalletDescriptorWrites(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                                   const std::string& label, bool internal)
{
    // Before anything is derived or written: every file the node writes
    // loads again.
    if (util::Result<void> loadable = CheckDescriptorAddition(desc); !loadable) {
        return util::Error{util::ResultErrorMessage(loadable)};
    }
    DescriptorScriptPubKeyMan* manager = DescriptorManagerFor(desc);
    if (manager) {
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        // The replacement derives its whole window again and registers every
        // script of it: the old registrations go first, or the script map
        // would name the manager twice for each script it had.
        UnregisterManagerScripts(manager);
        util::Result<void> updated = manager->ReplaceWalletDescriptor(desc, signing_provider);
        if (!updated) {
            // Refused before anything changed: the window is the old one.
            const auto scripts = manager->ListScriptPubKeys();
            RegisterManagerScripts({scripts.begin(), scripts.end()}, manager);
            return util::Error{util::ResultErrorMessage(updated)};
        }
    } else {
        auto created =
            DescriptorScriptPubKeyMan::CreateFromDescriptor(*this, desc, m_keypool_size, signing_provider);
        manager = created.get();
        const uint256 id = manager->GetManagerId();
        AddManager(id, std::move(created));
        Assert(static_cast<bool>(m_database));
        WalletBatch batch{*m_database};
        if (!batch.WriteDescriptorCache(id, desc.key_cache)) {
            return util::Error{BilingualFromLiteral(TranslatableLiteral{"Unable to write descriptor cache"})};
        }
    }
    if (!desc.descriptor->IsRange() && desc.descriptor->ProducesScripts()) {
        const auto scripts = manager->ListScriptPubKeys();
        if (scripts.empty()) {
            return util::Error{BilingualFromLiteral(
                TranslatableLiteral{"Could not generate scriptPubKeys (cache is empty)"})};
        }
        if (!internal) {
            for (const CScript& script : scripts) {
                CTxDestination dest;
                if (DestinationFromScript(script, dest))
                    StoreAddressBookEntry(dest, label, AddressPurpose::RECEIVE);
            }
        }
    }
    manager->WriteDescriptor();
    InvalidateAllTxCaches();
    return std::ref(*manager);
}

void CWallet::InvalidateAllTxCaches()
{
    AssertLockHeld(m_wallet_mutex);
    for (auto& [txid, wtx] : mapWallet)
        wtx.InvalidateCachedAmounts();
    MarkBalancesDirty();
}

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    // Only descriptor managers are asked; a wallet without them (a damaged
    // file) holds no key to find.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return std::nullopt;
    for (ScriptPubKeyMan* manager : AllManagers()) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
        if (!desc_spkm) continue;
        LockGuard lock{desc_spkm->m_desc_lock};
        if (std::optional<CKey> key = desc_spkm->GetKey(key_id)) return key;
    }
    return std::nullopt;
}

std::optional<CExtKey> CWallet::ExtKeyForXpub(const ExtPubKey& xpub) const
{
    if (!xpub.pubkey.IsValid()) return std::nullopt;
    std::optional<CKey> key = GetKey(xpub.pubkey.ComputeKeyID());
    if (!key) return std::nullopt;
    CExtKey extkey;
    extkey.depth = xpub.depth;
    std::memcpy(extkey.parent_fingerprint, xpub.parent_fingerprint, sizeof(extkey.parent_fingerprint));
    extkey.child_number = xpub.child_number;
    extkey.chaincode = xpub.chaincode;
    extkey.key = *key;
    return extkey;
}

CWallet::HDPubKeyMap CWallet::GetHDPubKeys(HDKeyFilter filter) const
{
    HDPubKeyMap result;
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return result;
    for (ScriptPubKeyMan* spkm : filter == HDKeyFilter::ACTIVE_ONLY ? ActiveManagers() : AllManagers()) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
        if (!desc_spkm) continue;
        WalletDescriptor desc;
        {
            LockGuard lock{desc_spkm->m_desc_lock};
            desc = desc_spkm->GetWalletDescriptor();
        }
        if (filter == HDKeyFilter::UNUSED_ONLY && desc.descriptor->ProducesScripts()) continue;
        std::set<CPubKey> pubkeys;
        std::set<ExtPubKey> xpubs;
        desc.descriptor->CollectPubKeys(pubkeys, xpubs);
        for (const ExtPubKey& xpub : xpubs)
            result[xpub].insert(desc_spkm);
    }
    return result;
}

} // namespace wallet
