// The output record of a partially signed transaction (PSBTOutput): one
// output map with its reader and writer. For version 0 the amount and script
// come from the unsigned transaction; for version 2 from the map itself.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_OUTPUT_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_OUTPUT_H

#include <common/script/keyorigin.h>
#include <common/script/psbt.h>
#include <common/script/psbt_fields.h>
#include <consensus/amount/amount.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/** Key types of an output map. */
static constexpr uint8_t PSBT_OUT_REDEEM_SCRIPT = 0x00;
static constexpr uint8_t PSBT_OUT_WITNESS_SCRIPT = 0x01;
static constexpr uint8_t PSBT_OUT_VIP32_DERIVATION = 0x02;
static constexpr uint8_t PSBT_OUT_AMOUNT = 0x03;
static constexpr uint8_t PSBT_OUT_SCRIPT = 0x04;
static constexpr uint8_t PSBT_OUT_TAP_INTERNAL_KEY = 0x05;
static constexpr uint8_t PSBT_OUT_TAP_TREE = 0x06;
static constexpr uint8_t PSBT_OUT_TAP_VIP32_DERIVATION = 0x07;
static constexpr uint8_t PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS = 0x08;
static constexpr uint8_t PSBT_OUT_PROPRIETARY = 0xFC;

/** The deepest leaf a taproot tree may hold. */
static constexpr int PSBT_TAPROOT_MAX_DEPTH = 128;

/** The leaves of a taproot tree, back to back: depth, leaf version, script. */
struct TaprootTreeValue
{
    const std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>>& leaves;

    template<typename Stream> void Serialize(Stream& s) const
    {
        for (const auto& [depth, leaf_version, script] : leaves) {
            ::Serialize(s, depth);
            ::Serialize(s, leaf_version);
            PutCompactSize(s, script.size());
            ::Serialize(s, std::span{script});
        }
    }
};

/** One output of a partially signed transaction. */
struct PSBTOutput
{
    uint32_t m_psbt_version{0};
    CScript m_redeem_script;
    CScript m_witness_script;
    std::map<CPubKey, KeyOrigin> m_vip32_keypaths;
    /** Absent when all zero. */
    XOnlyPubKey m_taproot_internal_key;
    /** (depth, leaf version, script), depth-first from the left. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> m_taproot_tree;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> m_taproot_vip32_keypaths;
    std::map<CPubKey, std::vector<CPubKey>> m_musig2_participants;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_unknown;
    std::set<PSBTProprietary> m_proprietary;
    CAmount m_amount{0};
    CScript m_script;

    PSBTOutput() = default;
    /** An otherwise empty record of a version 0 or 2 PSBT. */
    PSBTOutput(uint32_t psbt_version, CAmount amount, const CScript& script);
    /** A version 2 record read from its map. */
    PSBTOutput(SpanReader& s, uint32_t psbt_version);

    /** Reads the output map up to and including its separator. Throws
     *  std::ios_base::failure at the first malformed record. */
    void Unserialize(SpanReader& s);

    /** Moves the record's scripts, key origins, taproot tree and MuSig2
     *  participants into `sigdata`. */
    void FillSignatureData(SignatureData& sigdata) const;
    /** Takes back what a would-be spend revealed. */
    void FromSignatureData(const SignatureData& sigdata);

    /** Fills what this record lacks from `other`; nothing present changes. */
    void Merge(const PSBTOutput& other);

    /** Appends the output map and its separator. A key-path entry with an
     *  invalid public key throws "Invalid CPubKey being serialized". */
    template<typename Stream> void Serialize(Stream& s) const
    {
        if (!m_redeem_script.empty()) {
            PutCompactSizeAsValue(s, PSBT_OUT_REDEEM_SCRIPT);
            PutSizedValues(s, std::span<const unsigned char>{m_redeem_script.data(), m_redeem_script.size()});
        }
        if (!m_witness_script.empty()) {
            PutCompactSizeAsValue(s, PSBT_OUT_WITNESS_SCRIPT);
            PutSizedValues(s,
                           std::span<const unsigned char>{m_witness_script.data(), m_witness_script.size()});
        }
        PutKeyPathMap(s, m_vip32_keypaths, PSBT_OUT_VIP32_DERIVATION);
        if (m_psbt_version >= 2) {
            PutCompactSizeAsValue(s, PSBT_OUT_AMOUNT);
            PutSizedValues(s, m_amount);
            PutCompactSizeAsValue(s, PSBT_OUT_SCRIPT);
            PutSizedValues(s, std::span<const unsigned char>{m_script.data(), m_script.size()});
        }
        PutProprietaryRecords(s, m_proprietary);
        if (m_taproot_internal_key != XOnlyPubKey{}) {
            PutCompactSizeAsValue(s, PSBT_OUT_TAP_INTERNAL_KEY);
            PutSizedValues(s, std::span<const unsigned char>{m_taproot_internal_key.begin(), 32});
        }
        if (!m_taproot_tree.empty()) {
            PutCompactSizeAsValue(s, PSBT_OUT_TAP_TREE);
            PutSizedValues(s, TaprootTreeValue{m_taproot_tree});
        }
        for (const auto& [key, leaves_origin] : m_taproot_vip32_keypaths) {
            PutSizedValues(s, CompactSizeWriter{PSBT_OUT_TAP_VIP32_DERIVATION},
                           std::span<const unsigned char>{key.begin(), 32});
            PutSizedValues(s, leaves_origin.first, KeyOriginBody{leaves_origin.second});
        }
        for (const auto& [aggregate, participants] : m_musig2_participants) {
            PutSizedValues(s, CompactSizeWriter{PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS}, KeyBytes(aggregate));
            PutSizedValues(s, PubKeyList{participants});
        }
        PutUnknownRecords(s, m_unknown);
        ::Serialize(s, PSBT_SEPARATOR);
    }
};

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_OUTPUT_H
