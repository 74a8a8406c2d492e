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
#ifndef ZARNOCK_COMMON_POLICY_POLICY_H
#define ZARNOCK_COMMON_POLICY_POLICY_H

#include <consensus/amount/amount.h>
#include <consensus/rules/validation.h>
#include <common/policy/feerate.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>

#include <concepts>
#include <cstdint>
#include <functional>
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

/** The most legacy signature operations (scriptSigs and the scripts they
 *  spend, P2SH redeem scripts counted) a standard transaction may have. */
static constexpr unsigned int MAX_TX_LEGACY_SIGOPS{2500};
/** The most signature operations of one standard P2SH redeem script. */
static constexpr unsigned int MAX_P2SH_SIGOPS{15};
/** The largest standard P2WSH witness script, in bytes. */
static constexpr unsigned int MAX_STANDARD_P2WSH_SCRIPT_SIZE{3600};
/** The most witness items before a standard P2WSH witness script. */
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEMS{100};
/** The largest of those items, in bytes. */
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEM_SIZE{80};
/** The largest standard initial stack item of a tapscript (leaf 0xc0). */
static constexpr unsigned int MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE{80};

/** The rules every block must follow: enforced in every script check. */
inline constexpr script_verify_flags MANDATORY_SCRIPT_VERIFY_FLAGS{
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
/** The script rules of relay: every flag but SIGPUSHONLY (0x1FFFDF). Mempool
 *  acceptance, signing and fee bumping verify under them. */
inline constexpr script_verify_flags STANDARD_SCRIPT_VERIFY_FLAGS{
    MANDATORY_SCRIPT_VERIFY_FLAGS | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_CLEANSTACK |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF | SCRIPT_VERIFY_NULLFAIL |
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};
/** The policy-only rules (0x1DF1CA): a failure under them alone makes a
 *  transaction non-standard, not invalid. */
inline constexpr script_verify_flags STANDARD_NOT_MANDATORY_VERIFY_FLAGS{STANDARD_SCRIPT_VERIFY_FLAGS &
                                                                        ~MANDATORY_SCRIPT_VERIFY_FLAGS};
/** The name the signing code gives the standard flags. */
inline constexpr script_verify_flags POLICY_VERIFY_FLAGS{STANDARD_SCRIPT_VERIFY_FLAGS};
static_assert(STANDARD_SCRIPT_VERIFY_FLAGS == 0x1FFFDF);
static_assert(STANDARD_NOT_MANDATORY_VERIFY_FLAGS == 0x1DF1CA);

/** The serialized size of `tx`: without witness data, or with it (marker,
 *  flag and every input's stack, only when the transaction has a witness).
 *  Counted from the lengths of the parts, without serializing. */
uint64_t TransactionSerializeSize(const CTransaction& tx, bool with_witness);

/** The bytes of weight one signature operation is charged at least
 *  (-bytespersigop). */
static constexpr uint32_t DEFAULT_BYTES_PER_SIGOP{20};
/** The process-wide bytes-per-sigop setting: set once at start-up from
 *  -bytespersigop, read without a lock afterwards. */
extern uint32_t g_bytes_per_sigop;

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

/** The output an input spends, by its outpoint. The rules below rely on the
 *  caller having made every input's coin present; the reference must stay
 *  valid until the check returns. */
using SpentOutputLookup = std::function<const CTxOut&(const COutPoint&)>;

/** A coins view that hands out references to its coins (fetching them into
 *  itself first); every such view serves as a SpentOutputLookup. */
template<typename View>
concept CoinRefView = requires(View& view, const COutPoint& outpoint) {
    { view.GetCoinRef(outpoint).out } -> std::convertible_to<const CTxOut&>;
};

template<CoinRefView View>
SpentOutputLookup SpentOutputsOf(View& view)
{
    return [&view](const COutPoint& outpoint) -> const CTxOut& { return view.GetCoinRef(outpoint).out; };
}

/** The legacy signature operations of the scriptSigs and of the scripts they
 *  spend (P2SH redeem scripts counted accurately) stay within 2500. `tx`
 *  must not be a coinbase (assertion "!tx.IsCoinBase()"). */
bool CheckSigopsVIP54(const CTransaction& tx, const SpentOutputLookup& spent_output);

/** The input rules, first failure wins: the VIP54 sigop limit, then for each
 *  input a known kind of spent script, a defined witness version, and for a
 *  P2SH spend a scriptSig that evaluates to a redeem script of at most 15
 *  signature operations. A failure is TX_NONSTANDARD_INPUTS with reason
 *  "bad-txns-nonstandard-inputs" and a debug message naming the input. A
 *  coinbase, and a transaction without inputs, are valid. */
TxValidationState CheckInputStandardness(const CTransaction& tx, const SpentOutputLookup& spent_output);

/** The witness rules: no witness on an anchor spend; P2WSH witness script of
 *  at most 3600 bytes after at most 100 items of at most 80 bytes; no taproot
 *  annex; tapscript (leaf 0xc0) stack items of at most 80 bytes. Inputs with
 *  an empty witness are skipped; a coinbase or a transaction without inputs
 *  is standard. */
bool IsStandardWitness(const CTransaction& tx, const SpentOutputLookup& spent_output);

/** Some input spends a witness program other than the pay-to-anchor one,
 *  directly or as a P2SH redeem script (anchors included there): a failed
 *  script check of a transaction without witness data may then be a
 *  stripped witness. False for a coinbase and a transaction without inputs. */
bool SpendsWitnessProgram(const CTransaction& tx, const SpentOutputLookup& spent_output);

template<CoinRefView View>
bool CheckSigopsVIP54(const CTransaction& tx, View& view)
{
    return CheckSigopsVIP54(tx, SpentOutputsOf(view));
}
template<CoinRefView View>
TxValidationState CheckInputStandardness(const CTransaction& tx, View& view)
{
    return CheckInputStandardness(tx, SpentOutputsOf(view));
}
template<CoinRefView View>
bool IsStandardWitness(const CTransaction& tx, View& view)
{
    return IsStandardWitness(tx, SpentOutputsOf(view));
}
template<CoinRefView View>
bool SpendsWitnessProgram(const CTransaction& tx, View& view)
{
    return SpendsWitnessProgram(tx, SpentOutputsOf(view));
}

#endif // ZARNOCK_COMMON_POLICY_POLICY_H
