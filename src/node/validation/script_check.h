// Verification of a transaction's input scripts against the outputs they
// spend, at once or as deferred per-input checks for a parallel queue, with
// a cache of whole transactions whose scripts already passed under given
// flags (so a transaction checked on entry into the mempool is not checked
// again when its block arrives).
#ifndef ZARNOCK_NODE_VALIDATION_SCRIPT_CHECK_H
#define ZARNOCK_NODE_VALIDATION_SCRIPT_CHECK_H

#include <consensus/primitives/transaction.h>
#include <consensus/rules/validation.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script_error.h>
#include <consensus/script/sigcache.h>
#include <consensus/script/sigcache_cuckoo.h>
#include <consensus/serialize/hash.h>
#include <node/kernel/validation_lock.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;

/** Standard but not mandatory verification flags. */
inline constexpr script_verify_flags POLICY_ONLY_SCRIPT_VERIFY_FLAGS{0x1DF1CA};

/** The script-execution cache, its salted hasher and the signature cache
 *  shared by every script check. Lookups and inserts of the execution cache
 *  run under cs_main; the signature cache has its own lock. */
class ValidationCache
{
public:
    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);
    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** A SHA-256 state that has absorbed a fresh random 32-byte nonce twice. */
    HashWriter ScriptExecutionCacheHasher() const { return m_script_execution_cache_hasher; }

    CuckooCache m_script_execution_cache;
    SignatureCache m_signature_cache;

private:
    HashWriter m_script_execution_cache_hasher;
};

/** One deferred verification of one input; owns a copy of the spent output,
 *  points at the transaction, its precomputed data and the signature cache,
 *  which must outlive it. */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx_to, SignatureCache& signature_cache,
                 unsigned int in, script_verify_flags flags, bool cache_store,
                 PrecomputedTransactionData* txdata)
        : m_tx_out{out_in}, m_tx_to{&tx_to}, m_input{in}, m_flags{flags},
          m_cache_store{cache_store}, m_txdata{txdata}, m_signature_cache{&signature_cache}
    {}
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;
    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;

    /** Empty on success; otherwise the script error and a text naming the
     *  input and the outpoint it spends. */
    std::optional<std::pair<ScriptError_t, std::string>> operator()();

private:
    CTxOut m_tx_out;
    const CTransaction* m_tx_to;
    unsigned int m_input;
    script_verify_flags m_flags;
    bool m_cache_store;
    PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;
};

/** The execution cache's key of `tx` checked under `flags`: the salted
 *  single SHA-256 of its witness hash and the flags. */
uint256 ScriptExecutionCacheKey(const ValidationCache& cache, const CTransaction& tx, script_verify_flags flags);

/** Verifies every input script of `tx` under `flags` (a coinbase passes).
 *  A transaction found in the execution cache passes at once; when
 *  cache_full_script_store is false such a hit makes the entry collectable.
 *  With `pvChecks` the checks are handed back instead of run and nothing is
 *  cached; otherwise the first failing input sets `state` (a policy reason
 *  when `flags` hold any policy-only flag, else a consensus reason) and a
 *  full pass is cached when cache_full_script_store is set. The spent coins
 *  must be in `inputs`. The caller holds cs_main. */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cache_sig_store, bool cache_full_script_store,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // ZARNOCK_NODE_VALIDATION_SCRIPT_CHECK_H
