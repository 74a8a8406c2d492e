// The wallet's one legacy data manager, which exists only while a legacy
// wallet is open for its migration.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <source_location>

namespace wallet {

bool CWallet::OpenedForMigration() const
{
    const std::string format = Database().Format();
    return format == "bdb_ro" || format == "sqlite-mock";
}

void CWallet::SetupLegacyDataSPKM()
{
    LockGuard lock{m_wallet_mutex};
    if (!m_spk_managers.empty() || !m_external_spk_managers.empty() || !m_internal_spk_managers.empty() ||
        IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    // Only a legacy file opened for migration may carry legacy data.
    CHECK_NONFATAL(OpenedForMigration());
    auto manager = std::make_unique<LegacyDataSPKM>(*this);
    ScriptPubKeyMan* raw = manager.get();
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        m_external_spk_managers[type] = raw;
        m_internal_spk_managers[type] = raw;
    }
    AddManager(raw->GetManagerId(), std::move(manager));
}

LegacyDataSPKM* CWallet::EnsureLegacyDataSPKM()
{
    SetupLegacyDataSPKM();
    return FindLegacyDataSPKM();
}

LegacyDataSPKM* CWallet::FindLegacyDataSPKM() const
{
    LockGuard lock{m_wallet_mutex};
    const auto it = m_spk_managers.find(LegacyDataSPKM::LegacyManagerId());
    if (it == m_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(it->second.get());
}

std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error,
                                                              const std::string& shown_file) const
{
    LockGuard lock{m_wallet_mutex};
    LegacyDataSPKM* legacy = FindLegacyDataSPKM();
    if (legacy == nullptr) {
        error = BilingualFromText(
            FormatInternalBugMessage("Error: Legacy wallet data missing", std::source_location::current()));
        return std::nullopt;
    }
    // The cause (a locked wallet, a disk fault at the commit) is the
    // manager's to tell.
    auto data = legacy->MigrateToDescriptor(shown_file);
    if (!data) {
        error = util::ResultErrorMessage(data);
        return std::nullopt;
    }
    return std::move(*data);
}

} // namespace wallet
