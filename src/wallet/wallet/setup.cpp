// The default descriptor managers of a wallet, from a master key or a fresh
// seed, and the one-time upgrade of their caches.
#include <wallet/wallet/wallet.h>

#include <common/keys/key_ext.h>
#include <util/base/check.h>

#include <array>

namespace wallet {

namespace {
constexpr std::array<OutputType, 4> DEFAULT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                  OutputType::BECH32, OutputType::BECH32M};
} // namespace

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch,
                                                                   const CExtKey& master_key, OutputType type,
                                                                   bool internal)
{
    // The wallet lock comes before the new manager's lock: the manager's
    // top-up registers its scripts with the wallet while holding its own.
    LockGuard lock{m_wallet_mutex};
    if (HasMasterKeys() && IsWalletLocked()) {
        throw std::runtime_error(
            "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    }
    std::unique_ptr<DescriptorScriptPubKeyMan> manager = DescriptorScriptPubKeyMan::GenerateNewSingleSig(
        *this, batch, m_keypool_size, master_key, type, internal);
    DescriptorScriptPubKeyMan& result = *manager;
    const uint256 id = manager->GetManagerId();
    AddManager(id, std::move(manager));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return result;
}

void CWallet::SetupManagersFromMasterKey(WalletBatch& batch, const CExtKey& master_key)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : DEFAULT_TYPES)
            SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
    }
}

void CWallet::SetupManagersFromNewSeed(WalletBatch& batch)
{
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    const CKey seed_key = CKey::GenerateRandom(/*compressed=*/true);
    const CPubKey seed = seed_key.DerivePubKey();
    Assert(seed_key.CheckMatchesPubKey(seed));
    CExtKey master_key;
    master_key.SetSeed(std::span{seed_key.begin(), seed_key.end()});
    SetupManagersFromMasterKey(batch, master_key);
}

void CWallet::SetupDescriptorScriptPubKeyMans()
{
    // A signer wallet's keys are the device's: its managers come from the
    // descriptors it reports (see signer_setup.cpp).
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        SetupSignerDescriptorScriptPubKeyMans();
        return;
    }
    Assert(static_cast<bool>(m_database));
    const bool done = RunWithinTxn(*m_database, "setup descriptors", [this](WalletBatch& batch) {
        SetupManagersFromNewSeed(batch);
        return true;
    });
    if (!done) throw std::runtime_error("Error: cannot process db transaction for descriptors setup");
}

bool CWallet::SetupDescriptorsIfUsable()
{
    // A signer wallet always asks its device, whatever its other flags.
    if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) &&
        (IsWalletFlagSet(WALLET_FLAG_BLANK) || IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))) {
        return false;
    }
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
