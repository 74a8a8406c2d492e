/*
 * Proves that a transaction's inputs may spend the outputs they name, and remembers the
 * transactions that passed whole. CheckInputScripts asks the execution cache first, then fills the
 * precomputed data with the spent outputs and builds one check object per input, to run in order
 * or hand to the caller. The cache keys start from a nonce drawn in the constructor, so they hold
 * only within one ValidationCache.
 */
#include <node/validation/script_check.h>

#include <consensus/chain/coins.h>
#include <node/coins/coinscache.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <array>
#include <cstdint>

namespace {

constexpr size_t CACHE_ENTRY_BYTES{32};

} // namespace

uint256 ScriptExecutionCacheKey(const ValidationCache& cache, const CTransaction& tx,
                                script_verify_flags flags)
{
    // The accessor returns a copy, so the shared salted state stays unchanged for the next key.
    HashWriter hasher{cache.ScriptExecutionCacheHasher()};
    const uint256& wtxid{tx.GetWitnessHash().ToUint256()};
    hasher.write(std::as_bytes(std::span{wtxid.begin(), wtxid.end()}));
    std::array<unsigned char, 8> flag_bytes;
    // Lowest byte first, so the key does not depend on the machine's byte order: 0x1DF1CA is
    // hashed as CA F1 1D and five zero bytes.
    for (size_t i = 0; i < flag_bytes.size(); ++i)
        flag_bytes[i] = static_cast<unsigned char>(flags >> (8 * i));
    hasher.write(std::as_bytes(std::span{flag_bytes}));
    return hasher.GetSingleSha256();
}

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> nonce;
    FillStrongRandomBytes(nonce);
    // Twice: the state then sits at a full 64-byte block boundary.
    m_script_execution_cache_hasher.write(std::as_bytes(std::span{nonce}));
    m_script_execution_cache_hasher.write(std::as_bytes(std::span{nonce}));
    const uint32_t slots{
        m_script_execution_cache.Setup(SignatureCacheRequestedSlots(script_execution_cache_bytes))};
    LogAtInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements",
              (size_t{slots} * CACHE_ENTRY_BYTES) >> 20, script_execution_cache_bytes >> 20, size_t{slots});
}

std::optional<std::pair<ScriptError_t, std::string>> CScriptCheck::operator()()
{
    const CTxIn& in{m_tx_to->vin.at(m_input)};
    const CachingTransactionSignatureChecker checker{
        m_tx_to, m_input, m_tx_out.nValue, m_cache_store, *m_signature_cache, *m_txdata};
    // Gives a failure a defined code even if the verifier leaves the error unset.
    ScriptError_t error{SERR_UNKNOWN};
    if (VerifyInputScripts(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker,
                           &error)) {
        return std::nullopt;
    }
    return std::make_pair(error, tinyformat::FormatToString("input %i of %s (wtxid %s), spending %s:%i",
                                                            m_input, m_tx_to->GetHash().HexText(),
                                                            m_tx_to->GetWitnessHash().HexText(),
                                                            in.prevout.hash.HexText(), in.prevout.n));
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cache_sig_store, bool cache_full_script_store,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    if (tx.IsCoinBase()) return true;
    if (pvChecks) pvChecks->reserve(pvChecks->size() + tx.vin.size());

    const uint256 key{ScriptExecutionCacheKey(validation_cache, tx, flags)};
    // The key needs no spent outputs: the witness hash covers the outpoints, and the transaction
    // id in an outpoint fixes that output's amount and script.
    if (validation_cache.m_script_execution_cache.Contains(key, !cache_full_script_store)) return true;

    // Data prepared by an earlier call is reused. Otherwise the outputs are gathered in input
    // order, because input i is checked against m_spent_outputs[i].
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin{inputs.GetCoinRef(in.prevout)};
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        txdata.Prepare(tx, std::move(spent_outputs));
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx,     validation_cache.m_signature_cache, i, flags,
                           cache_sig_store,           &txdata};
        // True then means only that the checks were queued: the caller must run them while tx and
        // txdata still exist.
        if (pvChecks) {
            pvChecks->push_back(std::move(check));
            continue;
        }
        if (const auto failure{check()}) {
            const std::string message{ScriptErrorMessage(failure->first)};
            // One policy-only bit is enough for the nonstandard result, even if the script would
            // fail under the mandatory flags too.
            if (flags & POLICY_ONLY_SCRIPT_VERIFY_FLAGS) {
                return state.Invalid(
                    TxValidationResult::TX_NONSTANDARD,
                    tinyformat::FormatToString("mempool-script-verify-flag-failed (%s)", message),
                    failure->second);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 tinyformat::FormatToString("block-script-verify-flag-failed (%s)", message),
                                 failure->second);
        }
    }
    // Deferred checks have no result yet, so storing the key for them would vouch for scripts
    // nobody has verified.
    if (cache_full_script_store && !pvChecks) validation_cache.m_script_execution_cache.Insert(key);
    return true;
}
