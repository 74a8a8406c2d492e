// Reading a wallet's records into a new wallet object, with the message
// each outcome of the read gives the user.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/walletdb/walletdb.h>

#include <exception>
#include <optional>

namespace wallet {

namespace {
bilingual_str LoadMessage(const char* format, const std::string& file_path)
{
    return tinyformat::FormatBilingual(TranslatableFormat{format}, file_path);
}

/** The error of a file refused for asking more keys to be derived than a
 *  wallet holds: damaged or edited, unless it loads with a larger key pool
 *  target than the wallet's (-keypool), which the error then names with the
 *  target the load used. The file, which the wallet holds, is counted again
 *  for that. */
bilingual_str RangeRefusal(CWallet& wallet, const std::string& file_path)
{
    std::optional<int64_t> keypool;
    try {
        keypool = CountLoadPositions(*wallet.Database().NewBatch(), wallet.m_keypool_size).LoadingKeypool();
    } catch (const std::exception&) {
        // Unreadable now: the text for a damaged file.
    }
    if (!keypool) {
        return LoadMessage(
            "Error loading %s: a descriptor's range or next index asks for more keys to be derived "
            "than any wallet holds. The file is damaged or was edited; the wallet was not loaded.",
            file_path);
    }
    return tinyformat::FormatBilingual(
        TranslatableFormat{
            "Error loading %s: with %s its descriptors ask for more keys to be derived than "
            "a wallet with that key pool may load. The file was written with a larger key pool and "
            "loads with -keypool=%d; the wallet was not loaded."},
        file_path, KeypoolTargetText(wallet.m_keypool_size), *keypool);
}
} // namespace

DBErrors CWallet::PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings,
                                       WindowsAhead* windows)
{
    LockGuard lock{m_wallet_mutex};
    Assert(m_spk_managers.empty());
    Assert(m_wallet_flags == 0);
    const DBErrors result = WalletBatch{Database()}.LoadAllRecords(this, windows);
    if (m_spk_managers.empty()) {
        Assert(m_external_spk_managers.empty());
        Assert(m_internal_spk_managers.empty());
    }

    const std::string file_path = Database().FilePath();
    switch (result) {
    case DBErrors::Ok:
        break;
    case DBErrors::RescanRequired:
        warnings.push_back(
            LoadMessage("Error reading %s! Transaction data may be missing or incorrect. Rescanning "
                        "wallet.",
                        file_path));
        break;
    case DBErrors::SignerSupportMissing:
        error = LoadMessage(
            "Error loading %s: External signer wallet being loaded without external signer support "
            "compiled",
            file_path);
        break;
    case DBErrors::PartialData:
        warnings.push_back(
            LoadMessage("Error reading %s! All keys read correctly, but transaction data or address "
                        "metadata may be missing or incorrect.",
                        file_path));
        break;
    case DBErrors::NewerVersion:
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Error loading %s: Wallet requires newer version of %s"}, file_path,
            PACKAGE_NAME);
        break;
    case DBErrors::UnrecognisedDescriptor:
        error = LoadMessage(
            "Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been created "
            "on a newer version.\nPlease try running the latest software version.\n",
            file_path);
        break;
    case DBErrors::ReadFailed:
        error = LoadMessage("Error loading %s", file_path);
        break;
    case DBErrors::StrayLegacyRecord:
        error =
            LoadMessage("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet "
                        "might have been tampered with or created with malicious intent.\n",
                        file_path);
        break;
    case DBErrors::LegacyFormat:
        error = LoadMessage(
            "Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor wallet using "
            "the migration tool (migratewallet RPC).",
            file_path);
        break;
    case DBErrors::Corrupted:
        error = LoadMessage("Error loading %s: Wallet corrupted", file_path);
        // A creation cut short leaves a file without a wallet in it, which
        // the creation of that name takes.
        if (HoldsNoWallet(Database())) {
            error += BilingualFromText(tinyformat::FormatToString(
                ". The file holds no wallet: createwallet \"%s\" makes a new wallet in it.", GetName()));
        }
        break;
    case DBErrors::DescriptorRangeTooLarge:
        error = RangeRefusal(*this, file_path);
        break;
    }
    return result;
}

} // namespace wallet
