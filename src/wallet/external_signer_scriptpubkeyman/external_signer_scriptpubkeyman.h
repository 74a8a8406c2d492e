// The manager of a wallet whose keys live on an external signing device: a
// descriptor manager whose descriptors came from the signer program, which
// shows addresses and signs PSBTs for it.
#ifndef ZARNOCK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define ZARNOCK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <common/signer/external_signer.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <memory>

namespace wallet {

class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    /** A new manager of a descriptor the signer supplied: record and window
     *  written on batch. The wallet must be a descriptor wallet with the
     *  external-signer flag (asserted). Throws std::runtime_error
     *  "CreateNew: writing descriptor failed". */
    static std::unique_ptr<DescriptorScriptPubKeyMan> CreateNew(WalletStorage& storage, WalletBatch& batch,
                                                                int64_t keypool_target,
                                                                std::unique_ptr<Descriptor> desc);

    /** The one signer that the -signer program reports for the selected
     *  network. Exceptions of the enumeration pass unchanged. */
    static util::Result<ExternalSigner> GetExternalSigner();

    //! How long a person may take to confirm an address on the device.
    static constexpr unsigned int DEFAULT_DISPLAY_TIMEOUT_SECONDS{600};

    /** Has the signer show the address of dest, a destination whose script
     *  this manager owns, and checks that it echoes the same address. The
     *  wait is bounded (-signerdisplaytimeout, default 600 seconds); a signer
     *  still running at the bound is killed and counts as one that did not
     *  echo the address. */
    util::Result<void> DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer) const;

    /** Without signing, the descriptor manager's filling; with it, hands the
     *  PSBT to the signer (no manager lock held while the program runs). */
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt,
                                              const PrecomputedTransactionData& txdata,
                                              const common::PSBTFillOptions& options,
                                              int* n_signed = nullptr) const override;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
