// The managers of a new external-signer wallet: one per descriptor that the
// signing device reports for its first account, made active in one database
// transaction.
#include <wallet/wallet/wallet.h>

#include <common/script/descriptor.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>

#include <stdexcept>

namespace wallet {

namespace {

//! The reply's list under `key`; a missing or other kind of value is refused.
const UniValue& DescriptorList(const UniValue& reply, const std::string& key)
{
    const UniValue& list = reply[key];
    if (!list.is_array()) throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Unexpected result");
    return list;
}

} // namespace

void CWallet::SetupSignerDescriptorScriptPubKeyMans()
{
    const util::Result<ExternalSigner> signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
    if (!signer) throw std::runtime_error(util::ResultErrorMessage(signer).untranslated);
    const UniValue reply = signer->GetDescriptors(/*account=*/0);
    if (!reply.is_object()) throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Unexpected result");

    // Taken after the device answered, and before each new manager's lock.
    LockGuard lock{m_wallet_mutex};
    Assert(static_cast<bool>(m_database));
    // An exception below leaves the transaction open: the batch rolls it back
    // when it goes, so nothing of a half set-up reaches the file.
    WalletBatch batch{*m_database};
    if (!batch.TxnBegin())
        throw std::runtime_error("Error: cannot create db transaction for descriptors import");
    for (const bool internal : {false, true}) {
        for (const UniValue& item :
             DescriptorList(reply, internal ? "internal" : "receive").element_values()) {
            const std::string& text = item.get_str();
            FlatSigningProvider keys;
            std::string error;
            std::vector<std::unique_ptr<Descriptor>> parsed =
                ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
            if (parsed.empty()) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"%s\" (%s)", text, error));
            }
            std::unique_ptr<Descriptor> desc = std::move(parsed.front());
            // A descriptor of no single output type cannot serve as an active one.
            const std::optional<OutputType> type = desc->GetOutputType();
            if (!type) continue;
            std::unique_ptr<DescriptorScriptPubKeyMan> manager =
                ExternalSignerScriptPubKeyMan::CreateNew(*this, batch, m_keypool_size, std::move(desc));
            const uint256 id = manager->GetManagerId();
            AddManager(id, std::move(manager));
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
        }
    }
    if (!batch.TxnCommit())
        throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
}

} // namespace wallet
