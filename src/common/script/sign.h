// Signing one input: the per-input signing record, the signature creators
// (real keys over a transaction, or placeholders of the right shape), the
// lookups that combine a provider with the record, the production of a
// scriptSig and witness for every supported output type, extraction of what
// an input already holds, and the signing of whole transactions.
//
// Failure is reported as false, an empty result or no value; the reasons
// stay in the SignatureData (or, per transaction, in the error map).
#ifndef ZARNOCK_COMMON_SCRIPT_SIGN_H
#define ZARNOCK_COMMON_SCRIPT_SIGN_H

#include <common/keys/musig.h>
#include <common/script/keyorigin.h>
#include <common/script/signingprovider.h>
#include <common/script/taproot.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

/** Everything known and missing about spending one input. */
struct SignatureData
{
    bool m_complete{false};
    bool m_witness{false};
    CScript m_script_sig;
    CScript m_redeem_script;
    CScript m_witness_script;
    CScriptWitness m_script_witness;
    TaprootSpendData m_taproot_spend_data;
    std::optional<TaprootBuilder> m_taproot_builder;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> m_known_pubkeys;
    std::vector<unsigned char> m_taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> m_taproot_script_path_sigs;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> m_taproot_known_pubkeys;
    std::map<CKeyID, XOnlyPubKey> m_taproot_pubkeys_by_id;
    std::vector<CKeyID> m_missing_pubkeys;
    std::vector<CKeyID> m_missing_sigs;
    uint160 m_missing_redeem_script;
    uint256 m_missing_witness_script;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_hash160_preimages;
    std::map<CPubKey, std::vector<CPubKey>> m_musig2_participants;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<uint8_t>>> m_musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> m_musig2_partial_sigs;

    /** Folds another record in: a complete record wins whole; otherwise only
     *  missing scripts and signatures of unknown key ids are taken. */
    void MergeFrom(SignatureData other);
};

/** Makes the signatures of one input. */
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    virtual const BaseSignatureChecker& Checker() const = 0;
    virtual bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                const CKeyID& keyid, const CScript& script_code,
                                SigVersion sigversion) const = 0;
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                  const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                                  const uint256* merkle_root, SigVersion sigversion) const = 0;
    virtual std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider,
                                                   const CPubKey& aggregate_pubkey,
                                                   const CPubKey& target_pubkey, const CPubKey& part_pubkey,
                                                   const uint256* leaf_hash, const uint256* merkle_root,
                                                   SigVersion sigversion,
                                                   const SignatureData& sigdata) const = 0;
    virtual bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig,
                                        const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                        const CPubKey& part_pubkey, const uint256* leaf_hash,
                                        const std::vector<MuSig2Tweak>& tweaks, SigVersion sigversion,
                                        const SignatureData& sigdata) const = 0;
    virtual bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                          const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                          const uint256* leaf_hash, const std::vector<MuSig2Tweak>& tweaks,
                                          SigVersion sigversion, const SignatureData& sigdata) const = 0;
};

/** Signs input in_index of a transaction with the provider's private keys.
 *  The transaction and the precomputed data are borrowed and must outlive
 *  the creator unchanged. Taproot and MuSig2 signing need precomputed data
 *  prepared with every spent output. */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int in_index,
                                       const CAmount& amount, int32_t hash_type);
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int in_index,
                                       const CAmount& amount, const PrecomputedTransactionData* precomputed,
                                       int32_t hash_type);

    const BaseSignatureChecker& Checker() const override { return m_checker; }
    bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                        const CScript& script_code, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                          SigVersion sigversion) const override;
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                           const CPubKey& target_pubkey, const CPubKey& part_pubkey,
                                           const uint256* leaf_hash, const uint256* merkle_root,
                                           SigVersion sigversion,
                                           const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig,
                                const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<MuSig2Tweak>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override;
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                  const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                  const uint256* leaf_hash, const std::vector<MuSig2Tweak>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override;

    /** The taproot signature hash of this input (TAPROOT or TAPSCRIPT); none
     *  without fully prepared data, without a leaf hash for TAPSCRIPT, or for
     *  a hash type the taproot rules reject. */
    std::optional<uint256> ComputeSchnorrSighash(const uint256* leaf_hash, SigVersion sigversion) const;

private:
    const CMutableTransaction& m_tx;
    unsigned int m_in_index;
    int32_t m_hash_type;
    CAmount m_amount;
    MutableTransactionSignatureChecker m_checker;
    const PrecomputedTransactionData* m_precomputed{nullptr};
};

/** Placeholder signatures of real size and shape, for solving without keys. */
class DummySignatureCreator : public BaseSignatureCreator
{
public:
    DummySignatureCreator(int8_t r_len, int8_t s_len) : m_r_len{r_len}, m_s_len{s_len} {}

    const BaseSignatureChecker& Checker() const override;
    bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                        const CScript& script_code, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                          SigVersion sigversion) const override;
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                           const CPubKey& target_pubkey, const CPubKey& part_pubkey,
                                           const uint256* leaf_hash, const uint256* merkle_root,
                                           SigVersion sigversion,
                                           const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig,
                                const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<MuSig2Tweak>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override;
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                  const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
                                  const uint256* leaf_hash, const std::vector<MuSig2Tweak>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override;

private:
    int8_t m_r_len;
    int8_t m_s_len;
};

/** Accepts every non-empty signature and every lock time. */
class DummySignatureChecker : public BaseSignatureChecker
{
public:
    bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecData& execdata,
                               ScriptError_t* error) const override;
    bool CheckLockTime(const ScriptNum&) const override { return true; }
    bool CheckSequence(const ScriptNum&) const override { return true; }
};

extern const DummySignatureCreator PLACEHOLDER_SIGNATURE_CREATOR;
extern const DummySignatureChecker PLACEHOLDER_SIGNATURE_CHECKER;

/** A full public key by key id: recorded signatures, known keys, taproot keys
 *  (as the even-y key), then the provider. */
bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                         CPubKey& pubkey);
/** A script by id: the provider, then the record's redeem and witness script. */
bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata,
                         const ScriptId& scriptid, CScript& script);
/** An ECDSA signature for pubkey: a recorded one, or a new one (recorded). */
bool SignWithKey(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                 std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code,
                 SigVersion sigversion);
/** Whether the output is spent with a witness, looking through P2SH. */
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script);

/** Pushes of the items: small numbers as their opcodes, the rest as data. */
CScript BuildPushOnlyScript(const std::vector<std::vector<unsigned char>>& items);

/** One template level: classifies script and produces its stack items. */
bool SolveAndSignScript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                        const CScript& script, std::vector<std::vector<unsigned char>>& items,
                        OutputScriptType& type, SigVersion sigversion, SignatureData& sigdata);

/** Builds the scriptSig and witness that spend script_pubkey; true when the
 *  interpreter accepts them under the relay policy's flags. */
bool ProduceScriptSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                            const CScript& script_pubkey, SignatureData& sigdata);

/** The taproot witness for output key output_key: key path first, else the
 *  smallest complete leaf whose control block proves the output key. */
bool SignTaprootOutput(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       const XOnlyPubKey& output_key, SignatureData& sigdata,
                       std::vector<std::vector<unsigned char>>& items);
/** A miniscript satisfaction of one tapscript leaf. */
bool SignTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       SignatureData& sigdata, int leaf_version, std::span<const unsigned char> script,
                       std::vector<std::vector<unsigned char>>& items);
/** A script path signature for (pubkey, leaf_hash): recorded, made, or the
 *  result of a finished MuSig2 aggregation. */
bool MakeTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata,
                            const SigningProvider& provider, std::vector<unsigned char>& sig,
                            const XOnlyPubKey& pubkey, const uint256& leaf_hash);
/** Moves every MuSig2 aggregate behind script_pubkey one step: nonces,
 *  partial signatures, or the final signature. False only when a derivation
 *  or the taproot tweak fails. */
bool AdvanceMuSig2Signing(const BaseSignatureCreator& creator, SignatureData& sigdata,
                          const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                          const uint256* leaf_hash, SigVersion sigversion);

/** What input n_in already holds, with every valid ECDSA signature in it. */
SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout);
/** The same with data prepared once for the whole transaction. */
SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                   const PrecomputedTransactionData& precomputed);
/** Writes the record's scriptSig and witness into the input. */
void UpdateInputFromSignatureData(CTxIn& input, const SignatureData& data);

/** Signs every input it can; one error text per incomplete input. True when
 *  the error map is empty. */
bool SignTransactionInputs(CMutableTransaction& mtx, const SigningProvider& provider,
                           const std::map<COutPoint, Coin>& coins, int32_t hash_type,
                           std::map<int, bilingual_str>& input_errors);

#endif // ZARNOCK_COMMON_SCRIPT_SIGN_H
