/*
 * Builds one output of a partially signed transaction, either from an amount and script or by
 * reading its key-value map. ReadPSBTMap drives the reading: it rejects duplicate keys, decodes
 * each key type and calls the handler in Unserialize, which checks the key length and stores the
 * value in the matching field. Failures in the data throw std::ios_base::failure, while an
 * unsupported version given to a constructor is an assertion. Fields read before a failure stay
 * set, so an output whose reading threw should be discarded.
 */
#include <common/script/psbt_output.h>

#include <common/script/psbt_map.h>
#include <common/script/taproot.h>
#include <consensus/script/interpreter.h>
#include <util/base/check.h>

#include <ios>
#include <utility>

namespace {

const PSBTMapMessages OUTPUT_MAP_MESSAGES{
    .separator_missing = "Separator is missing at the end of an output map",
    .duplicate_key = "Duplicate Key, output key \"%s\" already provided",
};

void Fail(const char* message) { throw std::ios_base::failure(message); }

//! The leaves of a taproot tree value, checked to form one complete tree.
std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> ReadTaprootTree(SpanReader& s)
{
    const std::vector<unsigned char> value{ReadPSBTBytes(s)};
    if (value.empty()) Fail("Output Taproot tree must not be empty");
    SpanReader leaves{std::span{value}};
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tree;
    // The builder only checks the shape; the leaves are kept as listed.
    TaprootBuilder builder;
    while (!leaves.empty()) {
        uint8_t depth;
        uint8_t leaf_version;
        // Each leaf is a depth byte, a leaf version byte and a length-prefixed script, listed one
        // after another until the value is used up.
        leaves >> depth >> leaf_version;
        std::vector<unsigned char> script{ReadPSBTBytes(leaves)};
        // The depth is checked before the leaf reaches the builder, so that an excessive depth
        // gets its own message.
        if (depth > PSBT_TAPROOT_MAX_DEPTH)
            Fail("Output Taproot tree has as leaf greater than Taproot maximum depth");
        if ((leaf_version & ~TAPROOT_LEAF_MASK) != 0) {
            Fail("Output Taproot tree has a leaf with an invalid leaf version");
        }
        builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
        tree.emplace_back(depth, leaf_version, std::move(script));
    }
    // Completeness can be judged only after the last leaf. Depths 1, 2, 2 fill a tree, whereas 1,
    // 2 leave a branch open.
    if (!builder.IsComplete()) Fail("Output Taproot tree is malformed");
    return tree;
}

} // namespace

PSBTOutput::PSBTOutput(uint32_t psbt_version, CAmount amount, const CScript& script)
    : m_psbt_version{psbt_version}, m_amount{amount}, m_script{script}
{
    Assert(m_psbt_version == 0 || m_psbt_version == 2);
}

PSBTOutput::PSBTOutput(SpanReader& s, uint32_t psbt_version) : m_psbt_version{psbt_version}
{
    // A version 0 map may not carry the amount and script, so such an output has to get them
    // through the other constructor.
    Assert(m_psbt_version == 2);
    Unserialize(s);
}

void PSBTOutput::Unserialize(SpanReader& s)
{
    // Flags record presence because the values cannot: an amount of zero or an empty script may
    // have been given explicitly.
    bool seen_amount{false};
    bool seen_script{false};
    // Each case must consume exactly its value from `s`, or the next key would be read from the
    // wrong place.
    ReadPSBTMap(s, OUTPUT_MAP_MESSAGES, [&](const PSBTRecordKey& key) {
        switch (key.type) {
        case PSBT_OUT_REDEEM_SCRIPT:
            CheckPSBTKeySize("Output redeemScript", key.bytes, 1);
            // The script's own length prefix serves as the value length, so no ReadFramed is
            // needed here.
            s >> m_redeem_script;
            break;
        case PSBT_OUT_WITNESS_SCRIPT:
            CheckPSBTKeySize("Output witnessScript", key.bytes, 1);
            s >> m_witness_script;
            break;
        case PSBT_OUT_VIP32_DERIVATION:
            DeserializeHDKeypaths(key, s, m_vip32_keypaths);
            break;
        case PSBT_OUT_AMOUNT:
            CheckPSBTKeySize("Output Amount", key.bytes, 1);
            if (m_psbt_version == 0) Fail("Output amount is not allowed in PSBTv0");
            ReadFramed(s, m_amount);
            seen_amount = true;
            break;
        case PSBT_OUT_SCRIPT:
            CheckPSBTKeySize("Output Script", key.bytes, 1);
            if (m_psbt_version == 0) Fail("Output script is not allowed in PSBTv0");
            s >> m_script;
            seen_script = true;
            break;
        case PSBT_OUT_TAP_INTERNAL_KEY:
            CheckPSBTKeySize("Output Taproot Internal Key", key.bytes, 1);
            ReadFramedValue(s, [&](SpanReader& r) { m_taproot_internal_key = ReadXOnlyPubKey(r); });
            break;
        case PSBT_OUT_TAP_TREE:
            CheckPSBTKeySize("Output Taproot Tree Key", key.bytes, 1);
            m_taproot_tree = ReadTaprootTree(s);
            break;
        case PSBT_OUT_TAP_VIP32_DERIVATION: {
            // One type byte and a 32-byte x-only key make 33.
            CheckPSBTKeySize("Output Taproot VIP32 Keypath", key.bytes, 33);
            const XOnlyPubKey xonly{ReadXOnlyPubKey(key.data)};
            m_taproot_vip32_keypaths.emplace(
                xonly, ReadTaprootKeyOrigin(s, "Output Taproot VIP32 keypath has an invalid length"));
            break;
        }
        case PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS:
            // One type byte and a 33-byte aggregate key make 34.
            CheckPSBTKeySize("Output MuSig2 Participants Pubkeys", key.bytes, 34);
            DeserializeMuSig2Participants(key.data, s, m_musig2_participants, "Output");
            break;
        case PSBT_OUT_PROPRIETARY:
            ReadPSBTProprietary(s, key, m_proprietary);
            break;
        default:
            ReadPSBTUnknown(s, key, m_unknown);
            break;
        }
    });
    // Records may come in any order, so required fields are tested once the separator has been
    // reached.
    if (m_psbt_version == 2) {
        if (!seen_amount) Fail("Output amount is required in PSBTv2");
        if (!seen_script) Fail("Output script is required in PSBTv2");
    }
}
