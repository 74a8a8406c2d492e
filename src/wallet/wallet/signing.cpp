// Handing out addresses, choosing the change type, and signing: wallet
// inputs, PSBTs, messages, and addresses shown on an external signer.
#include <wallet/wallet/wallet.h>

#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/sign.h>
#include <consensus/chain/coins.h>
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>

#include <algorithm>

namespace wallet {

namespace {
// Formats the one message twice, since the untranslated and the translated text each carry their
// own %s. NewReceiveDestination and AddressReservation::Reserve return it when the wallet has no
// active manager for the type.
bilingual_str NoAddressesError(OutputType type)
{
    const bilingual_str text = BilingualFromLiteral(TranslatableLiteral{"Error: No %s addresses available."});
    const std::string& name = OutputTypeName(type);
    return bilingual_str{tinyformat::FormatToString(text.untranslated.c_str(), name),
                         tinyformat::FormatToString(text.translated.c_str(), name)};
}
/** Whether manager derived the script of one of the spent coins. */
bool OwnsAnySpentScript(const ScriptPubKeyMan& manager, const std::map<COutPoint, Coin>& coins)
{
    // Stops at the first match. With no coins the answer is false, so an empty map counts as owned
    // by no manager.
    return std::any_of(coins.begin(), coins.end(), [&manager](const auto& entry) {
        return manager.IsMine(entry.second.out.scriptPubKey);
    });
}
} // namespace

util::Result<CTxDestination> CWallet::NewReceiveDestination(OutputType type, const std::string& label)
{
    CheckInUse();
    LockGuard lock{m_wallet_mutex};
    ScriptPubKeyMan* manager = ActiveManagerFor(type, /*internal=*/false);
    if (!manager) return util::Error{NoAddressesError(type)};
    util::Result<CTxDestination> dest = manager->GetNewDestination(type);
    // A failed derivation returns here, before the address book is touched, so no entry is written
    // without an address behind it.
    if (!dest) return dest;
    // The address is handed out either way (its index has advanced); a
    // label that did not reach the file is an error worth an operator's eye.
    if (!StoreAddressBookEntry(*dest, label, AddressPurpose::RECEIVE)) {
        LogAtError("[%s] Error: failed to write address book entry of a new receiving address", DisplayName());
    }
    return dest;
}

util::Result<CTxDestination> CWallet::NewChangeDestination(OutputType type)
{
    CheckInUse();
    LockGuard lock{m_wallet_mutex};
    // Reserves and keeps in one step under the lock. A failed Reserve leaves the reservation
    // without an index, so there is nothing to keep. The result holds its own copy of the
    // destination, which matters because Keep clears the one in the reservation.
    AddressReservation reservation{this, type};
    util::Result<CTxDestination> dest = reservation.Reserve(/*internal=*/true);
    if (dest) reservation.Keep();
    return dest;
}

// An explicit choice wins, then a legacy wallet stays legacy. Otherwise the change imitates a
// recipient, trying taproot first and legacy last, and only types with an active change manager
// count. With managers for all four types, recipients of P2PKH and P2WPKH give BECH32, while P2PKH
// alone gives LEGACY.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type,
                                     const std::vector<CTxDestination>& recipients) const
{
    if (change_type) return *change_type;
    if (m_address_type == OutputType::LEGACY) return OutputType::LEGACY;
    bool any_taproot = false, any_wpkh = false, any_sh = false, any_pkh = false;
    for (const CTxDestination& dest : recipients) {
        any_taproot |= std::holds_alternative<WitnessV1Taproot>(dest);
        any_wpkh |= std::holds_alternative<WitnessV0KeyHash>(dest);
        any_sh |= std::holds_alternative<ScriptHash>(dest);
        any_pkh |= std::holds_alternative<PKHash>(dest);
    }
    const auto has_change = [this](OutputType type) {
        return ActiveManagerFor(type, /*internal=*/true) != nullptr;
    };
    if (has_change(OutputType::BECH32M) && any_taproot) return OutputType::BECH32M;
    if (has_change(OutputType::BECH32) && any_wpkh) return OutputType::BECH32;
    if (has_change(OutputType::P2SH_SEGWIT) && any_sh) return OutputType::P2SH_SEGWIT;
    if (has_change(OutputType::LEGACY) && any_pkh) return OutputType::LEGACY;
    // No recipient type could be matched, for example P2SH recipients without a P2SH_SEGWIT change
    // manager. The last fallback, m_address_type, is returned without checking for a manager, so a
    // later Reserve may still fail for it.
    if (has_change(OutputType::BECH32M)) return OutputType::BECH32M;
    if (has_change(OutputType::BECH32)) return OutputType::BECH32;
    return m_address_type;
}

bool CWallet::SignWalletInputs(CMutableTransaction& tx) const
{
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const CWalletTx* wtx = GetWalletTx(input.prevout.hash);
        // The index must be checked before vout is read below. One unknown or out-of-range input
        // fails the whole call, and tx is still unchanged then because signing starts only after
        // the loop.
        if (!wtx || input.prevout.n >= wtx->GetTx()->vout.size()) return false;
        const auto* conf = wtx->state<TxStateConfirmed>();
        const uint32_t height = conf ? static_cast<uint32_t>(conf->confirmed_block_height) : 0;
        coins.insert_or_assign(input.prevout,
                               Coin{wtx->GetTx()->vout[input.prevout.n], height, wtx->IsCoinBase()});
    }
    // The errors per input are dropped here; callers learn only whether signing completed.
    std::map<int, bilingual_str> input_errors;
    return SignInputsWithManagers(tx, coins, /*sighash=*/0, input_errors);
}

bool CWallet::SignInputsWithManagers(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                                     int sighash, std::map<int, bilingual_str>& input_errors) const
{
    // A manager that owns none of the spent scripts signs with an empty
    // provider. After any manager's signer has run over the inputs, such a
    // run finds nothing new: it leaves the inputs and their errors as they
    // are and reports what the run before it reported, incomplete. It is
    // skipped then. The first run is never skipped, so inputs that need no
    // key of ours are still completed and checked.
    bool signer_ran = false;
    // The managers work on the same tx in turn, so each continues from what the earlier ones left,
    // and the first to report completion ends the loop. With descriptor managers A, B and C, where
    // only C owns a spent script, A runs, B is skipped and C runs.
    for (ScriptPubKeyMan* manager : AllManagers()) {
        if (signer_ran && !OwnsAnySpentScript(*manager, coins)) continue;
        if (manager->SignTransactionInputs(tx, coins, sighash, input_errors)) return true;
        // Only a descriptor manager's run permits later skips; after any other kind the next
        // manager still runs.
        signer_ran |= dynamic_cast<const DescriptorScriptPubKeyMan*>(manager) != nullptr;
    }
    return false;
}

// On an error return complete is not written, while psbt and n_signed keep what the earlier
// managers contributed.
std::optional<common::PSBTError> CWallet::CompletePsbt(PartiallySignedTransaction& psbt,
                                                       const common::PSBTFillOptions& options, bool& complete,
                                                       size_t* n_signed) const
{
    LockGuard lock{m_wallet_mutex};
    if (n_signed) *n_signed = 0;
    for (PSBTInput& input : psbt.inputs) {
        if (PSBTInputHasFinalData(input) || input.m_non_witness_utxo) continue;
        if (const CWalletTx* wtx = GetWalletTx(input.m_previous_txid))
            input.m_non_witness_utxo = wtx->GetTx();
    }
    // Must follow the loop above: the precomputed data is built from the psbt, including the
    // previous transactions just attached.
    const std::optional<PrecomputedTransactionData> txdata = PrecomputePSBTTransactionData(psbt);
    if (!txdata) return common::PSBTError::TX_CANNOT_BE_VALID;
    for (ScriptPubKeyMan* manager : AllManagers()) {
        int signed_here = 0;
        if (const auto error = manager->FillPSBT(psbt, *txdata, options, &signed_here)) return error;
        // Sums the managers' own counts: reports of 1 and 2 give 3.
        if (n_signed) *n_signed += static_cast<size_t>(signed_here);
    }
    // Runs after the last manager, so all of them could still use the full previous transactions
    // while signing.
    DropRedundantNonWitnessUtxos(psbt);
    // Starts true and is cleared by any input that fails the check, so a psbt without inputs
    // counts as complete.
    complete = true;
    const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
    const CMutableTransaction* unsigned_tx_ptr{unsigned_tx ? &*unsigned_tx : nullptr};
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        complete &= CheckPSBTInputFinalAndValid(psbt, i, &*txdata, unsigned_tx_ptr);
    }
    return std::nullopt;
}

SigningOutcome CWallet::SignMessageWithKeyHash(const std::string& message, const PKHash& pkhash,
                                               std::string& signature) const
{
    const CScript script = ScriptForDestination(pkhash);
    SignatureData sigdata;
    std::vector<ScriptPubKeyMan*> managers;
    {
        // Only the pointers are copied under this lock; CanSolveScript below is called after it is
        // released, and the lock is taken again for signing.
        LockGuard lock{m_wallet_mutex};
        for (const auto& [id, manager] : m_spk_managers)
            managers.push_back(manager.get());
    }
    for (ScriptPubKeyMan* manager : managers) {
        if (!manager->CanSolveScript(script, sigdata)) continue;
        LockGuard lock{m_wallet_mutex};
        // The first manager that can solve the script decides the outcome: if its signing fails,
        // no other is tried.
        return manager->SignMessageForKey(message, KeyIDFromHash(pkhash), signature);
    }
    return SigningOutcome::NO_PRIVATE_KEY;
}

util::Result<void> CWallet::ShowAddressOnSigner(const CTxDestination& dest) const
{
    std::set<ScriptPubKeyMan*> managers;
    {
        // The lock covers only the lookup, so waiting for the device does not hold it.
        LockGuard lock{m_wallet_mutex};
        managers = ManagersForScript(ScriptForDestination(dest));
    }
    for (ScriptPubKeyMan* manager : managers) {
        const auto* signer_manager = dynamic_cast<const ExternalSignerScriptPubKeyMan*>(manager);
        if (!signer_manager) continue;
        util::Result<ExternalSigner> signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
        // Failing to get the signer throws, whereas the outcome of DisplayAddress is returned as a
        // result.
        if (!signer) throw std::runtime_error(util::ResultErrorMessage(signer).untranslated);
        return signer_manager->DisplayAddress(dest, *signer);
    }
    // Also reached when managers know the script but none of them is an external signer's.
    return util::Error{
        BilingualFromLiteral(TranslatableLiteral{"There is no ScriptPubKeyManager for this address"})};
}

// ---- Address reservations ----------------------------------------------------

util::Result<CTxDestination> AddressReservation::Reserve(bool internal)
{
    m_manager = m_wallet->ActiveManagerFor(m_type, internal);
    if (!m_manager) return util::Error{NoAddressesError(m_type)};
    // An index of -1 means nothing is reserved. A repeated call while one is held returns the same
    // destination and uses up no further index.
    if (m_index == -1) {
        // A local index keeps m_index at -1 when the manager fails, so a later Keep or Release
        // does nothing.
        int64_t index = -1;
        util::Result<CTxDestination> dest = m_manager->ReserveDestination(m_type, internal, index);
        if (!dest) return dest;
        m_index = index;
        m_dest = *dest;
        m_internal = internal;
    }
    return m_dest;
}

void AddressReservation::Keep()
{
    // The test also protects m_manager, which is set by Reserve. Resetting the index afterwards
    // makes a following Release harmless.
    if (m_index != -1) m_manager->KeepReservedDestination(m_index, m_type);
    m_index = -1;
    m_dest = CNoDestination{};
}

void AddressReservation::Release()
{
    // Hands back the index with the internal flag recorded when it was reserved.
    if (m_index != -1) m_manager->ReturnReservedDestination(m_index, m_internal, m_dest);
    m_index = -1;
    m_dest = CNoDestination{};
}

} // namespace wallet
