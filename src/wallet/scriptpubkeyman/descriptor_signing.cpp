// The descriptor manager's signing side: signing providers per derivation
// index, key metadata, and signing of transactions, messages and PSBTs.
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <common/keys/signmessage.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/sign.h>
#include <consensus/script/solver.h>

#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace wallet {

std::unique_ptr<FlatSigningProvider>
DescriptorScriptPubKeyMan::SigningProviderAtIndex(int32_t index, bool include_private) const
{
    auto provider = std::make_unique<FlatSigningProvider>();
    if (const auto it = m_provider_cache.find(index); it != m_provider_cache.end()) {
        FlatSigningProvider cached = it->second;
        provider->Merge(std::move(cached));
    } else {
        std::vector<CScript> scripts;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.key_cache, scripts,
                                                             *provider)) {
            return nullptr;
        }
        // Copied before any private key is added: the cache stays public.
        m_provider_cache[index] = *provider;
    }
    if (include_private && HasPrivateKeys()) {
        FlatSigningProvider keys;
        keys.keys = GetKeys();
        m_wallet_descriptor.descriptor->ExpandPrivate(index, keys, *provider);
        provider->musig2_secnonces = &m_musig_nonces;
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider>
DescriptorScriptPubKeyMan::SigningProviderForScript(const CScript& script, bool include_private) const
{
    LockGuard lock(m_desc_lock);
    const auto it = m_script_index.find(script);
    if (it == m_script_index.end()) return nullptr;
    return SigningProviderAtIndex(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider>
DescriptorScriptPubKeyMan::SigningProviderForPubKey(const CPubKey& pubkey) const
{
    LockGuard lock(m_desc_lock);
    const auto it = m_pubkey_index.find(pubkey);
    if (it == m_pubkey_index.end()) return nullptr;
    auto provider = SigningProviderAtIndex(it->second, true);
    if (!provider || !provider->HasKey(pubkey.ComputeKeyID())) return nullptr;
    return provider;
}

std::unique_ptr<CKeyMetadata>
DescriptorScriptPubKeyMan::GetDestinationMetadata(const CTxDestination& dest) const
{
    // Only key-hash kinds (plain, version 0 and wrapped in a script hash)
    // have one key standing behind them; a taproot output does not.
    if (std::holds_alternative<WitnessV1Taproot>(dest)) return nullptr;
    const auto provider = SigningProviderForScript(ScriptForDestination(dest));
    if (!provider) return nullptr;
    const CKeyID key_id = KeyIdForDestination(*provider, dest);
    KeyOrigin origin;
    if (!provider->LookupKeyOrigin(key_id, origin)) return nullptr;

    LockGuard lock(m_desc_lock);
    auto meta = std::make_unique<CKeyMetadata>();
    meta->nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->nCreateTime = m_wallet_descriptor.created_at;
    meta->key_origin = origin;
    meta->has_key_origin = true;
    return meta;
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::GetPublicProvider(const CScript& script) const
{
    return SigningProviderForScript(script, false);
}

bool DescriptorScriptPubKeyMan::SignTransactionInputs(CMutableTransaction& tx,
                                                      const std::map<COutPoint, Coin>& coins, int sighash,
                                                      std::map<int, bilingual_str>& input_errors) const
{
    // The public data per spent script, then the private keys of all those
    // indexes in one expansion: the derivation down to the range is shared.
    FlatSigningProvider keys;
    {
        LockGuard lock(m_desc_lock);
        std::vector<int> indexes;
        for (const auto& [outpoint, coin] : coins) {
            const auto it = m_script_index.find(coin.out.scriptPubKey);
            if (it == m_script_index.end()) continue;
            auto provider = SigningProviderAtIndex(it->second, /*include_private=*/false);
            if (!provider) continue;
            keys.Merge(std::move(*provider));
            indexes.push_back(it->second);
        }
        if (!indexes.empty() && HasPrivateKeys()) {
            FlatSigningProvider root_keys;
            root_keys.keys = GetKeys();
            m_wallet_descriptor.descriptor->ExpandPrivate(std::span<const int>{indexes}, root_keys, keys);
            keys.musig2_secnonces = &m_musig_nonces;
        }
    }
    return ::SignTransactionInputs(tx, keys, coins, sighash, input_errors);
}

SigningOutcome DescriptorScriptPubKeyMan::SignMessageForKey(const std::string& message, const CKeyID& key_id,
                                                            std::string& signature) const
{
    const auto provider = SigningProviderForScript(ScriptForDestination(PKHash(key_id)), true);
    if (!provider) return SigningOutcome::NO_PRIVATE_KEY;
    CKey key;
    if (!provider->LookupKey(key_id, key)) return SigningOutcome::NO_PRIVATE_KEY;
    if (!SignMessageCompact(key, message, signature)) return SigningOutcome::SIGN_FAILED;
    return SigningOutcome::OK;
}

namespace {
/** The output an input record spends: the witness UTXO, else the indexed
 *  output of the whole previous transaction. Empty with neither; `missing`
 *  when the previous transaction lacks the indexed output. */
std::optional<CScript> SpentScript(const PSBTInput& input, bool& missing)
{
    missing = false;
    if (!input.m_witness_utxo.IsNull()) return input.m_witness_utxo.scriptPubKey;
    if (!input.m_non_witness_utxo) return std::nullopt;
    if (input.m_previous_output_index >= input.m_non_witness_utxo->vout.size()) {
        missing = true;
        return std::nullopt;
    }
    return input.m_non_witness_utxo->vout[input.m_previous_output_index].scriptPubKey;
}

/** The public keys a record names that may belong to this manager even
 *  when its script is not one of ours: VIP32 key paths, the taproot output
 *  key and the taproot key paths, each x-only key with both parities. */
std::vector<CPubKey> CandidateKeys(const PSBTInput& input, const CScript& script)
{
    const PSBTInputDetails& details{input.Details()};
    std::vector<CPubKey> keys;
    keys.reserve(details.m_vip32_keypaths.size() + 2);
    for (const auto& [pubkey, origin] : details.m_vip32_keypaths)
        keys.push_back(pubkey);
    const auto both_parities = [&](std::span<const unsigned char> xonly) {
        for (const unsigned char prefix : {0x02, 0x03}) {
            std::vector<unsigned char> full{prefix};
            full.insert(full.end(), xonly.begin(), xonly.end());
            keys.emplace_back(std::span<const unsigned char>{full});
        }
    };
    std::vector<std::vector<unsigned char>> solutions;
    if (ClassifyScript(script, solutions) == OutputScriptType::WITNESS_V1_TAPROOT && !solutions.empty()) {
        both_parities(solutions.front());
    }
    for (const auto& [xonly, leaves_origin] : details.m_taproot_vip32_keypaths)
        both_parities(std::span<const unsigned char>{xonly.begin(), xonly.end()});
    return keys;
}
} // namespace

std::optional<common::PSBTError> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                     const PrecomputedTransactionData& txdata,
                                                                     const common::PSBTFillOptions& options,
                                                                     int* n_signed) const
{
    if (n_signed) *n_signed = 0;
    // Signing an input leaves the unsigned transaction as it is, so one
    // build serves every input of the pass (rather than one per input).
    const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
    const CMutableTransaction* unsigned_tx_ptr{unsigned_tx ? &*unsigned_tx : nullptr};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PSBTInput& input = psbt.inputs[i];
        if (PSBTInputHasFinalData(input)) continue;
        bool missing = false;
        const std::optional<CScript> script = SpentScript(input, missing);
        if (missing) return common::PSBTError::INPUTS_MISSING;
        if (!script) continue;

        FlatSigningProvider keys;
        if (auto provider = SigningProviderForScript(*script, options.sign)) {
            keys.Merge(std::move(*provider));
        } else {
            for (const CPubKey& pubkey : CandidateKeys(input, *script)) {
                if (auto key_provider = SigningProviderForPubKey(pubkey))
                    keys.Merge(std::move(*key_provider));
            }
        }

        const HidingSigningProvider view(&keys, !options.sign, !options.vip32_derivs);
        const auto signed_input = SignPartiallySignedInput(view, psbt, static_cast<int>(i), &txdata, options,
                                                           /*out_sigdata=*/nullptr, unsigned_tx_ptr);
        if (!signed_input && signed_input.error() != common::PSBTError::NEEDS_MORE_DATA)
            return signed_input.error();

        // Without signing, every input that got this far is one this
        // manager could sign.
        if (n_signed && (PSBTInputHasFinalData(input) || !options.sign)) ++*n_signed;
    }

    // Without an unsigned transaction (conflicting time locks) no output
    // can be filled.
    if (!unsigned_tx) return std::nullopt;
    for (size_t i = 0; i < psbt.outputs.size(); ++i) {
        const auto provider = GetPublicProvider(psbt.outputs[i].m_script);
        if (!provider) continue;
        const HidingSigningProvider view(provider.get(), true, !options.vip32_derivs);
        FillPSBTOutputData(view, psbt, static_cast<int>(i), unsigned_tx_ptr);
    }
    return std::nullopt;
}

} // namespace wallet
