// The default descriptor managers of a wallet, from a master key or a fresh
// seed, and the one-time upgrade of their caches.
#include <wallet/wallet/wallet.h>

#include <common/keys/key_ext.h>
#include <util/base/check.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/wallet/new_key_pools.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace wallet {

namespace {
/** A new default manager over the master key, stored and made active; with
 *  `deferred`, its key pool may be left to expand elsewhere (see
 *  GenerateNewSingleSig). */
DescriptorScriptPubKeyMan& AddDefaultManager(CWallet& wallet, WalletBatch& batch, const CExtKey& master_key,
                                             OutputType type, bool internal, WindowRequest* deferred,
                                             const WindowRequest* ahead = nullptr)
{
    // The wallet lock comes before the new manager's lock: the manager's
    // top-up registers its scripts with the wallet while holding its own.
    LockGuard lock{wallet.m_wallet_mutex};
    if (wallet.HasMasterKeys() && wallet.IsWalletLocked()) {
        throw std::runtime_error(
            "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    }
    std::unique_ptr<DescriptorScriptPubKeyMan> manager = DescriptorScriptPubKeyMan::GenerateNewSingleSig(
        wallet, batch, wallet.m_keypool_size, master_key, type, internal, deferred, ahead);
    DescriptorScriptPubKeyMan& result = *manager;
    const uint256 id = manager->GetManagerId();
    wallet.AddManager(id, std::move(manager));
    wallet.AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return result;
}

} // namespace

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch,
                                                                   const CExtKey& master_key, OutputType type,
                                                                   bool internal)
{
    return AddDefaultManager(*this, batch, master_key, type, internal, /*deferred=*/nullptr);
}

std::unique_ptr<NewKeyPools> CWallet::BeginManagersFromMasterKey(WalletBatch& batch, const CExtKey& master_key,
                                                                  std::unique_ptr<WindowExpansion> ahead)
{
    auto pools = std::make_unique<NewKeyPools>(*this);
    size_t made = 0;
    for (const bool internal : {false, true}) {
        for (const OutputType type : DEFAULT_OUTPUT_TYPES) {
            WindowRequest window;
            // The window expanded ahead for this manager, if any: it was
            // made from this master key, in this order.
            const WindowRequest* ahead_window = ahead && made < ahead->Size() ? &ahead->Request(made) : nullptr;
            ++made;
            DescriptorScriptPubKeyMan& manager =
                AddDefaultManager(*this, batch, master_key, type, internal, &window, ahead_window);
            if (window.begin < window.end) pools->Add(manager, std::move(window));
        }
    }
    // All managers first, then one expansion of all their windows (or the
    // one started ahead for them): its threads are started once and stay
    // busy across the managers.
    pools->Start(std::move(ahead));
    return pools;
}

void CWallet::SetupManagersFromMasterKey(WalletBatch& batch, const CExtKey& master_key)
{
    BeginManagersFromMasterKey(batch, master_key)->Finish();
}

std::unique_ptr<NewKeyPools> CWallet::BeginManagersFromNewSeed(WalletBatch& batch)
{
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    return BeginManagersFromMasterKey(batch, NewMasterKey());
}

void CWallet::SetupManagersFromNewSeed(WalletBatch& batch)
{
    BeginManagersFromNewSeed(batch)->Finish();
}

std::unique_ptr<NewKeyPools> CWallet::BeginDescriptorScriptPubKeyMans(DefaultPoolsAhead* ahead)
{
    // A signer wallet's keys are the device's: its managers come from the
    // descriptors it reports (see signer_setup.cpp).
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        SetupSignerDescriptorScriptPubKeyMans();
        return nullptr;
    }
    Assert(static_cast<bool>(m_database));
    std::unique_ptr<NewKeyPools> pools;
    const bool done = RunWithinTxn(*m_database, "setup descriptors", [this, &pools, ahead](WalletBatch& batch) {
        if (ahead) {
            // The seed drawn ahead, whose windows are expanding already.
            pools = BeginManagersFromMasterKey(batch, ahead->MasterKey(), ahead->TakeExpansion());
        } else {
            pools = BeginManagersFromNewSeed(batch);
        }
        return true;
    });
    if (!done) throw std::runtime_error("Error: cannot process db transaction for descriptors setup");
    return pools;
}

void CWallet::SetupDescriptorScriptPubKeyMans()
{
    // The pools expand while the transaction commits.
    if (std::unique_ptr<NewKeyPools> pools = BeginDescriptorScriptPubKeyMans()) pools->Finish();
}

namespace {
//! Whether a wallet with these flags gets default (or signer) managers.
bool DescriptorsUsable(const CWallet& wallet)
{
    // A signer wallet always asks its device, whatever its other flags.
    return wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) ||
           (!wallet.IsWalletFlagSet(WALLET_FLAG_BLANK) && !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
}
} // namespace

std::unique_ptr<NewKeyPools> CWallet::BeginDescriptorsIfUsable(DefaultPoolsAhead* ahead)
{
    if (!DescriptorsUsable(*this)) return nullptr;
    return BeginDescriptorScriptPubKeyMans(ahead);
}

bool CWallet::SetupDescriptorsIfUsable()
{
    if (!DescriptorsUsable(*this)) return false;
    SetupDescriptorScriptPubKeyMans();
    return true;
}

void CWallet::UpgradeDescriptorCaches()
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return;
    if (HasMasterKeys() && IsWalletLocked()) return;
    if (IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    for (ScriptPubKeyMan* manager : AllManagers()) {
        if (auto* descriptor_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager)) {
            descriptor_manager->UpgradeDescriptorCache();
        }
    }
    SetWalletFlag(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

} // namespace wallet
