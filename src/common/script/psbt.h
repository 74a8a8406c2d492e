// The input record of a partially signed transaction (PSBTInput) and the
// writer of its key-value map.
//
// The map is a sequence of records, each a length-prefixed key (the key type,
// then the key data) and a length-prefixed value, ended by the separator
// byte 0x00. The writer emits the records in a fixed order; a finalised
// input (with a final scriptSig or witness) keeps only its UTXOs, its final
// fields, the version 2 fields and the proprietary and unknown records.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_H

#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <common/script/psbt_fields.h>
#include <common/script/taproot.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>
#include <util/base/check.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

/** Key types of an input map. */
static constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSBT_IN_SIGHASH_TYPE = 0x03;
static constexpr uint8_t PSBT_IN_REDEEM_SCRIPT = 0x04;
static constexpr uint8_t PSBT_IN_WITNESS_SCRIPT = 0x05;
static constexpr uint8_t PSBT_IN_VIP32_DERIVATION = 0x06;
static constexpr uint8_t PSBT_IN_FINAL_SCRIPTSIG = 0x07;
static constexpr uint8_t PSBT_IN_FINAL_SCRIPTWITNESS = 0x08;
static constexpr uint8_t PSBT_IN_RIPEMD160 = 0x0A;
static constexpr uint8_t PSBT_IN_SHA256 = 0x0B;
static constexpr uint8_t PSBT_IN_HASH160 = 0x0C;
static constexpr uint8_t PSBT_IN_HASH256 = 0x0D;
static constexpr uint8_t PSBT_IN_PREVIOUS_TXID = 0x0E;
static constexpr uint8_t PSBT_IN_OUTPUT_INDEX = 0x0F;
static constexpr uint8_t PSBT_IN_SEQUENCE = 0x10;
static constexpr uint8_t PSBT_IN_REQUIRED_TIME_LOCKTIME = 0x11;
static constexpr uint8_t PSBT_IN_REQUIRED_HEIGHT_LOCKTIME = 0x12;
static constexpr uint8_t PSBT_IN_TAP_KEY_SIG = 0x13;
static constexpr uint8_t PSBT_IN_TAP_SCRIPT_SIG = 0x14;
static constexpr uint8_t PSBT_IN_TAP_LEAF_SCRIPT = 0x15;
static constexpr uint8_t PSBT_IN_TAP_VIP32_DERIVATION = 0x16;
static constexpr uint8_t PSBT_IN_TAP_INTERNAL_KEY = 0x17;
static constexpr uint8_t PSBT_IN_TAP_MERKLE_ROOT = 0x18;
static constexpr uint8_t PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS = 0x1A;
static constexpr uint8_t PSBT_IN_MUSIG2_PUB_NONCE = 0x1B;
static constexpr uint8_t PSBT_IN_MUSIG2_PARTIAL_SIG = 0x1C;
static constexpr uint8_t PSBT_IN_PROPRIETARY = 0xFC;

/** The byte that ends every map. */
static constexpr uint8_t PSBT_SEPARATOR = 0x00;

/** A proprietary record of any map. Ordered and compared by the whole key
 *  alone. */
struct PSBTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    /** The whole key, type included. */
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key == b.key; }
};

/** The proprietary records, then the unknown records, each group in key
 *  order, as every map writes them. */
template<typename Stream>
void PutProprietaryRecords(Stream& s, const std::set<PSBTProprietary>& proprietary)
{
    for (const PSBTProprietary& entry : proprietary) {
        PutSizedValues(s, std::span{entry.key});
        PutSizedValues(s, std::span{entry.value});
    }
}

template<typename Stream>
void PutUnknownRecords(Stream& s, const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& unknown)
{
    for (const auto& [key, value] : unknown) {
        PutSizedValues(s, std::span{key});
        PutSizedValues(s, std::span{value});
    }
}

/** The bytes of a key origin without a length: fingerprint, then the path
 *  elements as 4 bytes little-endian each. */
struct KeyOriginBody {
    const KeyOrigin& origin;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{origin.fingerprint}));
        for (const uint32_t step : origin.path) ::Serialize(s, step);
    }
};

/** Public keys one after another, each at its length, with no count. */
struct PubKeyList {
    const std::vector<CPubKey>& keys;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        for (const CPubKey& key : keys) ::Serialize(s, KeyBytes(key));
    }
};

class SpanReader;
struct SignatureData;

/**
 * The fields of an input record that most inputs never hold: scripts, key
 * origins, signatures, preimages, final data, the taproot and MuSig2 fields
 * and the proprietary and unknown records. A record keeps them in one block
 * of its own, made when the first of them is set, so that an input holding
 * only its outpoint and UTXO (most inputs of a large PSBT) stays small and
 * costs nothing to build and destroy.
 */
struct PSBTInputDetails {
    CScript m_redeem_script;
    CScript m_witness_script;
    CScript m_final_script_sig;
    CScriptWitness m_final_script_witness;
    std::map<CPubKey, KeyOrigin> m_vip32_keypaths;
    /** ECDSA partial signatures under the key id of their public key. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_partial_sigs;
    std::map<uint160, std::vector<unsigned char>> m_ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> m_sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> m_hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> m_hash256_preimages;
    /** Absent when empty. */
    std::vector<unsigned char> m_taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> m_taproot_script_path_sigs;
    /** (script, leaf version) to the control blocks that prove it. */
    std::map<std::pair<std::vector<unsigned char>, int>,
             std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>
        m_taproot_leaf_scripts;
    /** x-only key to the leaves it appears in and its origin. */
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> m_taproot_vip32_keypaths;
    /** Absent when all zero. */
    XOnlyPubKey m_taproot_internal_key;
    /** Absent when all zero. */
    uint256 m_taproot_merkle_root;
    /** Aggregate key to its participants, in aggregation order. */
    std::map<CPubKey, std::vector<CPubKey>> m_musig2_participants;
    /** (aggregate key, leaf hash or zero) to participant to public nonce. */
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<unsigned char>>> m_musig2_pubnonces;
    /** (aggregate key, leaf hash or zero) to participant to partial signature. */
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> m_musig2_partial_sigs;
    /** Records of key types not recognised, under the whole key. */
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_unknown;
    std::set<PSBTProprietary> m_proprietary;

    /** A final scriptSig or witness is present. */
    bool IsFinalized() const { return !m_final_script_sig.empty() || !m_final_script_witness.IsNull(); }
};

/** One input of a partially signed transaction. */
struct PSBTInput {
    PSBTInput() = default;
    /** An otherwise empty record of a version 0 or 2 PSBT. */
    PSBTInput(uint32_t psbt_version, const Txid& previous_txid, uint32_t output_index,
              std::optional<uint32_t> sequence)
        : m_psbt_version{psbt_version}, m_previous_output_index{output_index}, m_previous_txid{previous_txid},
          m_sequence{sequence}
    {
        // Inline: a version 0 decode builds one per input of the unsigned
        // transaction, and the call (with the optional passed through
        // memory) cost more than the construction.
        Assert(m_psbt_version == 0 || m_psbt_version == 2);
    }
    /** A version 2 record read from its map. */
    PSBTInput(SpanReader& s, uint32_t psbt_version);
    /** The same, with a non-witness UTXO left unhashed as by
     *  Unserialize(s, utxo). */
    PSBTInput(SpanReader& s, uint32_t psbt_version, UnhashedTransaction& utxo);

    PSBTInput(const PSBTInput& other);
    PSBTInput& operator=(const PSBTInput& other);
    PSBTInput(PSBTInput&&) noexcept = default;
    PSBTInput& operator=(PSBTInput&&) noexcept = default;
    ~PSBTInput() = default;

    /** The owning PSBT's version: 0 or 2. */
    uint32_t m_psbt_version{0};
    uint32_t m_previous_output_index{0};
    /** The transaction that created the spent output; null when absent. */
    CTransactionRef m_non_witness_utxo;
    /** The spent output; absent when null (amount -1). */
    CTxOut m_witness_utxo;
    Txid m_previous_txid;
    std::optional<uint32_t> m_sequence;
    std::optional<uint32_t> m_required_time_locktime;
    std::optional<uint32_t> m_required_height_locktime;
    std::optional<int32_t> m_sighash_type;

    /** The rarely held fields; all empty when the record holds none. */
    const PSBTInputDetails& Details() const { return m_details ? *m_details : EmptyDetails(); }
    /** The rarely held fields for changing them, made empty first when the
     *  record holds none yet. */
    PSBTInputDetails& MutableDetails();
    /** The record holds a block of rarely held fields (which may still be
     *  all empty). */
    bool HasDetails() const { return m_details != nullptr; }

    /** A final scriptSig or witness is present. */
    bool IsFinalized() const { return m_details && m_details->IsFinalized(); }

    /**
     * Reads the input map up to and including its separator into this
     * record (of version m_psbt_version). Throws std::ios_base::failure
     * with the map's messages at the first malformed record.
     */
    void Unserialize(SpanReader& s) { Read(s, nullptr); }
    /**
     * The same, except that a non-witness UTXO which the in-place reader
     * takes is left in `utxo` with its ids not yet hashed (and
     * m_non_witness_utxo null), for the caller to make and check once it
     * can hash it together with another input's. A UTXO read through the
     * general path is set as usual, `utxo` left Empty.
     */
    void Unserialize(SpanReader& s, UnhashedTransaction& utxo) { Read(s, &utxo); }

    /** The output this input spends: from the non-witness UTXO when there
     *  is one (false when it does not hold the outpoint), else the witness
     *  UTXO when present. */
    bool GetSpentOutput(CTxOut& out) const;
    COutPoint GetOutPoint() const { return COutPoint{m_previous_txid, m_previous_output_index}; }

    /** Moves the record's signing data into `sigdata`, or its final data. */
    void FillSignatureData(SignatureData& sigdata) const;
    /** Takes the result of signing back: final data for a complete record,
     *  else everything new that was gathered. */
    void FromSignatureData(const SignatureData& sigdata);

    /** Fills what this record lacks from `other`; nothing present changes. */
    void Merge(const PSBTInput& other);

    /**
     * Appends the input map and its separator. A key-path entry whose public
     * key has an invalid header throws std::ios_base::failure "Invalid
     * CPubKey being serialized", leaving a partial map in the stream.
     */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        if (m_non_witness_utxo) {
            PutCompactSizeAsValue(s, PSBT_IN_NON_WITNESS_UTXO);
            PutSizedValues(s, TX_FORM_LEGACY(*m_non_witness_utxo));
        }
        if (!m_witness_utxo.IsNull()) {
            PutCompactSizeAsValue(s, PSBT_IN_WITNESS_UTXO);
            PutSizedValues(s, m_witness_utxo);
        }
        if (!m_details) {
            SerializeSighashType(s);
        } else {
            const PSBTInputDetails& details{*m_details};
            if (!details.IsFinalized()) SerializeSigningData(s, details);
            if (!details.m_final_script_sig.empty()) {
                PutCompactSizeAsValue(s, PSBT_IN_FINAL_SCRIPTSIG);
                PutSizedValues(s, ScriptBytes(details.m_final_script_sig));
            }
            if (!details.m_final_script_witness.IsNull()) {
                PutCompactSizeAsValue(s, PSBT_IN_FINAL_SCRIPTWITNESS);
                PutSizedValues(s, details.m_final_script_witness.stack);
            }
        }
        if (m_psbt_version >= 2) SerializeVersion2Fields(s);
        if (m_details) {
            PutProprietaryRecords(s, m_details->m_proprietary);
            PutUnknownRecords(s, m_details->m_unknown);
        }
        ::Serialize(s, PSBT_SEPARATOR);
    }

private:
    /** Owns the block of rarely held fields; a copy of the record copies it. */
    std::unique_ptr<PSBTInputDetails> m_details;

    /** Unserialize, a non-witness UTXO left in `utxo` when it is given. */
    void Read(SpanReader& s, UnhashedTransaction* utxo);

    /** The all-empty block that records without one of their own show. */
    static const PSBTInputDetails& EmptyDetails();

    static std::span<const unsigned char> ScriptBytes(const CScript& script) { return {script.data(), script.size()}; }
    static std::span<const unsigned char> XOnlyBytes(const XOnlyPubKey& key) { return {key.begin(), key.end()}; }

    template<typename Stream>
    void SerializeSighashType(Stream& s) const
    {
        if (m_sighash_type) {
            PutCompactSizeAsValue(s, PSBT_IN_SIGHASH_TYPE);
            PutSizedValues(s, *m_sighash_type);
        }
    }

    template<typename Stream>
    void SerializeSigningData(Stream& s, const PSBTInputDetails& details) const
    {
        for (const auto& [key_id, sig] : details.m_partial_sigs) {
            PutSizedValues(s, CompactSizeWriter{PSBT_IN_PARTIAL_SIG}, KeyBytes(sig.first));
            PutSizedValues(s, std::span{sig.second});
        }
        SerializeSighashType(s);
        if (!details.m_redeem_script.empty()) {
            PutCompactSizeAsValue(s, PSBT_IN_REDEEM_SCRIPT);
            PutSizedValues(s, ScriptBytes(details.m_redeem_script));
        }
        if (!details.m_witness_script.empty()) {
            PutCompactSizeAsValue(s, PSBT_IN_WITNESS_SCRIPT);
            PutSizedValues(s, ScriptBytes(details.m_witness_script));
        }
        PutKeyPathMap(s, details.m_vip32_keypaths, PSBT_IN_VIP32_DERIVATION);
        SerializePreimages(s, PSBT_IN_RIPEMD160, details.m_ripemd160_preimages);
        SerializePreimages(s, PSBT_IN_SHA256, details.m_sha256_preimages);
        SerializePreimages(s, PSBT_IN_HASH160, details.m_hash160_preimages);
        SerializePreimages(s, PSBT_IN_HASH256, details.m_hash256_preimages);
        if (!details.m_taproot_key_path_sig.empty()) {
            PutCompactSizeAsValue(s, PSBT_IN_TAP_KEY_SIG);
            PutSizedValues(s, std::span{details.m_taproot_key_path_sig});
        }
        for (const auto& [key_leaf, sig] : details.m_taproot_script_path_sigs) {
            PutSizedValues(s, CompactSizeWriter{PSBT_IN_TAP_SCRIPT_SIG}, XOnlyBytes(key_leaf.first), key_leaf.second);
            PutSizedValues(s, std::span{sig});
        }
        for (const auto& [leaf, control_blocks] : details.m_taproot_leaf_scripts) {
            for (const std::vector<unsigned char>& control_block : control_blocks) {
                PutSizedValues(s, CompactSizeWriter{PSBT_IN_TAP_LEAF_SCRIPT}, std::span{control_block});
                PutSizedValues(s, std::span{leaf.first}, static_cast<uint8_t>(leaf.second));
            }
        }
        for (const auto& [key, leaves_origin] : details.m_taproot_vip32_keypaths) {
            PutSizedValues(s, CompactSizeWriter{PSBT_IN_TAP_VIP32_DERIVATION}, XOnlyBytes(key));
            PutSizedValues(s, leaves_origin.first, KeyOriginBody{leaves_origin.second});
        }
        if (details.m_taproot_internal_key != XOnlyPubKey{}) {
            PutCompactSizeAsValue(s, PSBT_IN_TAP_INTERNAL_KEY);
            PutSizedValues(s, XOnlyBytes(details.m_taproot_internal_key));
        }
        if (!details.m_taproot_merkle_root.IsNull()) {
            PutCompactSizeAsValue(s, PSBT_IN_TAP_MERKLE_ROOT);
            PutSizedValues(s, details.m_taproot_merkle_root);
        }
        for (const auto& [aggregate, participants] : details.m_musig2_participants) {
            PutSizedValues(s, CompactSizeWriter{PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS}, KeyBytes(aggregate));
            PutSizedValues(s, PubKeyList{participants});
        }
        for (const auto& [aggregate_leaf, nonces] : details.m_musig2_pubnonces) {
            for (const auto& [participant, nonce] : nonces) {
                PutMuSig2Key(s, PSBT_IN_MUSIG2_PUB_NONCE, participant, aggregate_leaf);
                PutSizedValues(s, std::span{nonce});
            }
        }
        for (const auto& [aggregate_leaf, sigs] : details.m_musig2_partial_sigs) {
            for (const auto& [participant, sig] : sigs) {
                PutMuSig2Key(s, PSBT_IN_MUSIG2_PARTIAL_SIG, participant, aggregate_leaf);
                PutSizedValues(s, sig);
            }
        }
    }

    template<typename Stream, typename Hash>
    static void SerializePreimages(Stream& s, uint8_t type, const std::map<Hash, std::vector<unsigned char>>& preimages)
    {
        for (const auto& [hash, preimage] : preimages) {
            PutSizedValues(s, CompactSizeWriter{type}, hash);
            PutSizedValues(s, std::span{preimage});
        }
    }

    /** The participant key, the aggregate key, and the leaf hash unless it
     *  is all zero (the key path). */
    template<typename Stream>
    static void PutMuSig2Key(Stream& s, uint8_t type, const CPubKey& participant,
                             const std::pair<CPubKey, uint256>& aggregate_leaf)
    {
        if (aggregate_leaf.second.IsNull()) {
            PutSizedValues(s, CompactSizeWriter{type}, KeyBytes(participant), KeyBytes(aggregate_leaf.first));
        } else {
            PutSizedValues(s, CompactSizeWriter{type}, KeyBytes(participant), KeyBytes(aggregate_leaf.first),
                           aggregate_leaf.second);
        }
    }

    template<typename Stream>
    void SerializeVersion2Fields(Stream& s) const
    {
        PutCompactSizeAsValue(s, PSBT_IN_PREVIOUS_TXID);
        PutSizedValues(s, m_previous_txid);
        PutCompactSizeAsValue(s, PSBT_IN_OUTPUT_INDEX);
        PutSizedValues(s, m_previous_output_index);
        const std::pair<uint8_t, const std::optional<uint32_t>&> optional_fields[] = {
            {PSBT_IN_SEQUENCE, m_sequence},
            {PSBT_IN_REQUIRED_TIME_LOCKTIME, m_required_time_locktime},
            {PSBT_IN_REQUIRED_HEIGHT_LOCKTIME, m_required_height_locktime},
        };
        for (const auto& [type, field] : optional_fields) {
            if (!field) continue;
            PutCompactSizeAsValue(s, type);
            PutSizedValues(s, *field);
        }
    }
};

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_H
