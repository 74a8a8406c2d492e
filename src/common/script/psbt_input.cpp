/*
 * Decodes one input map of a serialized partially signed transaction into a PSBTInput, and gives
 * that class deep copying and details allocated on demand. Both reading constructors end in Read,
 * which gives ReadPSBTMap a callback that switches on the record type, checks the key's size,
 * decodes the value and stores it. A malformed record throws std::ios_base::failure, so no
 * half-read object leaves a constructor. Rarely held fields go into a PSBTInputDetails that
 * MutableDetails creates at first use. The presence of the txid and output index can be judged
 * only once the whole map has been read.
 */
#include <common/script/psbt.h>

#include <common/script/psbt_map.h>
#include <consensus/script/interpreter.h>
#include <util/base/check.h>

#include <ios>
#include <utility>

namespace {

const PSBTMapMessages INPUT_MAP_MESSAGES{
    .separator_missing = "Separator is missing at the end of an input map",
    .duplicate_key = "Duplicate Key, input key \"%s\" already provided",
};

void Fail(const char* message) { throw std::ios_base::failure(message); }

//! A signature with its hash-type byte under strict DER and strict
//! encoding; the empty one fails here too.
void CheckPartialSignature(const std::vector<unsigned char>& sig)
{
    // The interpreter's encoding check accepts an empty signature, so emptiness needs its own
    // test. No script error is requested, as every failure gives the same message.
    if (sig.empty() ||
        !ValidateSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_STRICTENC, nullptr)) {
        Fail("Signature is not a valid encoding");
    }
}

// Accepts exactly 64 or 65 bytes: a Schnorr signature, optionally followed by a hash-type byte.
// The two messages let the caller name the record and the direction of the mismatch.
void CheckSchnorrLength(const std::vector<unsigned char>& sig, const char* shorter, const char* longer)
{
    if (sig.size() < 64) Fail(shorter);
    if (sig.size() > 65) Fail(longer);
}

//! Reads a framed uint32 of a version 2 record, refused in version 0.
uint32_t ReadVersion2Number(SpanReader& s, const PSBTRecordKey& key, const char* description,
                            uint32_t version, const char* v0_message)
{
    // The key must be the type byte alone. This runs before the version test, so a key of the
    // wrong size is reported as such in either version.
    CheckPSBTKeySize(description, key.bytes, 1);
    if (version == 0) Fail(v0_message);
    uint32_t value;
    ReadFramed(s, value);
    return value;
}

} // namespace

PSBTInput::PSBTInput(SpanReader& s, uint32_t psbt_version) : m_psbt_version{psbt_version}
{
    Assert(m_psbt_version == 2);
    Read(s, nullptr);
}

// Offers `utxo` as the place for the previous transaction. When the in-place reader accepts the
// bytes, `utxo` is filled and m_non_witness_utxo stays null; otherwise the general path stores a
// shared transaction in m_non_witness_utxo. A caller must therefore look at both.
PSBTInput::PSBTInput(SpanReader& s, uint32_t psbt_version, UnhashedTransaction& utxo)
    : m_psbt_version{psbt_version}
{
    Assert(m_psbt_version == 2);
    Read(s, &utxo);
}

// Written by hand because m_details is uniquely owned and has to be cloned. A new member must be
// added to this list too, or copies will silently lose it.
PSBTInput::PSBTInput(const PSBTInput& other)
    : m_psbt_version{other.m_psbt_version}, m_previous_output_index{other.m_previous_output_index},
      m_non_witness_utxo{other.m_non_witness_utxo}, m_witness_utxo{other.m_witness_utxo},
      m_previous_txid{other.m_previous_txid}, m_sequence{other.m_sequence},
      m_required_time_locktime{other.m_required_time_locktime},
      m_required_height_locktime{other.m_required_height_locktime}, m_sighash_type{other.m_sighash_type},
      m_details{other.m_details ? std::make_unique<PSBTInputDetails>(*other.m_details) : nullptr}
{}

PSBTInput& PSBTInput::operator=(const PSBTInput& other)
{
    // The copy is completed before this object changes, so a failed allocation leaves the old
    // value intact. The temporary then goes to the move assignment; without one, this line would
    // call itself.
    if (this != &other) *this = PSBTInput{other};
    return *this;
}

// One shared, immutable instance, built on the first call, can stand in for absent details without
// an allocation.
const PSBTInputDetails& PSBTInput::EmptyDetails()
{
    static const PSBTInputDetails empty;
    return empty;
}

// For writing only: the call creates the details if there are none, and m_details stays set even
// if nothing is stored. The reference lasts until m_details is replaced, for example by an
// assignment.
PSBTInputDetails& PSBTInput::MutableDetails()
{
    if (!m_details) m_details = std::make_unique<PSBTInputDetails>();
    return *m_details;
}

void PSBTInput::Read(SpanReader& s, UnhashedTransaction* utxo)
{
    // Presence is tracked apart from the values, since an output index of 0 is legitimate and
    // cannot show whether its record appeared.
    bool seen_txid{false};
    bool seen_index{false};
    // Each case has to consume the record's whole value from `s`; otherwise the next key would be
    // read from the wrong position. `key.bytes` includes the type byte, so a required size of 1
    // means a key with no data after its type.
    ReadPSBTMap(s, INPUT_MAP_MESSAGES, [&](const PSBTRecordKey& key) {
        switch (key.type) {
        case PSBT_IN_NON_WITNESS_UTXO:
            CheckPSBTKeySize("Input Non-witness UTXO", key.bytes, 1);
            m_non_witness_utxo = utxo ? ReadFramedUnhashedTransaction(s, *utxo) : ReadFramedSharedTransaction(s);
            break;
        case PSBT_IN_WITNESS_UTXO:
            CheckPSBTKeySize("Input Witness UTXO", key.bytes, 1);
            ReadFramedTxOut(s, m_witness_utxo);
            break;
        case PSBT_IN_PARTIAL_SIG: {
            // One type byte plus a 33-byte compressed or 65-byte uncompressed key, so 34 or 66
            // bytes.
            if (key.bytes.size() != CPubKey::COMPRESSED_SIZE + 1 && key.bytes.size() != CPubKey::SIZE + 1) {
                Fail("Size of key was not the expected size for the type partial signature pubkey");
            }
            const CPubKey pubkey{ReadPSBTPubKey(key)};
            std::vector<unsigned char> sig{ReadPSBTBytes(s)};
            CheckPartialSignature(sig);
            // Indexed by key hash, with the full public key kept beside the signature because the
            // hash cannot give it back.
            MutableDetails().m_partial_sigs.emplace(pubkey.ComputeKeyID(),
                                                    std::make_pair(pubkey, std::move(sig)));
            break;
        }
        case PSBT_IN_SIGHASH_TYPE: {
            CheckPSBTKeySize("Input Sighash Type", key.bytes, 1);
            int32_t type;
            ReadFramed(s, type);
            m_sighash_type = type;
            break;
        }
        case PSBT_IN_REDEEM_SCRIPT:
            CheckPSBTKeySize("Input redeemScript", key.bytes, 1);
            // A script's own serialization is a CompactSize length and its bytes, which is already
            // the framing of a value, so no extra framing is read.
            s >> MutableDetails().m_redeem_script;
            break;
        case PSBT_IN_WITNESS_SCRIPT:
            CheckPSBTKeySize("Input witnessScript", key.bytes, 1);
            s >> MutableDetails().m_witness_script;
            break;
        case PSBT_IN_VIP32_DERIVATION:
            DeserializeHDKeypaths(key, s, MutableDetails().m_vip32_keypaths);
            break;
        case PSBT_IN_FINAL_SCRIPTSIG:
            CheckPSBTKeySize("Input Final scriptSig", key.bytes, 1);
            s >> MutableDetails().m_final_script_sig;
            break;
        case PSBT_IN_FINAL_SCRIPTWITNESS:
            CheckPSBTKeySize("Input Final scriptWitness", key.bytes, 1);
            // Unlike a script, the witness stack begins with an item count, so the value's length
            // has to be read separately around it.
            ReadFramed(s, MutableDetails().m_final_script_witness.stack);
            break;
        case PSBT_IN_RIPEMD160:
        case PSBT_IN_HASH160: {
            // The type byte and a 20-byte hash make 21; the 32-byte hashes of the next case make
            // 33.
            CheckPSBTKeySize(key.type == PSBT_IN_RIPEMD160 ? "Input RIPEMD160 Preimage"
                                                           : "Input Hash160 Preimage",
                             key.bytes, 21);
            uint160 hash;
            key.data >> hash;
            auto& preimages{key.type == PSBT_IN_RIPEMD160 ? MutableDetails().m_ripemd160_preimages
                                                          : MutableDetails().m_hash160_preimages};
            preimages.emplace(hash, ReadPSBTBytes(s));
            break;
        }
        case PSBT_IN_SHA256:
        case PSBT_IN_HASH256: {
            CheckPSBTKeySize(key.type == PSBT_IN_SHA256 ? "Input SHA256 Preimage" : "Input Hash256 Preimage",
                             key.bytes, 33);
            uint256 hash;
            key.data >> hash;
            auto& preimages{key.type == PSBT_IN_SHA256 ? MutableDetails().m_sha256_preimages
                                                       : MutableDetails().m_hash256_preimages};
            preimages.emplace(hash, ReadPSBTBytes(s));
            break;
        }
        case PSBT_IN_PREVIOUS_TXID: {
            CheckPSBTKeySize("Input Previous TXID", key.bytes, 1);
            if (m_psbt_version == 0) Fail("Previous txid is not allowed in PSBTv0");
            uint256 txid;
            ReadFramed(s, txid);
            m_previous_txid = Txid::FromUint256(txid);
            seen_txid = true;
            break;
        }
        case PSBT_IN_OUTPUT_INDEX:
            m_previous_output_index =
                ReadVersion2Number(s, key, "Input Previous Output's Index", m_psbt_version,
                                   "Previous output's index is not allowed in PSBTv0");
            seen_index = true;
            break;
        case PSBT_IN_SEQUENCE:
            m_sequence = ReadVersion2Number(s, key, "Input Sequence", m_psbt_version,
                                            "Sequence is not allowed in PSBTv0");
            break;
        case PSBT_IN_REQUIRED_TIME_LOCKTIME: {
            const uint32_t locktime{
                ReadVersion2Number(s, key, "Input Required Time Based Locktime", m_psbt_version,
                                   "Required time based locktime is not allowed in PSBTv0")};
            // Lock times below the threshold mean block heights, the rest mean timestamps. So
            // 499999999 is refused here but accepted as a height, and 500000000 the other way
            // round.
            if (locktime < LOCKTIME_THRESHOLD)
                Fail("Required time based locktime is invalid (less than 500000000)");
            m_required_time_locktime = locktime;
            break;
        }
        case PSBT_IN_REQUIRED_HEIGHT_LOCKTIME: {
            const uint32_t locktime{
                ReadVersion2Number(s, key, "Input Required Height Based Locktime", m_psbt_version,
                                   "Required height based locktime is not allowed in PSBTv0")};
            if (locktime >= LOCKTIME_THRESHOLD) {
                Fail("Required height based locktime is invalid (greater than or equal to 500000000)");
            }
            // Height 0 would require nothing, so it is refused. The time-based record needs no
            // such test, as its lower bound already excludes 0.
            if (locktime == 0) Fail("Required height based locktime is invalid (0)");
            m_required_height_locktime = locktime;
            break;
        }
        case PSBT_IN_TAP_KEY_SIG:
            CheckPSBTKeySize("Input Taproot Key Path Signature", key.bytes, 1);
            MutableDetails().m_taproot_key_path_sig = ReadPSBTBytes(s);
            // The value is checked after it is stored; a failure throws out of the constructor, so
            // the bad signature vanishes with the object.
            CheckSchnorrLength(MutableDetails().m_taproot_key_path_sig,
                               "Input Taproot key path signature is shorter than 64 bytes",
                               "Input Taproot key path signature is longer than 65 bytes");
            break;
        case PSBT_IN_TAP_SCRIPT_SIG: {
            // One type byte, a 32-byte x-only key and a 32-byte leaf hash, read in that order from
            // the key data.
            CheckPSBTKeySize("Input Taproot Script Path Signature", key.bytes, 65);
            const XOnlyPubKey xonly{ReadXOnlyPubKey(key.data)};
            uint256 leaf_hash;
            key.data >> leaf_hash;
            std::vector<unsigned char> sig{ReadPSBTBytes(s)};
            CheckSchnorrLength(sig, "Input Taproot script path signature is shorter than 64 bytes",
                               "Input Taproot script path signature is longer than 65 bytes");
            MutableDetails().m_taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf_hash),
                                                                std::move(sig));
            break;
        }
        case PSBT_IN_TAP_LEAF_SCRIPT: {
            // One type byte and the smallest control block of 33 bytes. This must precede the
            // modulo test, which a 2-byte key would pass, since (2 - 2) % 32 is 0.
            if (key.bytes.size() < 34) Fail("Input Taproot leaf script key is not at least 34 bytes");
            // The 2 stands for the type byte and the control byte; what remains is the internal
            // key and Merkle path in 32-byte steps. A 66-byte key passes with 64 % 32 = 0, while
            // 67 leaves 1 and fails.
            if ((key.bytes.size() - 2) % 32 != 0) {
                Fail("Input Taproot leaf script key's control block size is not valid");
            }
            std::vector<unsigned char> script{ReadPSBTBytes(s)};
            // The last byte of the value is the leaf version, so back() and pop_back() below need
            // at least one byte. A one-byte value is accepted and yields an empty script.
            if (script.empty()) Fail("Input Taproot leaf script must be at least 1 byte");
            const int leaf_version{script.back()};
            script.pop_back();
            std::vector<unsigned char> control_block(key.bytes.begin() + 1, key.bytes.end());
            // One script and leaf version may be reached through several control blocks, so they
            // gather in a set under that pair.
            MutableDetails().m_taproot_leaf_scripts[{std::move(script), leaf_version}].insert(
                std::move(control_block));
            break;
        }
        case PSBT_IN_TAP_VIP32_DERIVATION: {
            CheckPSBTKeySize("Input Taproot VIP32 Keypath", key.bytes, 33);
            const XOnlyPubKey xonly{ReadXOnlyPubKey(key.data)};
            // The value holds a count, the leaf hashes and then the key origin, which gets
            // whatever length is left. With one leaf hash and two path steps the length is 45: 33
            // bytes go to count and hash, and 12 to fingerprint and steps.
            MutableDetails().m_taproot_vip32_keypaths.emplace(
                xonly, ReadTaprootKeyOrigin(s, "Input Taproot VIP32 keypath has an invalid length"));
            break;
        }
        case PSBT_IN_TAP_INTERNAL_KEY:
            CheckPSBTKeySize("Input Taproot Internal Key", key.bytes, 1);
            // ReadXOnlyPubKey returns its key instead of filling an argument, so the framing is
            // applied through a callback.
            ReadFramedValue(
                s, [&](SpanReader& r) { MutableDetails().m_taproot_internal_key = ReadXOnlyPubKey(r); });
            break;
        case PSBT_IN_TAP_MERKLE_ROOT:
            CheckPSBTKeySize("Input Taproot Merkle Root", key.bytes, 1);
            ReadFramed(s, MutableDetails().m_taproot_merkle_root);
            break;
        case PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS:
            // One type byte and the 33-byte aggregate key; the participants are 33-byte keys
            // joined in the value, and their order is kept.
            CheckPSBTKeySize("Input MuSig2 Participants Pubkeys", key.bytes, 34);
            DeserializeMuSig2Participants(key.data, s, MutableDetails().m_musig2_participants, "Input");
            break;
        case PSBT_IN_MUSIG2_PUB_NONCE: {
            // One type byte and two 33-byte keys make 67; an optional 32-byte leaf hash brings it
            // to 99.
            if (key.bytes.size() != 67 && key.bytes.size() != 99) {
                Fail("Input musig2 pubnonce key is not expected size of 67 or 99 bytes");
            }
            // The key data names the participant first and the aggregate second, while storage
            // groups by aggregate and leaf hash, then by participant.
            const MuSig2RecordKey record{DeserializeMuSig2ParticipantKey(key.data)};
            std::vector<unsigned char> nonce{ReadPSBTBytes(s)};
            // A public nonce is two compressed points of 33 bytes each.
            if (nonce.size() != 66) Fail("Input musig2 pubnonce value is not 66 bytes");
            MutableDetails().m_musig2_pubnonces[{record.aggregate, record.leaf_hash}].emplace(
                record.participant, std::move(nonce));
            break;
        }
        case PSBT_IN_MUSIG2_PARTIAL_SIG: {
            if (key.bytes.size() != 67 && key.bytes.size() != 99) {
                Fail("Input musig2 partial sig key is not expected size of 67 or 99 bytes");
            }
            const MuSig2RecordKey record{DeserializeMuSig2ParticipantKey(key.data)};
            uint256 partial_sig;
            ReadFramed(s, partial_sig);
            MutableDetails().m_musig2_partial_sigs[{record.aggregate, record.leaf_hash}].emplace(
                record.participant, partial_sig);
            break;
        }
        case PSBT_IN_PROPRIETARY:
            ReadPSBTProprietary(s, key, MutableDetails().m_proprietary);
            break;
        // An unrecognized type is kept with its raw key and value instead of being refused.
        default:
            ReadPSBTUnknown(s, key, MutableDetails().m_unknown);
            break;
        }
    });
    // Absence can be established only here, after the map's last record, because the callback runs
    // only for records that are present.
    if (m_psbt_version == 2) {
        if (!seen_txid) Fail("Previous TXID is required in PSBTv2");
        if (!seen_index) Fail("Previous output's index is required in PSBTv2");
    }
}
