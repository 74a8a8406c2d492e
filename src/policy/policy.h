// Relay standardness: the policy rules, stricter than consensus, that decide
// which unconfirmed transactions the node accepts into its mempool and
// relays. The rules that need only the transaction (versions, size,
// scriptSig shape, output kinds, data carriers, bare multisig, dust) and the
// size measures that fees and limits are computed on come first; the rules
// that need the spent outputs (signature operations, P2SH redeem scripts,
// witness sizes) follow.
//
// Every function here is pure: it reads its arguments and keeps nothing, so
// any thread may call it; callers hold whatever lock guards the coins view
// they pass.
#ifndef ZARNOCK_POLICY_POLICY_H
#define ZARNOCK_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/solver.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The lowest and the highest standard transaction version (the version
 *  read as an unsigned number). */
static constexpr uint32_t TX_MIN_STANDARD_VERSION{1};
static constexpr uint32_t TX_MAX_STANDARD_VERSION{3};
/** The largest weight of a standard transaction. */
static constexpr int32_t MAX_STANDARD_TX_WEIGHT{400000};
/** The largest standard scriptSig, in bytes. */
static constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE{1650};
/** The most keys a standard bare multisig output may have. */
static constexpr unsigned int MAX_STANDARD_BARE_MULTISIG_KEYS{3};
/** The most dust outputs a standard transaction may have. */
static constexpr unsigned int MAX_DUST_OUTPUTS_PER_TX{1};
/** Outputs with a longer script can never be spent. */
static constexpr unsigned int MAX_SPENDABLE_SCRIPT_SIZE{10000};
/** The spend size assumed by the dust rule for a witness-program output:
 *  outpoint 32 + 4, scriptSig length 1, witness 26 (its weight / 4),
 *  sequence 4. */
static constexpr unsigned int DUST_SPEND_SIZE_WITNESS{32 + 4 + 1 + 26 + 4};
/** The same for every other output: a 107-byte scriptSig. */
static constexpr unsigned int DUST_SPEND_SIZE_LEGACY{32 + 4 + 1 + 107 + 4};

/** The serialized size of `tx`: without witness data, or with it (marker,
 *  flag and every input's stack, only when the transaction has a witness).
 *  Counted from the lengths of the parts, without serializing. */
uint64_t TransactionSerializeSize(const CTransaction& tx, bool with_witness);

/** 3 x (size without witness) + (size with witness). */
int64_t TransactionWeight(const CTransaction& tx);

/** max(weight, sigop cost x bytes per sigop). */
int64_t SigOpsAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** The sigop-adjusted weight in whole virtual bytes, rounded up. */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** VirtualSizeFromWeight of the transaction's weight. */
int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** VirtualSizeFromWeight of one input's weight: 4 x (outpoint, scriptSig
 *  with its length, sequence) plus its witness stack with the item count,
 *  which is always counted (an input without witness weighs 1 more). */
int64_t InputVirtualSize(const CTxIn& input, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** The least amount at which `output` is no dust: the fee at the dust
 *  relay fee for its serialized size plus the assumed size of spending it.
 *  0 for an unspendable output (an OP_RETURN script or one above 10000
 *  bytes), which is never dust. */
CAmount DustThreshold(const CTxOut& output, const CFeeRate& dust_relay_fee);

/** The amount lies below DustThreshold. */
bool IsDustOutput(const CTxOut& output, const CFeeRate& dust_relay_fee);

/** The indices of the dust outputs of `tx`, in increasing order. */
std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee);

/** The script's kind is known, and a bare multisig has 1 to 3 keys and 1 to
 *  n required signatures. `type` receives the kind in every case. */
bool IsStandardOutputScript(const CScript& script, OutputScriptType& type);

/** The rules that need only the transaction, first failure wins; on false
 *  `reason` holds one of "version", "tx-size", "scriptsig-size",
 *  "scriptsig-not-pushonly", "scriptpubkey", "datacarrier",
 *  "bare-multisig", "dust" (and is left untouched on true).
 *  `max_datacarrier_bytes` is the byte budget all NULLDATA output scripts
 *  share (absent: 0). */
bool IsStandardTransaction(const CTransaction& tx, const std::optional<unsigned int>& max_datacarrier_bytes,
                           bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason);

#endif // ZARNOCK_POLICY_POLICY_H
