// The script interpreter: verification flags and limits, evaluation of one
// script on a stack, the signature opcodes' encoding rules, verification of
// an input against the output it spends (P2SH, witness version 0, taproot),
// the signature hashes with their per-transaction precomputation, and the
// signature checkers that bind the interpreter to one transaction input.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_H
#define ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_H

#include <consensus/amount/amount.h>
#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/script/script_error.h>
#include <consensus/script/script_execution_context.h>
#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Verification flags and limits
// ---------------------------------------------------------------------------

/** Verification flags: bit n set turns rule n on. Bits 21..63 have no
 *  meaning and are ignored by evaluation. */
using script_verify_flags = uint64_t;

inline constexpr script_verify_flags SCRIPT_VERIFY_NONE{0};
inline constexpr script_verify_flags SCRIPT_VERIFY_P2SH{1ULL << 0};
inline constexpr script_verify_flags SCRIPT_VERIFY_STRICTENC{1ULL << 1};
inline constexpr script_verify_flags SCRIPT_VERIFY_DERSIG{1ULL << 2};
inline constexpr script_verify_flags SCRIPT_VERIFY_LOW_S{1ULL << 3};
inline constexpr script_verify_flags SCRIPT_VERIFY_NULLDUMMY{1ULL << 4};
inline constexpr script_verify_flags SCRIPT_VERIFY_SIGPUSHONLY{1ULL << 5};
inline constexpr script_verify_flags SCRIPT_VERIFY_MINIMALDATA{1ULL << 6};
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS{1ULL << 7};
inline constexpr script_verify_flags SCRIPT_VERIFY_CLEANSTACK{1ULL << 8};
inline constexpr script_verify_flags SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY{1ULL << 9};
inline constexpr script_verify_flags SCRIPT_VERIFY_CHECKSEQUENCEVERIFY{1ULL << 10};
inline constexpr script_verify_flags SCRIPT_VERIFY_WITNESS{1ULL << 11};
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM{1ULL << 12};
inline constexpr script_verify_flags SCRIPT_VERIFY_MINIMALIF{1ULL << 13};
inline constexpr script_verify_flags SCRIPT_VERIFY_NULLFAIL{1ULL << 14};
inline constexpr script_verify_flags SCRIPT_VERIFY_WITNESS_PUBKEYTYPE{1ULL << 15};
inline constexpr script_verify_flags SCRIPT_VERIFY_CONST_SCRIPTCODE{1ULL << 16};
inline constexpr script_verify_flags SCRIPT_VERIFY_TAPROOT{1ULL << 17};
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION{1ULL << 18};
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS{1ULL << 19};
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE{1ULL << 20};

/** Name text -> bit number for the 21 flags, in byte-wise name order. Built
 *  once on first use; never changed. */
const std::map<std::string, unsigned>& ScriptFlagNameTable();

/** The names of the set flags in the table's name order, then, when bits
 *  outside the table are set, one "0x%08x" entry of those bits. Empty for 0. */
std::vector<std::string> ScriptFlagNamesOf(script_verify_flags flags);

//! Largest pushed element, and largest initial witness element.
inline constexpr size_t MAX_ELEMENT_BYTES = 520;
//! Opcodes above OP_16 plus multisig key counts, BASE and WITNESS_V0 only.
inline constexpr int MAX_COUNTED_OPS = 201;
//! Stack plus altstack elements after every operation.
inline constexpr size_t MAX_STACK_ITEMS = 1000;

// ---------------------------------------------------------------------------
// Taproot constants
// ---------------------------------------------------------------------------

inline constexpr size_t V0_KEY_PROGRAM_BYTES = 20;
inline constexpr size_t V0_SCRIPT_PROGRAM_BYTES = 32;
inline constexpr size_t TAPROOT_PROGRAM_BYTES = 32;
inline constexpr unsigned char TAPROOT_LEAF_MASK = 0xfe;
inline constexpr unsigned char TAPSCRIPT_LEAF_VERSION = 0xc0;
inline constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
inline constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
inline constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
inline constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;
inline constexpr unsigned char ANNEX_FIRST_BYTE = 0x50;
//! Tapscript signature budget: serialized witness size plus this base...
inline constexpr int64_t TAPSCRIPT_BUDGET_BASE = 50;
//! ...less this much for every signature check with a non-empty signature.
inline constexpr int64_t TAPSCRIPT_BUDGET_PER_SIG = 50;

// ---------------------------------------------------------------------------
// Signature hashes
// ---------------------------------------------------------------------------

/** Hash types carried by a signature's last (ECDSA) or 65th (Schnorr) byte. */
enum : int32_t {
    SIGHASH_DEFAULT = 0x00, //!< taproot only, implied by a 64-byte signature; commits like ALL
    SIGHASH_ALL = 0x01,
    SIGHASH_NONE = 0x02,
    SIGHASH_SINGLE = 0x03,
    SIGHASH_ANYONECANPAY = 0x80,
};

/** What a checker does when a signature hash needs data it was not given. */
enum class MissingDataBehavior {
    ABORT = 0, //!< stop the program (validation always has the data)
    FAIL = 1,  //!< report the check as failed (signing incomplete transactions)
};

/** Transaction-wide hashes shared by the signature checks of all inputs of
 *  one transaction. Prepared once, then only read (by any number of threads). */
struct PrecomputedTransactionData
{
    uint256 m_prevouts_sha;
    uint256 m_sequences_sha;
    uint256 m_outputs_sha;
    uint256 m_spent_amounts_sha;
    uint256 m_spent_scripts_sha;
    //! The five single hashes above are set.
    bool m_taproot_ready{false};
    uint256 m_v0_prevouts_hash;
    uint256 m_v0_sequences_hash;
    uint256 m_v0_outputs_hash;
    //! The three double hashes above are set.
    bool m_v0_ready{false};
    //! The outputs being spent, one per input, in input order.
    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready{false};

    PrecomputedTransactionData() = default;
    /** Prepares with no spent outputs and force off: only the hashes that the
     *  transaction's witness inputs need; taproot data stays unset. */
    template<class T> explicit PrecomputedTransactionData(const T& tx);

    /** Takes the spent outputs (empty, or one per input: assertion) and computes
     *  the hashes the inputs need; with force, the v0 and taproot hashes are
     *  computed whatever the witnesses (signers, whose inputs have none yet).
     *  Taproot hashes need the spent outputs. May run again only while no spent
     *  outputs were given (assertion "!m_spent_outputs_ready"). */
    template<class T> void Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/** Single SHA-256 over all outpoints / sequences / outputs / spent amounts /
 *  spent scripts of a transaction. */
template<class T> uint256 HashPrevouts(const T& tx);
template<class T> uint256 HashSequences(const T& tx);
template<class T> uint256 HashOutputs(const T& tx);
uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs);
uint256 HashSpentScripts(const std::vector<CTxOut>& outputs);

/** Midstates of the legacy and v0 signature hash of one checker's input: the
 *  writer state after everything but the hash type, one slot per class of
 *  hash type. A slot answers only for the script code (and signature version)
 *  it was saved with. */
class SighashMidstateCache
{
public:
    static constexpr size_t SLOT_COUNT = 6;

    /** 3 * ANYONECANPAY + 2 * (base type 3) + (base type 2): slot 0 serves ALL
     *  and every other base type. */
    static size_t SlotIndex(int32_t hash_type);

    /** Copies the stored writer into writer when this hash type's slot holds a
     *  state for this script code and signature version. */
    bool Restore(int32_t hash_type, const CScript& script_code, SigVersion sigversion,
                 HashWriter& writer) const;
    /** Stores the script code and a copy of writer in the slot, replacing it. */
    void Save(int32_t hash_type, const CScript& script_code, SigVersion sigversion, const HashWriter& writer);

private:
    struct Slot
    {
        bool m_present{false};
        SigVersion m_sigversion{SigVersion::BASE};
        CScript m_script_code;
        HashWriter m_writer;
    };
    Slot m_slots[SLOT_COUNT];
};

/** The legacy (BASE) or witness v0 signature hash of input in_index.
 *  amount is read by WITNESS_V0 only. precomputed and cache may be null.
 *  In BASE, SINGLE without a matching output gives the number one. The
 *  input index must be in range (assertion "nIn < txTo.vin.size()"). */
template<class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& tx, unsigned int in_index,
                             int32_t hash_type, const CAmount& amount, SigVersion sigversion,
                             const PrecomputedTransactionData* precomputed = nullptr,
                             SighashMidstateCache* cache = nullptr);

/** The taproot signature hash (TAPROOT key path or TAPSCRIPT). False for an
 *  undefined hash type, for SINGLE without a matching output, and (with
 *  FAIL) when the precomputed data lacks taproot data. Fills
 *  m_single_output_hash of execdata on the first SINGLE hash. */
template<class T>
bool ComputeTaprootSignatureHash(uint256& hash_out, ScriptExecData& execdata, const T& tx,
                                 unsigned int in_index, uint8_t hash_type, SigVersion sigversion,
                                 const PrecomputedTransactionData& precomputed, MissingDataBehavior mdb);

// ---------------------------------------------------------------------------
// Signature checkers
// ---------------------------------------------------------------------------

/** Every signature and lock-time check of the interpreter goes through this
 *  interface. The base class fails every check: it serves where a script is
 *  run only to obtain its stack. */
class BaseSignatureChecker
{
public:
    /** sig ends in the hash-type byte; called for BASE and WITNESS_V0 after the
     *  interpreter has checked the encodings. */
    virtual bool CheckEcdsaSignature(const std::vector<unsigned char>& sig,
                                     const std::vector<unsigned char>& pubkey, const CScript& script_code,
                                     SigVersion sigversion) const
    {
        (void)sig, (void)pubkey, (void)script_code, (void)sigversion;
        return false;
    }
    /** pubkey is 32 bytes; sigversion TAPROOT or TAPSCRIPT. On failure the
     *  error is written when error is not null. */
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> sig,
                                       std::span<const unsigned char> pubkey, SigVersion sigversion,
                                       ScriptExecData& execdata, ScriptError_t* error) const
    {
        (void)sig, (void)pubkey, (void)sigversion, (void)execdata, (void)error;
        return false;
    }
    virtual bool CheckLockTime(const ScriptNum& lock_time) const
    {
        (void)lock_time;
        return false;
    }
    virtual bool CheckSequence(const ScriptNum& sequence) const
    {
        (void)sequence;
        return false;
    }
    virtual ~BaseSignatureChecker() = default;
};

/** The checker of one input of a transaction (CTransaction or
 *  CMutableTransaction). The transaction and the precomputed data must
 *  outlive the checker. Used by one thread at a time: checks update the
 *  checker's own midstate cache. */
template<class T> class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
public:
    GenericTransactionSignatureChecker(const T* tx, unsigned int in_index, const CAmount& amount,
                                       MissingDataBehavior mdb)
        : m_tx{tx}, m_mdb{mdb}, m_in_index{in_index}, m_amount{amount}
    {}
    GenericTransactionSignatureChecker(const T* tx, unsigned int in_index, const CAmount& amount,
                                       const PrecomputedTransactionData* precomputed, MissingDataBehavior mdb)
        : m_tx{tx}, m_mdb{mdb}, m_in_index{in_index}, m_amount{amount}, m_precomputed{precomputed}
    {}

    bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecData& execdata,
                               ScriptError_t* error) const override;
    bool CheckLockTime(const ScriptNum& lock_time) const override;
    bool CheckSequence(const ScriptNum& sequence) const override;

protected:
    /** DER signature without the hash-type byte. Virtual so that a caching
     *  checker can answer from its cache. */
    virtual bool VerifyEcdsaSignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                                      const uint256& hash) const;
    /** 64-byte signature. */
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                        const uint256& hash) const;

private:
    const T* m_tx;
    MissingDataBehavior m_mdb;
    unsigned int m_in_index;
    CAmount m_amount;
    const PrecomputedTransactionData* m_precomputed{nullptr};
    mutable SighashMidstateCache m_sighash_cache;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

/** Forwards every check to another checker; subclasses replace the ECDSA
 *  check. The other checker must outlive this one. */
class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override
    {
        return m_checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion);
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecData& execdata,
                               ScriptError_t* error) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, error);
    }
    bool CheckLockTime(const ScriptNum& lock_time) const override
    {
        return m_checker.CheckLockTime(lock_time);
    }
    bool CheckSequence(const ScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }
};

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

/** The nesting of OP_IF blocks as two counters: the depth, and the position
 *  of the first false entry (NO_FALSE when every entry is true). Only the
 *  first false entry decides whether the current branch executes, so every
 *  operation is constant time however deep the nesting. */
class IfNesting
{
public:
    static constexpr uint32_t NO_FALSE = 0xFFFFFFFF;

    bool empty() const { return m_depth == 0; }
    /** The current branch executes. */
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool value)
    {
        if (m_first_false_pos == NO_FALSE && !value) m_first_false_pos = m_depth;
        ++m_depth;
    }
    /** Requires a non-empty nesting. */
    void pop_back()
    {
        --m_depth;
        if (m_first_false_pos == m_depth) m_first_false_pos = NO_FALSE;
    }
    /** Inverts the innermost entry. Requires a non-empty nesting. */
    void toggle_top()
    {
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_depth - 1;
        } else if (m_first_false_pos == m_depth - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }

private:
    uint32_t m_depth{0};
    uint32_t m_first_false_pos{NO_FALSE};
};

/** False when every byte is zero, or all but the last are zero and the last
 *  is 0x80 (negative zero); the empty element is false. */
bool StackElementIsTrue(const std::vector<unsigned char>& element);

/** Removes the top element; throws std::runtime_error "popstack(): stack
 *  empty" on an empty stack. */
void popstack(std::vector<std::vector<unsigned char>>& stack);

/** Runs script on stack under flags. sigversion is BASE, WITNESS_V0 or
 *  TAPSCRIPT (assertion otherwise). Never throws; on failure returns false
 *  with the code in error and the stack as the script left it. */
bool EvaluateScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                    script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptExecData& execdata, ScriptError_t* error = nullptr);
/** The same with a fresh execution record that is dropped afterwards. */
bool EvaluateScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                    script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptError_t* error = nullptr);

// ---------------------------------------------------------------------------
// Signature and public-key encoding rules
// ---------------------------------------------------------------------------

/** Strict DER of a signature that still carries its hash-type byte. */
bool IsStrictDerSignature(std::span<const unsigned char> sig);

/** The encoding rules of the flags for a signature with its hash-type byte;
 *  the empty signature always passes. */
bool ValidateSignatureEncoding(const std::vector<unsigned char>& sig, script_verify_flags flags,
                               ScriptError_t* error);

/** The public-key form rules of the flags (STRICTENC; WITNESS_PUBKEYTYPE in
 *  WITNESS_V0). */
bool ValidatePubKeyEncoding(const std::vector<unsigned char>& pubkey, script_verify_flags flags,
                            SigVersion sigversion, ScriptError_t* error);

/** Removes every copy of pattern that starts at an operation boundary of
 *  script (back-to-back copies included); returns how many went. The walk
 *  stops at the first unreadable operation, leaving the rest. */
int EraseSignaturePushes(CScript& script, const CScript& pattern);

/** A tapscript signature check with the budget: success tells whether the
 *  signature was non-empty (and verified). False ends the script. */
bool CheckTapscriptSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                             ScriptExecData& execdata, script_verify_flags flags,
                             const BaseSignatureChecker& checker, ScriptError_t* error, bool& success);

// ---------------------------------------------------------------------------
// Input verification
// ---------------------------------------------------------------------------

/** Whether scriptSig (with witness, which may be null) satisfies scriptPubKey
 *  under flags. CLEANSTACK requires P2SH and WITNESS, WITNESS requires P2SH
 *  (assertions). */
bool VerifyInputScripts(const CScript& script_sig, const CScript& script_pubkey,
                        const CScriptWitness* witness, script_verify_flags flags,
                        const BaseSignatureChecker& checker, ScriptError_t* error = nullptr);

/** Runs the witness program (version, program) against witness. */
bool CheckWitnessProgram(const CScriptWitness& witness, int version,
                         const std::vector<unsigned char>& program, script_verify_flags flags,
                         const BaseSignatureChecker& checker, ScriptError_t* error, bool is_p2sh);

/** Runs a witness script (WITNESS_V0 or TAPSCRIPT) on a copy of items and
 *  requires exactly one true element afterwards. */
bool RunWitnessScript(std::span<const std::vector<unsigned char>> items, const CScript& script,
                      script_verify_flags flags, SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecData& execdata, ScriptError_t* error);

/** Tagged hash "TapLeaf" of the leaf version, the script length as a
 *  CompactSize and the script. */
uint256 TapLeafHash(unsigned char leaf_version, std::span<const unsigned char> script);
/** Tagged hash "TapBranch" of the smaller of a and b, then the other. */
uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);
/** Folds the control block's nodes onto the leaf hash. The control block
 *  must have a valid size (assertions). */
uint256 TaprootMerkleRootFromPath(std::span<const unsigned char> control, const uint256& leaf_hash);

#endif // ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_H
