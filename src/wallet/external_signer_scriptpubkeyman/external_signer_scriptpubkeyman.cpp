/*
 * Ties a descriptor manager to a signer program: it stores descriptors that came from the device,
 * has the device show addresses, and sends PSBTs to it for signing. FillPSBT looks the program up
 * anew for each signing, while DisplayAddress works with a signer its caller already has. Expected
 * failures come back as util::Error or PSBTError; a failed descriptor write, a failed enumeration
 * and a display run that breaks off early are thrown instead.
 */
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/time/time.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

std::unique_ptr<DescriptorScriptPubKeyMan>
ExternalSignerScriptPubKeyMan::CreateNew(WalletStorage& storage, WalletBatch& batch, int64_t keypool_target,
                                         std::unique_ptr<Descriptor> desc)
{
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(desc)), GetTimeSeconds());
    auto spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(storage, record, keypool_target);
    LockGuard lock(spkm->m_desc_lock);
    assert(storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    assert(storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // The record goes to the batch before the top-up, and the manager is handed out only once both
    // are done; a throw here destroys it.
    if (!WriteDescriptorRecord(batch, spkm->GetManagerId(), spkm->GetWalletDescriptor())) {
        throw std::runtime_error("CreateNew: writing descriptor failed");
    }
    spkm->TopUpWithDB(batch);
    storage.ClearBlankFlag(batch);
    return spkm;
}

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::GetExternalSigner()
{
    const std::string command = gArgs.GetStringOption("-signer", "");
    if (command.empty()) return util::Error{BilingualFromText("restart zarnockd with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, GetChainParams().GetChainTypeName());
    if (signers.empty()) return util::Error{BilingualFromText("No external signers found")};
    // There is no choosing between devices: with two connected the caller gets an error, not the
    // first one found.
    if (signers.size() > 1) {
        return util::Error{
            BilingualFromText("More than one external signer found. Please connect only one at a time.")};
    }
    return signers.front();
}

util::Result<void> ExternalSignerScriptPubKeyMan::DisplayAddress(const CTxDestination& dest,
                                                                 const ExternalSigner& signer) const
{
    const CScript script = ScriptForDestination(dest);
    const auto provider = GetPublicProvider(script);
    // Without a provider for the script, the descriptor is inferred from the script alone.
    const std::unique_ptr<Descriptor> inferred =
        InferDescriptorFromScript(script, provider ? *provider : EMPTY_SIGNING_PROVIDER);
    // The caller holds the wallet lock for the whole run, so the run must
    // end: at the bound the program is stopped and the address unconfirmed.
    ExternalSigner bounded = signer;
    // Read as a whole number of 64 bits, as the settings-file check expects,
    // and kept to the seconds an unsigned int holds.
    bounded.m_device_limits.timeout = std::chrono::seconds{
        std::clamp<int64_t>(gArgs.GetInt64Option("-signerdisplaytimeout", DEFAULT_DISPLAY_TIMEOUT_SECONDS), 0,
                            std::numeric_limits<unsigned int>::max())};
    // A steady clock, so a change of the system time cannot shift the bound.
    const auto started = std::chrono::steady_clock::now();
    UniValue reply;
    try {
        reply = bounded.DisplayAddress(inferred->ToString());
    } catch (const std::runtime_error&) {
        // The elapsed time tells a timeout from other failures: with the default 600 seconds, a
        // program that fails after 3 seconds has its exception passed on, and one stopped at 600
        // gives the error below.
        if (std::chrono::steady_clock::now() - started < bounded.m_device_limits.timeout) throw;
        return util::Error{BilingualFromLiteral(TranslatableLiteral{"Signer did not echo address"})};
    }

    // Looked at before the address, so that the signer's own reason reaches the user instead of a
    // missing echo.
    if (const UniValue& error = reply["error"]; error.is_string()) {
        return util::Error{
            tinyformat::FormatBilingual(TranslatableFormat{"Signer returned error: %s"}, error.get_str())};
    }
    const UniValue& address = reply["address"];
    if (!address.is_string())
        return util::Error{BilingualFromLiteral(TranslatableLiteral{"Signer did not echo address"})};
    // Compared as text: the reply must match this node's own encoding of dest exactly.
    if (address.get_str() != FormatDestination(dest)) {
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{"Signer echoed unexpected address %s"}, address.get_str())};
    }
    return {};
}

std::optional<common::PSBTError>
ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                        const PrecomputedTransactionData& txdata,
                                        const common::PSBTFillOptions& options, int* n_signed) const
{
    if (!options.sign) return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, options, n_signed);

    // Nothing is left to sign, so no device is needed. A PSBT without inputs ends here too, as
    // std::all_of is true for an empty range.
    if (std::all_of(psbt.inputs.begin(), psbt.inputs.end(), PSBTInputHasFinalData)) return std::nullopt;

    const util::Result<ExternalSigner> signer = GetExternalSigner();
    if (!signer) {
        LogAtWarning("%s", util::ResultErrorMessage(signer).untranslated);
        return common::PSBTError::SIGNER_NOT_FOUND;
    }
    std::string failure;
    bool signed_psbt = false;
    try {
        signed_psbt = signer->SignTransaction(psbt, failure);
    } catch (const std::exception& e) {
        // A program that fails, hangs past its time limit or is stopped at
        // shutdown is a failed signing, like a refusal.
        failure = e.what();
    }
    if (!signed_psbt) {
        LogAtWarning("Failed to sign: %s\n", failure);
        return common::PSBTError::SIGNER_FAILED;
    }
    // Inputs still short of signatures are not reported from here: the return is empty either way,
    // so completeness is the caller's to test.
    if (options.finalize) FinalizeAllPSBTInputs(psbt);
    return std::nullopt;
}

} // namespace wallet
