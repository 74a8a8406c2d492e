/*
 * Pins down the exact bytes that a PSBT input is written as. Expected records are put together
 * from hex by small helpers that do not use the writer, then compared with the stream output. One
 * builder fills a broad set of fields, and the tests vary its result by copying, finalising or
 * clearing parts. Others start from an empty input to look at version 2 fields, absent values, key
 * lengths and a write that fails midway.
 */
#include <common/script/psbt.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/key_origin_builders.h>
#include <test/fixtures/stream_checks.h>
#include <test/fixtures/transaction_builders.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using test_stream::ExpectStreamFailure;
using test_stream::Repeat;
using test_keys::Origin;

// The strings below are built from this one when the program starts, so it has to stay first. G is
// 02 plus x, 33 bytes; G_UNCOMPRESSED is 04 plus x and y, 65 bytes.
const std::string G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G = "02" + G_X;
const std::string G2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string G_UNCOMPRESSED = "04" + G_X + "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

/** The CompactSize of n in hex, worked out apart from the writer under test. */
std::string CompactHex(size_t n)
{
    // Lengths below 253 take one byte; larger ones take fd and two bytes, low byte first, so 300 =
    // 0x012c gives fd2c01. Two bytes hold at most 65535, so n must not exceed that.
    if (n < 253) return BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(n)});
    return "fd" + BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
}

/** One record: length-prefixed key and length-prefixed value, from hex. */
std::string Record(const std::string& key, const std::string& value)
{
    // Two hex digits make one byte, hence the halved sizes. Record("05", "51") gives 01 05 01 51,
    // and an empty value still has its length byte: Record("19", "") gives 01 19 00.
    return CompactHex(key.size() / 2) + key + CompactHex(value.size() / 2) + value;
}

std::string Written(const PSBTInput& input)
{
    DataStream s;
    s << input;
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

CPubKey Key(const std::string& hex) { return CPubKey{HexToBytes(hex)}; }
std::vector<unsigned char> Bytes(const std::string& hex) { return HexToBytes(hex); }
// Filling all 32 bytes with one value makes the hash read the same in either byte order, so the
// expected hex needs no reversal.
uint256 Hash32(uint8_t fill) { return uint256{std::vector<uint8_t>(32, fill)}; }
std::string Hash32Hex(uint8_t fill) { return Repeat(BytesToHex(std::vector<uint8_t>{fill}), 32); }
XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey{Bytes(hex)}; }

TEST(PSBTInput, EmptyInputIsTheSeparatorAlone)
{
    EXPECT_EQ(Written(PSBTInput{}), "00");
    PSBTInput v2;
    v2.m_psbt_version = 2;
    // Version 2 writes the previous txid and output index even at their defaults, so its empty
    // input is more than the separator.
    EXPECT_EQ(Written(v2), Record("0e", Repeat("00", 32)) + Record("0f", "00000000") + "00");
}

/** Every non-final field set, one entry each (two where order matters). */
PSBTInput FullInput(std::mt19937_64& rng, CMutableTransaction& prev)
{
    PSBTInput in;
    // The witness is asked for on purpose: the UTXO record must leave it out, which would go
    // untested with a transaction that has none.
    prev = test_tx::RandomTransaction(rng, /*witness=*/true);
    in.m_non_witness_utxo = MakeTransactionRef(prev);
    // The amount 0 checks that a zero value is not taken for an absent UTXO. The script is 2 + 20
    // = 22 bytes, hence the 16 in the expected record.
    in.m_witness_utxo = CTxOut{0, CScript{Bytes("0014" + Repeat("11", 20))}};
    PSBTInputDetails& details{in.MutableDetails()};
    details.m_partial_sigs[Key(G_UNCOMPRESSED).ComputeKeyID()] = {Key(G_UNCOMPRESSED),
                                                                              Bytes("3006020101020101")};
    // Negative to show that the four bytes are written as they are: -2 becomes feffffff, low byte
    // first.
    in.m_sighash_type = -2;
    details.m_redeem_script = CScript{Bytes("0020" + Repeat("22", 32))};
    details.m_witness_script = CScript{Bytes("51")};
    details.m_vip32_keypaths[Key(G2)] = Origin("d34db33f", {0x80000000});
    details.m_ripemd160_preimages[uint160{std::vector<uint8_t>(20, 0xa1)}] = Bytes("01");
    details.m_sha256_preimages[Hash32(0xa2)] = Bytes("0202");
    details.m_hash160_preimages[uint160{std::vector<uint8_t>(20, 0xa3)}] = Bytes("03");
    details.m_hash256_preimages[Hash32(0xa4)] = Bytes("04");
    details.m_taproot_key_path_sig = Bytes(Repeat("5a", 64));
    details.m_taproot_script_path_sigs[{XOnly(G_X), Hash32(0xb1)}] = Bytes(Repeat("5b", 65));
    // Two control blocks for one leaf, 65 and 33 bytes long, given with the longer first so that
    // the order written is seen to come from sorting.
    details.m_taproot_leaf_scripts[{Bytes("ac"), 0xc0}] = {Bytes("c1" + G_X + Repeat("cc", 32)),
                                                                       Bytes("c0" + G_X)};
    // The leaf hashes are given as d2, d1 and expected as d1, d2, since they are held sorted.
    details.m_taproot_vip32_keypaths[XOnly(G_X)] = {{Hash32(0xd2), Hash32(0xd1)},
                                                                Origin("0a0b0c0d", {5})};
    details.m_taproot_internal_key = XOnly(G_X);
    details.m_taproot_merkle_root = Hash32(0xe1);
    // G2 stands before G although it would sort after it, so a writer that sorted the participants
    // would fail the test.
    details.m_musig2_participants[Key(G)] = {Key(G2), Key(G)};
    details.m_musig2_pubnonces[{Key(G), uint256{}}][Key(G2)] = Bytes(Repeat("66", 66));
    details.m_musig2_pubnonces[{Key(G), Hash32(0xf1)}][Key(G)] = Bytes(Repeat("67", 66));
    details.m_musig2_partial_sigs[{Key(G), uint256{}}][Key(G2)] = Hash32(0x77);
    // The third argument is the whole record key: type fc, a one-byte identifier length, the
    // identifier aa and subtype 1. It has to agree with the first two arguments.
    details.m_proprietary.insert(
        PSBTProprietary{1, Bytes("aa"), Bytes("fc01aa01"), Bytes("beef")});
    details.m_unknown[Bytes("09ff")] = Bytes("00");
    details.m_unknown[Bytes("19")] = Bytes("");
    return in;
}

TEST(PSBTInput, RecordOrderAndForms)
{
    // A fixed seed gives the same previous transaction on each run, so a failure can be repeated.
    std::mt19937_64 rng{7};
    CMutableTransaction prev;
    const PSBTInput in = FullInput(rng, prev);
    const std::string prev_hex = BytesToHex(test_tx::SerializeWith(prev, TX_FORM_LEGACY));

    // Types rise from 00 to 1c, followed by proprietary records, unknown records and the
    // separator. Integers are low byte first, so path step 0x80000000 reads 00000080. Adjacent
    // literals such as "ac" "c0" join before any + is applied.
    const std::string expected =
        Record("00", prev_hex) +                                                  // no witness data
        Record("01", "0000000000000000" "16" "0014" + Repeat("11", 20)) +         // amount 0 is present
        Record("02" + G_UNCOMPRESSED, "3006020101020101") +                       //
        Record("03", "feffffff") +                                                //
        Record("04", "0020" + Repeat("22", 32)) + Record("05", "51") +             //
        Record("06" + G2, "d34db33f" "00000080") +                                //
        Record("0a" + Repeat("a1", 20), "01") + Record("0b" + Hash32Hex(0xa2), "0202") +
        Record("0c" + Repeat("a3", 20), "03") + Record("0d" + Hash32Hex(0xa4), "04") +
        Record("13", Repeat("5a", 64)) +                                          //
        Record("14" + G_X + Hash32Hex(0xb1), Repeat("5b", 65)) +                  //
        Record("15" "c0" + G_X, "ac" "c0") +                                      // shortest control block first
        Record("15" "c1" + G_X + Repeat("cc", 32), "ac" "c0") +                   //
        Record("16" + G_X, "02" + Hash32Hex(0xd1) + Hash32Hex(0xd2) + "0a0b0c0d" "05000000") +
        Record("17", G_X) + Record("18", Hash32Hex(0xe1)) +                       //
        Record("1a" + G, G2 + G) +                                                // participants in list order
        Record("1b" + G2 + G, Repeat("66", 66)) +                                 // zero leaf hash: no hash
        Record("1b" + G + G + Hash32Hex(0xf1), Repeat("67", 66)) +                //
        Record("1c" + G2 + G, Hash32Hex(0x77)) +                                  //
        Record("fc01aa01", "beef") +                                              // proprietary, then unknown
        Record("09ff", "00") + Record("19", "") +                                 //
        "00";
    EXPECT_EQ(Written(in), expected);
}

TEST(PSBTInput, CopiesOwnTheirDetails)
{
    std::mt19937_64 rng{11};
    CMutableTransaction prev;
    const PSBTInput source = FullInput(rng, prev);
    const std::string written = Written(source);

    // A copy, by construction and by assignment, writes the same bytes and
    // changes apart from its source.
    PSBTInput copy{source};
    PSBTInput assigned;
    assigned = source;
    EXPECT_EQ(Written(copy), written);
    EXPECT_EQ(Written(assigned), written);
    // Changes the copies in different ways, by replacing, adding and clearing, so that details
    // shared with the source would show in its bytes.
    copy.MutableDetails().m_redeem_script = CScript{Bytes("52")};
    copy.MutableDetails().m_unknown[Bytes("09ee")] = Bytes("01");
    assigned.MutableDetails().m_partial_sigs.clear();
    EXPECT_EQ(Written(source), written);
    EXPECT_NE(Written(copy), written);
    EXPECT_NE(Written(assigned), written);

    // Assigning a record without details drops the target's.
    assigned = PSBTInput{};
    // Assignment has to remove the old block, not merely keep it when the source has none;
    // otherwise the former signing data would still be written.
    EXPECT_FALSE(assigned.HasDetails());
    EXPECT_EQ(Written(assigned), "00");

    // Moving keeps the bytes.
    const std::string copy_written = Written(copy);
    PSBTInput moved{std::move(copy)};
    EXPECT_EQ(Written(moved), copy_written);
}

TEST(PSBTInput, EmptyDetailsWriteNothing)
{
    // A block made but left empty writes what a record without one writes,
    // in both versions, with and without a sighash type.
    for (const uint32_t version : {0U, 2U}) {
        for (const bool sighash : {false, true}) {
            PSBTInput plain{version, Txid::FromUint256(Hash32(0x31)), 4, 0xfffffffdU};
            plain.m_witness_utxo = CTxOut{5000, CScript{Bytes("51")}};
            if (sighash) plain.m_sighash_type = 0x83;
            PSBTInput with_block{plain};
            // Merely asking for mutable details creates the block, even though the result is
            // unused. Code that only reads should use Details instead, which the HasDetails checks
            // below tell apart.
            with_block.MutableDetails();
            EXPECT_FALSE(plain.HasDetails());
            EXPECT_TRUE(with_block.HasDetails());
            EXPECT_EQ(Written(with_block), Written(plain)) << version << sighash;
            EXPECT_FALSE(with_block.IsFinalized());
        }
    }
}

TEST(PSBTInput, MuSig2KeyLengths)
{
    PSBTInput in;
    in.MutableDetails().m_musig2_pubnonces[{Key(G), uint256{}}][Key(G2)] = Bytes(Repeat("66", 66));
    // The first byte written is the length of the record key: 1 type byte and two 33-byte keys
    // make 67 = 0x43. A zero leaf hash adds nothing.
    EXPECT_EQ(Written(in).substr(0, 2), "43") << "1 + 33 + 33";
    // Cleared so that the new entry is the only record and its length is again the first byte.
    in.MutableDetails().m_musig2_pubnonces.clear();
    in.MutableDetails().m_musig2_pubnonces[{Key(G), Hash32(1)}][Key(G2)] = Bytes(Repeat("66", 66));
    // A leaf hash that is not zero adds 32 bytes: 67 + 32 = 99 = 0x63.
    EXPECT_EQ(Written(in).substr(0, 2), "63") << "1 + 33 + 33 + 32";
}

// Once an input has a final script or witness, only the UTXOs, the final fields and the
// proprietary and unknown records are written. The builder sets the signing fields so that their
// absence can be seen.
TEST(PSBTInput, FinalizedInputDropsItsSigningData)
{
    std::mt19937_64 rng{8};
    CMutableTransaction prev;
    PSBTInput in = FullInput(rng, prev);
    const std::string prev_hex = BytesToHex(test_tx::SerializeWith(prev, TX_FORM_LEGACY));
    const std::string utxos = Record("00", prev_hex) + Record("01", "0000000000000000" "16" "0014" + Repeat("11", 20));
    const std::string tail = Record("fc01aa01", "beef") + Record("09ff", "00") + Record("19", "") + "00";

    PSBTInput by_script = in;
    by_script.MutableDetails().m_final_script_sig = CScript{Bytes("0051")};
    EXPECT_EQ(Written(by_script), utxos + Record("07", "0051") + tail);

    PSBTInput by_witness = in;
    // The first stack item is empty and still counts: the value starts with 02 for two items, then
    // 00, then fd2c01 for 300 bytes. In all it is 1 + 1 + 3 + 300 = 305 bytes long.
    by_witness.MutableDetails().m_final_script_witness.stack = {Bytes(""), Bytes(Repeat("ab", 300))};
    EXPECT_EQ(Written(by_witness), utxos + Record("08", "02" "00" "fd2c01" + Repeat("ab", 300)) + tail);

    // Either final field is enough to finalise the input; with both set, the script comes before
    // the witness.
    PSBTInput both = by_script;
    both.MutableDetails().m_final_script_witness = by_witness.MutableDetails().m_final_script_witness;
    EXPECT_EQ(Written(both),
              utxos + Record("07", "0051") + Record("08", "02" "00" "fd2c01" + Repeat("ab", 300)) + tail);
}

TEST(PSBTInput, VersionTwoFields)
{
    PSBTInput in;
    in.m_previous_txid = Txid::FromUint256(Hash32(0x31));
    // Four different bytes make the order visible: 0x01020304 is written as 04030201.
    in.m_previous_output_index = 0x01020304;
    in.m_sequence = 0xfffffffd;
    in.m_required_time_locktime = 500000000;
    in.m_required_height_locktime = 1;
    in.MutableDetails().m_unknown[Bytes("1d")] = Bytes("01");

    // Version 0 never writes them, whatever the fields hold.
    EXPECT_EQ(Written(in), Record("1d", "01") + "00");

    // Only the version changes, so the extra records come from fields that were already set. Of
    // the lock times, 500000000 = 0x1dcd6500 is written as 0065cd1d.
    in.m_psbt_version = 2;
    const std::string v2 = Record("0e", Hash32Hex(0x31)) + Record("0f", "04030201") + Record("10", "fdffffff") +
                           Record("11", "0065cd1d") + Record("12", "01000000");
    EXPECT_EQ(Written(in), v2 + Record("1d", "01") + "00");

    // The sequence and the lock times are optional and vanish when reset, while the txid and index
    // stay. The height remains, which shows that each lock time is written independently of the
    // other.
    in.m_sequence.reset();
    in.m_required_time_locktime.reset();
    EXPECT_EQ(Written(in), Record("0e", Hash32Hex(0x31)) + Record("0f", "04030201") + Record("12", "01000000") +
                               Record("1d", "01") + "00");
}

TEST(PSBTInput, AbsentFields)
{
    PSBTInput in;
    // These fields have no separate flag for presence: a null output, a null key and a zero hash
    // each stand for absent.
    in.m_witness_utxo.SetNull();
    in.MutableDetails().m_taproot_internal_key = XOnlyPubKey{};
    in.MutableDetails().m_taproot_merkle_root = uint256{};
    in.m_sighash_type.reset();
    EXPECT_EQ(Written(in), "00");
    // The hash type is optional instead, so 0 is a value of its own and is written, while a reset
    // one is not.
    in.m_sighash_type = 0;
    EXPECT_EQ(Written(in), Record("03", "00000000") + "00");
}

TEST(PSBTInput, InvalidKeyPathKeyFails)
{
    PSBTInput in;
    in.MutableDetails().m_vip32_keypaths[Key(G)] = Origin("01020304", {});
    // A default key is not valid and cannot be written. It sorts after G, so the record of G is
    // already out when the failure comes.
    in.MutableDetails().m_vip32_keypaths[CPubKey{}] = Origin("01020304", {});
    DataStream s;
    ExpectStreamFailure([&] { s << in; }, "Invalid CPubKey being serialized");
    // A failed write does not undo what went before: the stream keeps the complete record of G,
    // whose value is the bare fingerprint because the path is empty.
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{s.data(), s.size()}), Record("06" + G, "01020304"));
}

} // namespace
