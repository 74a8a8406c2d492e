/*
 * Drives the PSBT decoder and writer with hand-built hex. Small helpers assemble records, maps and
 * whole version 0 or version 2 PSBTs, so a test can change one record and leave the rest valid.
 * That hex is turned into bytes, decoded, and then compared by error text, by decoded fields, or
 * by encoding it again. Because the decoder stops at the first problem it meets, many expectations
 * pin down the order of its checks as well as their wording. The last part covers the callback
 * that runs while records are read, whose scope object must be alive during the decode.
 */
#include <common/script/psbt_transaction.h>

#include <common/script/psbt_map.h>

#include <consensus/primitives/transaction_params.h>
#include <consensus/script/script.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/stream_checks.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_stream::Repeat;

// These strings are built from one another at start-up, in the order they are written here, so a
// string must stay below the ones it uses: G needs G_X, and V2_INPUT needs TXID.
const std::string G_X{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G{"02" + G_X};
const std::string G2{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
//! A strict DER signature (r = 1, s = 1) with hash type ALL.
const std::string SIG{"300602010102010101"};

// A length in compact-size form, for n up to 65535: below 253 one byte, otherwise the marker fd
// and two little-endian bytes. 300 is 0x012c and gives fd2c01. Higher bits of a larger n would be
// cut off by the casts.
std::string Compact(size_t n)
{
    if (n < 253) return BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(n)});
    return "fd" + BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
}

//! One record from the hex of its key and of its value.
std::string Rec(const std::string& key, const std::string& value)
{
    // Two hex digits make a byte, so the stated lengths are half the string sizes, and both
    // strings must hold whole bytes. An empty value gives the length 00 and nothing after it.
    return Compact(key.size() / 2) + key + Compact(value.size() / 2) + value;
}

const std::string MAGIC{"70736274ff"};
//! An extended key record's key up to its public key: version prefix,
//! depth 0, no parent, child 0 and a zero chain code.
const std::string XPUB_PREFIX{"0488b21e"
                              "00"
                              "00000000"
                              "00000000" +
                              Repeat("00", 32)};
// Made of one repeated byte, so it reads the same in either byte order.
const std::string TXID{Repeat("11", 32)};

//! A transaction of one input (TXID:0) and `outputs` outputs of OP_TRUE.
std::string UnsignedTx(int inputs = 1, int outputs = 1, const std::string& input_script = "00")
{
    // input_script is hex with its own length in front: 00 is an empty script, 0151 a script of
    // one byte. An unsigned transaction must have empty input scripts, so the second form serves
    // the case that expects a refusal.
    std::string tx{"02000000" + Compact(inputs)};
    // The input's position is its output index, which keeps the outpoints distinct while they
    // share one TXID. It goes into the lowest byte, so this works for up to 256 inputs.
    for (int i{0}; i < inputs; ++i)
        tx += TXID + BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(i), 0, 0, 0}) + input_script +
              "ffffffff";
    tx += Compact(outputs);
    // 1000 is 0x03e8, hence e803 followed by six zero bytes, and 0151 is a script of one byte.
    for (int i{0}; i < outputs; ++i)
        tx += "e803000000000000"
              "0151";
    return tx + "00000000";
}

//! A version 0 PSBT: the global records, then the given maps.
std::string V0(const std::string& global_extra = {}, const std::string& input_maps = "00",
               const std::string& output_maps = "00")
{
    // The 00 after global_extra ends the global map. input_maps and output_maps must bring their
    // own 00, one for each map, which lets a caller leave one out; the defaults are a single empty
    // map for each side.
    return MAGIC + Rec("00", UnsignedTx()) + global_extra + "00" + input_maps + output_maps;
}

// Versions are four little-endian bytes while the two counts are compact sizes, so 01 means one
// input and one output. The strings carry no separator, so that records can still be appended
// before V2() ends each map.
const std::string V2_GLOBAL{Rec("02", "02000000") + Rec("04", "01") + Rec("05", "01") +
                            Rec("fb", "02000000")};
const std::string V2_INPUT{Rec("0e", TXID) + Rec("0f", "00000000")};
const std::string V2_OUTPUT{Rec("03", "e803000000000000") + Rec("04", "51")};

std::string V2(const std::string& global_extra = {}, const std::string& input_extra = {},
               const std::string& output_extra = {})
{
    return MAGIC + V2_GLOBAL + global_extra + "00" + V2_INPUT + input_extra + "00" + V2_OUTPUT +
           output_extra + "00";
}

std::vector<std::byte> BytesOf(const std::string& hex)
{
    const std::vector<unsigned char> bytes{HexToBytes(hex)};
    const auto span{std::as_bytes(std::span{bytes})};
    return {span.begin(), span.end()};
}

//! The decoder's error text, or "" on success.
std::string DecodeError(const std::string& hex)
{
    // An accepted PSBT gives an empty string, so one comparison covers both whether the input was
    // refused and which check refused it.
    const std::vector<std::byte> bytes{BytesOf(hex)};
    const auto result{DecodePSBTFromBytes(bytes)};
    return result ? std::string{} : util::ResultErrorMessage(result).untranslated;
}

std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

PartiallySignedTransaction Decoded(const std::string& hex)
{
    // On failure the test is marked failed and an empty PSBT is returned, so callers go on and
    // later comparisons may fail as a consequence of this one.
    const std::vector<std::byte> bytes{BytesOf(hex)};
    auto result{DecodePSBTFromBytes(bytes)};
    EXPECT_TRUE(result) << util::ResultErrorMessage(result).untranslated << " " << hex;
    return result ? *result : PartiallySignedTransaction{};
}

TEST(PSBTFormat, CraftedInputsGiveTheirMessages)
{
    // Pairs a PSBT with the first error the decoder should reach. Where an input breaks several
    // rules, the expected text fixes which check comes first, as when a version 2 input has
    // neither txid nor index and the txid is named.
    struct Case
    {
        std::string what;
        std::string hex;
        std::string message;
    };
    // Several limits are tested one step outside. Locktimes split at 500000000, which is
    // 0x1dcd6500 or 0065cd1d in the data; ff64cd1d is one less. The count a1860100 is 0x000186a1 =
    // 100001, one above the limit. An xpub key takes 79 bytes: the type byte, 4 + 1 + 4 + 4 + 32
    // bytes of prefix and a 33-byte public key.
    const std::vector<Case> cases{
        // Magic and global map.
        {"fifth magic byte", "70736274fe" + Rec("00", UnsignedTx()) + "000000", "Invalid PSBT magic bytes"},
        {"magic alone", MAGIC, "Separator is missing at the end of the global map"},
        {"global map unended", MAGIC + Rec("00", UnsignedTx()),
         "Separator is missing at the end of the global map"},
        {"short data", "7073", "SpanReader::read(): end of data"},
        {"unsigned tx key too long", MAGIC + Rec("0000", UnsignedTx()) + "000000",
         "Size of key was not 1 for the type Global Unsigned TX"},
        {"unsigned tx value too long", MAGIC + Rec("00", UnsignedTx() + "00") + "000000",
         "Size of value was not the stated size"},
        {"unsigned tx with input script", MAGIC + Rec("00", UnsignedTx(1, 1, "0151")) + "000000",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"duplicate unknown key", V0(Rec("07aa", "") + Rec("07aa", "01")),
         "Duplicate Key, global key \"07aa\" already provided"},
        {"short xpub key", V0(Rec("01" + Repeat("00", 77), "00000000")),
         "Size of key was not 79 for the type Global XPUB"},
        {"xpub with invalid key", V0(Rec("01" + XPUB_PREFIX + "04" + G_X, "00000000")), "Invalid pubkey"},
        {"xpub origin of 6 bytes", V0(Rec("01" + XPUB_PREFIX + G, "000000000000")),
         "Invalid length for HD key path"},
        {"xpub origin of 0 bytes", V0(Rec("01" + XPUB_PREFIX + G, "")), "Invalid length for HD key path"},
        {"version 3", V0(Rec("fb", "03000000")), "Unsupported version number"},
        {"version 1", V0(Rec("fb", "01000000")), "There is no PSBT version 1"},
        {"version value too long", V0(Rec("fb", "0000000000")), "Size of value was not the stated size"},
        {"version key too long", V0(Rec("fb00", "00000000")),
         "Size of key was not 1 for the type Global PSBT Version"},
        {"no unsigned tx", MAGIC + Rec("fb", "00000000") + "00", "No unsigned transaction was provided"},
        {"v0 with tx version", V0(Rec("02", "02000000")), "PSBT_GLOBAL_TX_VERSION is not allowed in PSBTv0"},
        {"v0 with fallback locktime", V0(Rec("03", "00000000")),
         "PSBT_GLOBAL_FALLBACK_LOCKTIME is not allowed in PSBTv0"},
        {"v0 with input count", V0(Rec("04", "01")), "PSBT_GLOBAL_INPUT_COUNT is not allowed in PSBTv0"},
        {"v0 with output count", V0(Rec("05", "01")), "PSBT_GLOBAL_OUTPUT_COUNT is not allowed in PSBTv0"},
        {"v0 with modifiable", V0(Rec("06", "00")), "PSBT_GLOBAL_TX_MODIFIABLE is not allowed in PSBTv0"},
        {"v2 without tx version", MAGIC + Rec("04", "00") + Rec("05", "00") + Rec("fb", "02000000") + "00",
         "PSBT_GLOBAL_TX_VERSION is required in PSBTv2"},
        {"v2 without input count",
         MAGIC + Rec("02", "02000000") + Rec("05", "00") + Rec("fb", "02000000") + "00",
         "PSBT_GLOBAL_INPUT_COUNT is required in PSBTv2"},
        {"v2 without output count",
         MAGIC + Rec("02", "02000000") + Rec("04", "00") + Rec("fb", "02000000") + "00",
         "PSBT_GLOBAL_OUTPUT_COUNT is required in PSBTv2"},
        {"v2 with unsigned tx", MAGIC + Rec("00", UnsignedTx()) + V2_GLOBAL + "00",
         "PSBT_GLOBAL_UNSIGNED_TX is not allowed in PSBTv2"},
        {"input count non-canonical",
         MAGIC + Rec("02", "02000000") + Rec("04", "fd0100") + Rec("05", "00") + Rec("fb", "02000000") + "00",
         "non-canonical ReadCompactSize()"},
        {"too many inputs",
         MAGIC + Rec("02", "02000000") + Rec("04", "fe a1860100") + Rec("05", "00") + Rec("fb", "02000000") +
             "00",
         "PSBT has more than 100000 inputs"},
        {"too many outputs",
         MAGIC + Rec("02", "02000000") + Rec("04", "00") + Rec("05", "fea1860100") + Rec("fb", "02000000") +
             "00",
         "PSBT has more than 100000 outputs"},
        {"type above range", V0(Rec("fe01000002", "")), "ReadCompactSize(): size too large"},
        {"missing input map",
         MAGIC + Rec("00", UnsignedTx(2, 1)) +
             "00"
             "00",
         "Inputs provided does not match the number of inputs in transaction."},
        {"missing output map",
         MAGIC + Rec("00", UnsignedTx(1, 2)) +
             "00"
             "00"
             "00",
         "Outputs provided does not match the number of outputs in transaction."},
        {"extra byte", V0() + "00", "extra data after PSBT"},
        // Input map.
        {"input map unended", MAGIC + Rec("00", UnsignedTx()) + "00" + Rec("07", "51"),
         "Separator is missing at the end of an input map"},
        {"duplicate input key", V0({}, Rec("07", "51") + Rec("07", "52") + "00"),
         "Duplicate Key, input key \"07\" already provided"},
        {"partial sig key 34 bytes header 04", V0({}, Rec("0204" + G_X, SIG) + "00"), "Invalid pubkey"},
        {"partial sig key 66 bytes header 02", V0({}, Rec("02" + G + Repeat("00", 32), SIG) + "00"),
         "Invalid pubkey"},
        {"partial sig key not a point", V0({}, Rec("0202" + Repeat("00", 32), SIG) + "00"), "Invalid pubkey"},
        {"partial sig key 33 bytes", V0({}, Rec("02" + G.substr(0, 64), SIG) + "00"),
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"empty partial sig", V0({}, Rec("02" + G, "") + "00"), "Signature is not a valid encoding"},
        {"partial sig bad hash type", V0({}, Rec("02" + G, "300602010102010105") + "00"),
         "Signature is not a valid encoding"},
        {"sighash key too long", V0({}, Rec("0300", "01000000") + "00"),
         "Size of key was not 1 for the type Input Sighash Type"},
        {"sighash value too long", V0({}, Rec("03", "0100000000") + "00"),
         "Size of value was not the stated size"},
        {"keypath key short", V0({}, Rec("06" + G.substr(0, 60), "00000000") + "00"),
         "Size of key was not the expected size for the type VIP32 keypath"},
        {"keypath origin 6", V0({}, Rec("06" + G, "000000000000") + "00"), "Invalid length for HD key path"},
        {"v0 sequence", V0({}, Rec("10", "00000000") + "00"), "Sequence is not allowed in PSBTv0"},
        {"v0 previous txid", V0({}, Rec("0e", TXID) + "00"), "Previous txid is not allowed in PSBTv0"},
        {"v0 output index", V0({}, Rec("0f", "00000000") + "00"),
         "Previous output's index is not allowed in PSBTv0"},
        {"v0 time locktime", V0({}, Rec("11", "0065cd1d") + "00"),
         "Required time based locktime is not allowed in PSBTv0"},
        {"v0 height locktime", V0({}, Rec("12", "01000000") + "00"),
         "Required height based locktime is not allowed in PSBTv0"},
        {"v2 no txid", MAGIC + V2_GLOBAL + "00" + Rec("0f", "00000000") + "00" + V2_OUTPUT + "00",
         "Previous TXID is required in PSBTv2"},
        {"v2 neither txid nor index",
         MAGIC + V2_GLOBAL + "00" + Rec("10", "00000000") + "00" + V2_OUTPUT + "00",
         "Previous TXID is required in PSBTv2"},
        {"v2 no index", MAGIC + V2_GLOBAL + "00" + Rec("0e", TXID) + "00" + V2_OUTPUT + "00",
         "Previous output's index is required in PSBTv2"},
        {"time locktime 499999999", V2({}, Rec("11", "ff64cd1d")),
         "Required time based locktime is invalid (less than 500000000)"},
        {"height locktime 500000000", V2({}, Rec("12", "0065cd1d")),
         "Required height based locktime is invalid (greater than or equal to 500000000)"},
        {"height locktime 0", V2({}, Rec("12", "00000000")), "Required height based locktime is invalid (0)"},
        {"key path sig 63", V0({}, Rec("13", Repeat("5a", 63)) + "00"),
         "Input Taproot key path signature is shorter than 64 bytes"},
        {"key path sig 66", V0({}, Rec("13", Repeat("5a", 66)) + "00"),
         "Input Taproot key path signature is longer than 65 bytes"},
        {"script path sig 63", V0({}, Rec("14" + G_X + Repeat("00", 32), Repeat("5a", 63)) + "00"),
         "Input Taproot script path signature is shorter than 64 bytes"},
        {"script path sig 66", V0({}, Rec("14" + G_X + Repeat("00", 32), Repeat("5a", 66)) + "00"),
         "Input Taproot script path signature is longer than 65 bytes"},
        {"script path key short", V0({}, Rec("14" + G_X, Repeat("5a", 64)) + "00"),
         "Size of key was not 65 for the type Input Taproot Script Path Signature"},
        {"leaf script key 33", V0({}, Rec("15c0" + Repeat("00", 31), "51c0") + "00"),
         "Input Taproot leaf script key is not at least 34 bytes"},
        {"leaf script key 35", V0({}, Rec("15c0" + Repeat("00", 33), "51c0") + "00"),
         "Input Taproot leaf script key's control block size is not valid"},
        {"leaf script empty", V0({}, Rec("15c0" + G_X, "") + "00"),
         "Input Taproot leaf script must be at least 1 byte"},
        {"tap keypath hashes beyond value",
         V0({}, Rec("16" + G_X, "02" + Repeat("00", 32)) + Rec("07", "51") + "00"),
         "SpanReader::read(): end of data"},
        {"tap keypath count beyond length", V0({}, Rec("16" + G_X, "01") + Repeat("00", 32) + "00"),
         "Input Taproot VIP32 keypath has an invalid length"},
        {"tap keypath empty origin", V0({}, Rec("16" + G_X, "00") + "00"), "Invalid length for HD key path"},
        {"internal key short", V0({}, Rec("17", Repeat("00", 31)) + "00"),
         "Size of value was not the stated size"},
        {"musig participants 34", V0({}, Rec("1a" + G, G + "00") + "00"),
         "Input musig2 participants pubkeys value size is not a multiple of 33"},
        {"musig aggregate invalid", V0({}, Rec("1a02" + Repeat("00", 32), G) + "00"),
         "Input musig2 aggregate pubkey is invalid"},
        {"musig participant invalid", V0({}, Rec("1a" + G, "04" + G_X) + "00"),
         "Input musig2 participant pubkey is invalid"},
        {"musig nonce key 68", V0({}, Rec("1b" + G + G + "00", Repeat("66", 66)) + "00"),
         "Input musig2 pubnonce key is not expected size of 67 or 99 bytes"},
        {"musig nonce 65", V0({}, Rec("1b" + G + G2, Repeat("66", 65)) + "00"),
         "Input musig2 pubnonce value is not 66 bytes"},
        {"musig nonce aggregate checked first",
         V0({}, Rec("1b"
                    "05" +
                        G_X + "05" + G_X,
                    Repeat("66", 66)) +
                    "00"),
         "musig2 aggregate pubkey is invalid"},
        {"musig nonce participant",
         V0({}, Rec("1b"
                    "05" +
                        G_X + G,
                    Repeat("66", 66)) +
                    "00"),
         "musig2 participant pubkey is invalid"},
        {"musig partial sig key", V0({}, Rec("1c" + G, Repeat("00", 32)) + "00"),
         "Input musig2 partial sig key is not expected size of 67 or 99 bytes"},
        {"musig partial sig short", V0({}, Rec("1c" + G + G2, Repeat("00", 31)) + "00"),
         "Size of value was not the stated size"},
        {"non-witness utxo of another tx", V0({}, Rec("00", UnsignedTx()) + "00"),
         "Non-witness UTXO does not match outpoint hash"},
        {"witness utxo key too long",
         V0({}, Rec("0100", "e803000000000000"
                            "0151") +
                    "00"),
         "Size of key was not 1 for the type Input Witness UTXO"},
        // Output map.
        {"output map unended",
         MAGIC + Rec("00", UnsignedTx()) +
             "00"
             "00" +
             Rec("00", "51"),
         "Separator is missing at the end of an output map"},
        {"duplicate output key", V0({}, "00", Rec("00", "51") + Rec("00", "52") + "00"),
         "Duplicate Key, output key \"00\" already provided"},
        {"v0 output amount", V0({}, "00", Rec("03", "e803000000000000") + "00"),
         "Output amount is not allowed in PSBTv0"},
        {"v0 output script", V0({}, "00", Rec("04", "51") + "00"), "Output script is not allowed in PSBTv0"},
        {"v2 output script only", MAGIC + V2_GLOBAL + "00" + V2_INPUT + "00" + Rec("04", "51") + "00",
         "Output amount is required in PSBTv2"},
        {"v2 output empty", MAGIC + V2_GLOBAL + "00" + V2_INPUT + "00" + Rec("fa", "") + "00",
         "Output amount is required in PSBTv2"},
        {"v2 output amount only",
         MAGIC + V2_GLOBAL + "00" + V2_INPUT + "00" + Rec("03", "e803000000000000") + "00",
         "Output script is required in PSBTv2"},
        {"tree empty", V0({}, "00", Rec("06", "") + "00"), "Output Taproot tree must not be empty"},
        {"tree one leaf depth 1", V0({}, "00", Rec("06", "01c00151") + "00"),
         "Output Taproot tree is malformed"},
        {"tree depth 129", V0({}, "00", Rec("06", "81c00151") + "00"),
         "Output Taproot tree has as leaf greater than Taproot maximum depth"},
        {"tree odd leaf version", V0({}, "00", Rec("06", "00c10151") + "00"),
         "Output Taproot tree has a leaf with an invalid leaf version"},
        {"tree truncated leaf", V0({}, "00", Rec("06", "00c00251") + "00"),
         "SpanReader::read(): end of data"},
        {"output keypath key", V0({}, "00", Rec("02" + G.substr(2), "00000000") + "00"),
         "Size of key was not the expected size for the type VIP32 keypath"},
        {"output tap keypath", V0({}, "00", Rec("07" + G_X, "01") + Repeat("00", 32) + "00"),
         "Output Taproot VIP32 keypath has an invalid length"},
        {"output musig", V0({}, "00", Rec("08" + G, G + "00") + "00"),
         "Output musig2 participants pubkeys value size is not a multiple of 33"},
        {"output musig key", V0({}, "00", Rec("08" + G_X, G) + "00"),
         "Size of key was not 34 for the type Output MuSig2 Participants Pubkeys"},
    };
    // Maps with many keys: the duplicate test holds past its short list.
    std::string many;
    // Forty keys, 0700 to 0727, go in first. Repeating 0705 tests an early key and 0727 the last
    // one. The repeats carry another value, so it is the key alone that makes a duplicate.
    for (int i{0}; i < 40; ++i)
        many += Rec("07" + BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(i)}), "");
    EXPECT_EQ(DecodeError(V0(many + Rec("0705", "01"))),
              "Duplicate Key, global key \"0705\" already provided");
    EXPECT_EQ(DecodeError(V0(many + Rec("0727", "01"))),
              "Duplicate Key, global key \"0727\" already provided");
    // The same forty keys without a repeat decode, so the errors above come from the repeat and
    // not from the number of records.
    EXPECT_EQ(DecodeError(V0(many)), "");
    for (const Case& c : cases) {
        std::string hex{c.hex};
        // One count is written with a space for reading, fe a1860100. Rec() has already measured
        // it: 11 characters halve to 5, the same as the 10 digits do, so removing the space
        // afterwards leaves the length right.
        std::erase(hex, ' ');
        EXPECT_EQ(DecodeError(hex), c.message) << c.what;
    }
}

//! A previous transaction: one input, two outputs, and with `witness` a
//! witness stack (written in the extended form).
CMutableTransaction PreviousTx(uint8_t seed, bool witness = false)
{
    // The seed goes into the outpoint, the amounts and the script, so different seeds give
    // different ids and the same seed gives the same one. There are two outputs, so indexes 0 and
    // 1 exist and 2 is the first that does not.
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{seed}), seed});
    // The witness changes the witness hash but not the txid, so an outpoint names the transaction
    // the same way with or without it.
    if (witness) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, seed), {0x02, seed}};
    tx.vout.emplace_back(1000 + seed, CScript{} << OP_0 << std::vector<unsigned char>(20, seed));
    tx.vout.emplace_back(2000 + seed, CScript{} << OP_1);
    return tx;
}

// With the default parameters a transaction that has a witness comes out in the extended form and
// one without in the legacy form. Passing TX_FORM_LEGACY leaves the witness out.
std::string TxHex(const CMutableTransaction& tx, const TxFormatParams& params = TX_FORM_WITNESS)
{
    DataStream s;
    s << params(tx);
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

// Bytes in stored order, as an outpoint carries them, not reversed as ids are usually displayed.
std::string TxidHex(const Txid& txid) { return BytesToHex(std::span<const unsigned char>{txid.data(), Txid::size()}); }

std::string IndexHex(uint32_t index)
{
    return BytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                                           static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)});
}

//! A version 0 PSBT of one output spending the outpoints (txid hex, index),
//! with the given input maps.
std::string V0Spending(const std::vector<std::pair<std::string, uint32_t>>& outpoints, const std::string& input_maps,
                       const std::string& output_maps = "00")
{
    // The input count comes from outpoints, not from input_maps, so a caller who wants a complete
    // PSBT must give one map for each outpoint.
    std::string tx{"02000000" + Compact(outpoints.size())};
    for (const auto& [txid, index] : outpoints)
        tx += txid + IndexHex(index) + "00ffffffff";
    tx += "01e8030000000000000151"
          "00000000";
    return MAGIC + Rec("00", tx) + "00" + input_maps + output_maps;
}

// A non-witness UTXO is checked against its outpoint before anything after
// its input map can fail, and the decoded UTXOs carry the ids of the
// transactions they are, whether read in place (in the legacy or the
// extended form) or through the general path, alone or beside others.
TEST(PSBTFormat, NonWitnessUtxosAreCheckedInDataOrder)
{
    // Transactions 1 and 4 have a witness, as i % 3 is 1 for them; the other four do not. Both
    // serialised forms therefore take part in the cases below.
    std::vector<CTransaction> prevs;
    for (uint8_t i{0}; i < 6; ++i)
        prevs.emplace_back(PreviousTx(i, /*witness=*/i % 3 == 1));
    const auto txid{[&](size_t i) { return TxidHex(prevs[i].GetHash()); }};
    const auto utxo{[&](size_t i) { return Rec("00", TxHex(CMutableTransaction{prevs[i]})); }};
    // Empty inputs and a zero flag: declined in place, read by the general
    // path, and without outputs.
    const std::string general{"02000000"
                              "0000"
                              "00000000"};
    // This id is worked out from the bytes themselves, since a txid is the double SHA-256 of the
    // legacy form, which HashWriter gives. The transaction has no outputs, so an input spending
    // its output 0 passes the id check and then fails on the index.
    const std::string general_txid{[&] {
        const std::vector<unsigned char> bytes{HexToBytes(general)};
        HashWriter hasher;
        hasher.write(std::as_bytes(std::span{bytes}));
        return TxidHex(Txid::FromUint256(hasher.GetHash()));
    }()};
    // Equal values do not help: a second record with the same key is refused all the same.
    const std::string dup{Rec("07", "51") + Rec("07", "51")};
    const std::string dup_message{"Duplicate Key, input key \"07\" already provided"};
    const std::string mismatch{"Non-witness UTXO does not match outpoint hash"};
    const std::string no_output{"Input specifies output index that does not exist"};

    struct Case
    {
        std::string what;
        std::string hex;
        std::string message;
    };
    // Two rules decide the expected text. A map is read to its end before its UTXO is checked, so
    // a duplicate key in a map hides that map's own mismatch. And a map's UTXO is checked before
    // errors in later maps count, so a mismatch in the first input hides a malformed second one.
    // utxo(0) under txid(1) makes a mismatch; index 2 with two outputs makes the missing output.
    const std::vector<Case> cases{
        {"first mismatches, second map malformed",
         V0Spending({{txid(1), 0}, {txid(1), 0}}, utxo(0) + "00" + utxo(1) + dup + "00"), mismatch},
        {"first fine, second map malformed",
         V0Spending({{txid(0), 0}, {txid(1), 0}}, utxo(0) + "00" + utxo(1) + dup + "00"), dup_message},
        {"second map malformed before its own mismatch",
         V0Spending({{txid(0), 0}, {txid(0), 0}}, utxo(0) + "00" + utxo(1) + dup + "00"), dup_message},
        {"first fine, second mismatches",
         V0Spending({{txid(0), 1}, {txid(2), 0}}, utxo(0) + "00" + utxo(1) + "00"), mismatch},
        {"first spends no output, second mismatches",
         V0Spending({{txid(0), 2}, {txid(2), 0}}, utxo(0) + "00" + utxo(1) + "00"), no_output},
        {"first fine in place, second through the general path",
         V0Spending({{txid(0), 0}, {general_txid, 0}}, utxo(0) + "00" + Rec("00", general) + "00"), no_output},
        {"first mismatches in place, second through the general path",
         V0Spending({{txid(1), 0}, {general_txid, 0}}, utxo(0) + "00" + Rec("00", general) + "00"), mismatch},
        {"first mismatches, second has no UTXO and a malformed map",
         V0Spending({{txid(1), 0}, {txid(1), 0}}, utxo(0) + "00" + dup + "00"), mismatch},
        {"third of three mismatches",
         V0Spending({{txid(0), 0}, {txid(1), 1}, {txid(0), 0}}, utxo(0) + "00" + utxo(1) + "00" + utxo(2) + "00"),
         mismatch},
        {"fourth of four mismatches after a pair",
         V0Spending({{txid(0), 0}, {txid(1), 1}, {txid(2), 0}, {txid(4), 0}},
                    utxo(0) + "00" + utxo(1) + "00" + utxo(2) + "00" + utxo(3) + "00"),
         mismatch},
        {"first mismatches, second UTXO longer than stated",
         V0Spending({{txid(1), 0}, {txid(1), 0}}, utxo(0) + "00" + Rec("00", TxHex(PreviousTx(1)) + "00") + "00"),
         mismatch},
        {"first fine, second UTXO longer than stated",
         V0Spending({{txid(0), 0}, {txid(1), 0}}, utxo(0) + "00" + Rec("00", TxHex(PreviousTx(4)) + "00") + "00"),
         "Size of value was not the stated size"},
        {"first mismatches, second map unended",
         V0Spending({{txid(1), 0}, {txid(1), 0}}, utxo(0) + "00" + utxo(1), ""), mismatch},
        {"first fine, second map unended", V0Spending({{txid(0), 0}, {txid(1), 0}}, utxo(0) + "00" + utxo(1), ""),
         "Separator is missing at the end of an input map"},
        {"only map mismatches, data ends", V0Spending({{txid(1), 0}, {txid(1), 0}}, utxo(0) + "00", ""), mismatch},
        {"only map fine, data ends", V0Spending({{txid(0), 0}, {txid(1), 0}}, utxo(0) + "00", ""),
         "Inputs provided does not match the number of inputs in transaction."},
        {"mismatch before a malformed output map",
         V0Spending({{txid(0), 0}, {txid(0), 0}}, utxo(0) + "00" + utxo(1) + "00", Rec("03", "00") + "00"),
         mismatch},
        {"v2 first mismatches, second without its txid",
         MAGIC + Rec("02", "02000000") + Rec("04", "02") + Rec("05", "01") + Rec("fb", "02000000") + "00" +
             Rec("0e", txid(1)) + Rec("0f", "00000000") + utxo(0) + "00" + Rec("0f", "00000000") + utxo(1) + "00" +
             V2_OUTPUT + "00",
         mismatch},
        {"v2 first fine, second without its txid",
         MAGIC + Rec("02", "02000000") + Rec("04", "02") + Rec("05", "01") + Rec("fb", "02000000") + "00" +
             Rec("0e", txid(0)) + Rec("0f", "00000000") + utxo(0) + "00" + Rec("0f", "00000000") + utxo(1) + "00" +
             V2_OUTPUT + "00",
         "Previous TXID is required in PSBTv2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeError(c.hex), c.message) << c.what;

    // Valid mixtures: in place in both forms, inputs without a UTXO between
    // them, odd and even counts, a v2 PSBT; each UTXO has the ids of the
    // transaction it is, and the PSBT is written back with each UTXO in the
    // legacy form.
    const std::vector<std::vector<std::optional<size_t>>> layouts{
        {0}, {0, 1}, {1, 2, 3}, {0, std::nullopt, 2, 3, 4}, {std::nullopt, 5, std::nullopt}, {5, 4, 3, 2, 1, 0},
    };
    // A number picks a transaction from prevs, and nullopt leaves the input's map empty.
    for (const auto& layout : layouts) {
        std::vector<std::pair<std::string, uint32_t>> outpoints;
        std::string maps, legacy_maps;
        for (size_t i{0}; i < layout.size(); ++i) {
            // i % 2 alternates between the two outputs each previous transaction has. Inputs
            // without a UTXO point at the filler TXID, which goes unchecked as there is no
            // transaction to compare it with.
            outpoints.emplace_back(layout[i] ? txid(*layout[i]) : TXID, static_cast<uint32_t>(i % 2));
            maps += (layout[i] ? utxo(*layout[i]) : std::string{}) + "00";
            // What the writer should produce: the same maps, but with each transaction stripped of
            // its witness.
            legacy_maps +=
                (layout[i] ? Rec("00", TxHex(CMutableTransaction{prevs[*layout[i]]}, TX_FORM_LEGACY)) : std::string{}) +
                "00";
        }
        const std::string hex{V0Spending(outpoints, maps)};
        const PartiallySignedTransaction psbt{Decoded(hex)};
        ASSERT_EQ(psbt.inputs.size(), layout.size());
        for (size_t i{0}; i < layout.size(); ++i) {
            const CTransactionRef& decoded{psbt.inputs[i].m_non_witness_utxo};
            // A pointer is expected exactly where a UTXO was given. The ASSERT stops the test
            // here, before a null pointer could be dereferenced or an empty layout entry read.
            ASSERT_EQ(decoded != nullptr, layout[i].has_value()) << i;
            if (!decoded) continue;
            const CTransaction& prev{prevs[*layout[i]]};
            EXPECT_EQ(decoded->GetHash(), prev.GetHash()) << i;
            // The witness hash matches because decoding keeps the witness; it is dropped when the
            // PSBT is written, which the comparison after the loop shows.
            EXPECT_EQ(decoded->GetWitnessHash(), prev.GetWitnessHash()) << i;
            EXPECT_EQ(decoded->HasWitness(), prev.HasWitness()) << i;
        }
        EXPECT_EQ(Encode(psbt), V0Spending(outpoints, legacy_maps));
    }
    // In version 2 the outpoint sits in the input map itself, as txid and index records, and not
    // in an unsigned transaction. The first input spends output 1 and the other two output 0; all
    // of these exist.
    const std::string v2{MAGIC + Rec("02", "02000000") + Rec("04", "03") + Rec("05", "01") + Rec("fb", "02000000") +
                         "00" + Rec("0e", txid(0)) + Rec("0f", "01000000") + utxo(0) + "00" + Rec("0e", txid(1)) +
                         Rec("0f", "00000000") + utxo(1) + "00" + Rec("0e", txid(2)) + Rec("0f", "00000000") +
                         utxo(2) + "00" + V2_OUTPUT + "00"};
    const PartiallySignedTransaction psbt{Decoded(v2)};
    ASSERT_EQ(psbt.inputs.size(), 3U);
    for (size_t i{0}; i < 3; ++i) {
        ASSERT_TRUE(psbt.inputs[i].m_non_witness_utxo);
        EXPECT_EQ(psbt.inputs[i].m_non_witness_utxo->GetWitnessHash(), prevs[i].GetWitnessHash());
    }
}

TEST(PSBTFormat, AcceptedEdgeRecords)
{
    // Several of these are the accepted neighbours of refused records: 499999999 for a height and
    // 500000000 for a time, a 65-byte signature, and a leaf script key of 1 + 1 + 32 + 32 = 66
    // bytes, one path step longer than the shortest at 34.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"version 0 record", V0(Rec("fb", "00000000"))},
        {"same unknown type, other data", V0(Rec("07aa", "") + Rec("07ab", "01"))},
        {"unknown types", V0(Rec("07", "01") + Rec("fa", "") + Rec("fd0001", "02"))},
        {"proprietary", V0(Rec("fc"
                               "03"
                               "616263"
                               "05"
                               "ee",
                               "beef"))},
        {"xpub origin of 4 bytes", V0(Rec("01" + XPUB_PREFIX + G, "d34db33f"))},
        {"height locktime 499999999", V2({}, Rec("12", "ff64cd1d"))},
        {"time locktime 500000000", V2({}, Rec("11", "0065cd1d"))},
        {"key path sig 65", V0({}, Rec("13", Repeat("5a", 65)) + "00")},
        {"leaf script key 66", V0({}, Rec("15c0" + G_X + Repeat("00", 32), "51c0") + "00")},
        {"musig participants empty", V0({}, Rec("1a" + G, "") + "00")},
        {"tree one leaf depth 0", V0({}, "00", Rec("06", "00c00151") + "00")},
        {"tree two leaves depth 1", V0({}, "00", Rec("06", "01c0015101c00152") + "00")},
        {"v2 empty output script",
         MAGIC + V2_GLOBAL + "00" + V2_INPUT + "00" + Rec("03", "e803000000000000") + Rec("04", "") + "00"},
    };
    for (const auto& [what, hex] : cases) {
        EXPECT_EQ(DecodeError(hex), "") << what;
        // What the writer gives back is read again to the same bytes.
        const std::string once{Encode(Decoded(hex))};
        // The first encoding need not equal the input, because the writer puts records in its own
        // order and drops some, such as a version record of 0. A second pass over its own output
        // must change nothing.
        EXPECT_EQ(Encode(Decoded(once)), once) << what;
    }
}

TEST(PSBTFormat, WriterOrderAndRoundTrip)
{
    // Records read in another order come out in the writer's order: the
    // proprietary records before the unknown ones, each group by key, and
    // the version 2 fields in their place.
    const std::string v2_in{MAGIC +
                            Rec("fc"
                                "01"
                                "aa"
                                "01",
                                "02") +
                            Rec("07", "01") + Rec("fb", "02000000") + Rec("06", "03") + Rec("05", "01") +
                            Rec("04", "01") + Rec("03", "00000000") + Rec("02", "02000000") + "00" +
                            Rec("fa", "") + Rec("10", "feffffff") + V2_INPUT + "00" + Rec("05", G_X) +
                            Rec("fc"
                                "01"
                                "bb"
                                "00",
                                "") +
                            V2_OUTPUT + "00"};
    // Within a map the known fields come out here by ascending type, then the proprietary records,
    // then the unknown ones. That puts 07 after fc in the global map and 05 after fc in the output
    // map, though both types have lower numbers.
    const std::string v2_out{MAGIC + Rec("02", "02000000") + Rec("03", "00000000") + Rec("04", "01") +
                             Rec("05", "01") + Rec("06", "03") + Rec("fb", "02000000") +
                             Rec("fc"
                                 "01"
                                 "aa"
                                 "01",
                                 "02") +
                             Rec("07", "01") + "00" + V2_INPUT + Rec("10", "feffffff") + Rec("fa", "") +
                             "00" + V2_OUTPUT +
                             Rec("fc"
                                 "01"
                                 "bb"
                                 "00",
                                 "") +
                             Rec("05", G_X) + "00"};
    EXPECT_EQ(Encode(Decoded(v2_in)), v2_out);
    EXPECT_EQ(Encode(Decoded(v2_out)), v2_out);

    // A version record of 0 is not written back.
    EXPECT_EQ(Encode(Decoded(V0(Rec("fb", "00000000")))), V0());
    // A MuSig2 nonce key with an all-zero leaf hash comes back without it.
    const std::string nonce{Repeat("66", 66)};
    // The key read has 1 + 33 + 33 + 32 = 99 bytes and the one written has 67, the two sizes the
    // decoder accepts for a nonce key.
    EXPECT_EQ(Encode(Decoded(V0({}, Rec("1b" + G + G2 + Repeat("00", 32), nonce) + "00"))),
              V0({}, Rec("1b" + G + G2, nonce) + "00"));
    // A witness UTXO of amount -1 is absent.
    EXPECT_EQ(Encode(Decoded(V0({}, Rec("01", "ffffffffffffffff"
                                              "0151") +
                                        "00"))),
              V0());
    // A finalised input drops its signing data.
    EXPECT_EQ(Encode(Decoded(V0({}, Rec("02" + G, SIG) + Rec("07", "51") + "00"))),
              V0({}, Rec("07", "51") + "00"));
    // Unknown input types 0x09 and 0x19 are kept, after the proprietary ones.
    EXPECT_EQ(Encode(Decoded(V0({}, Rec("19", "") + Rec("09", "01") +
                                        Rec("fc"
                                            "00"
                                            "00",
                                            "") +
                                        "00"))),
              V0({}, Rec("fc"
                         "00"
                         "00",
                         "") +
                         Rec("09", "01") + Rec("19", "") + "00"));
    // Two xpub records of one key under different prefixes: one is kept.
    const std::string xpub_body{"00"
                                "00000000"
                                "00000000" +
                                Repeat("00", 32) + G};
    // The two records differ in their key bytes, so they pass the duplicate test, and agree in
    // everything after the prefix, including the origin.
    const PartiallySignedTransaction two{Decoded(V0(Rec("01"
                                                        "0488b21e" +
                                                            xpub_body,
                                                        "d34db33f") +
                                                    Rec("01"
                                                        "043587cf" +
                                                            xpub_body,
                                                        "d34db33f")))};
    ASSERT_EQ(two.m_xpubs.size(), 1U);
    // m_xpubs groups keys by origin. One origin leaves one group, and within it the second key
    // counts as equal to the first despite its prefix.
    EXPECT_EQ(two.m_xpubs.begin()->second.size(), 1U);
    // The record that came first is the one that remains, with its own prefix.
    EXPECT_EQ(Encode(two), V0(Rec("01"
                                  "0488b21e" +
                                      xpub_body,
                                  "d34db33f")));
}

TEST(PSBTFormat, TrailingBytesStayInTheStream)
{
    const std::vector<std::byte> bytes{BytesOf(V0() + "00")};
    SpanReader s{std::span{bytes}};
    PartiallySignedTransaction psbt;
    // Unserialize() stops after the last output map and leaves the rest to its caller. The refusal
    // of extra data belongs to DecodePSBTFromBytes(), which is why the same bytes fail there.
    psbt.Unserialize(s);
    EXPECT_EQ(s.size(), 1U);
}

TEST(PSBTFormat, EveryPrefixOfAValidPsbtIsRefused)
{
    // Between them these cover both versions, an xpub, a signature, key paths, a MuSig2 nonce, a
    // tree, a locktime and a proprietary record, so the cut falls inside many kinds of value.
    const std::vector<std::string> valid{
        V0(Rec("01" + XPUB_PREFIX + G, "d34db33f00000080"),
           Rec("02" + G, SIG) + Rec("06" + G, "d34db33f") +
               Rec("16" + G_X, "01" + Repeat("ab", 32) + "d34db33f") + Rec("1b" + G + G2, Repeat("66", 66)) +
               "00",
           Rec("06", "01c0015101c00152") + "00"),
        V2(Rec("06", "03"), Rec("11", "0065cd1d") + Rec("10", "01000000"),
           Rec("fc"
               "01"
               "aa"
               "01",
               "02")),
    };
    for (const std::string& hex : valid) {
        ASSERT_EQ(DecodeError(hex), "");
        // Steps of two digits cut at byte boundaries, from nothing up to one byte short of the
        // whole. Which error comes back is left open, since it depends on where the cut falls.
        for (size_t length{0}; length < hex.size(); length += 2) {
            EXPECT_NE(DecodeError(hex.substr(0, length)), "") << length / 2;
        }
        // And the whole reaches a fixed point at once.
        const std::string once{Encode(Decoded(hex))};
        EXPECT_EQ(Encode(Decoded(once)), once);
    }
}

TEST(PSBTFormat, Base64)
{
    const std::vector<unsigned char> bytes{HexToBytes(V0())};
    const std::string text{Base64Encode(bytes)};
    const auto decoded{DecodePSBTFromBase64(text)};
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Encode(*decoded), V0());
    // Padded Base64 comes in groups of four characters, so dropping one character leaves a length
    // that cannot be valid.
    EXPECT_EQ(util::ResultErrorMessage(DecodePSBTFromBase64(text.substr(1))).untranslated, "invalid base64");
    // Seven characters without padding are refused, while the same text with its = decodes to the
    // magic and fails later, on the missing separator. The two errors show at which stage each
    // text stopped.
    EXPECT_EQ(util::ResultErrorMessage(DecodePSBTFromBase64("cHNidP8")).untranslated, "invalid base64");
    // The magic alone as text.
    EXPECT_EQ(util::ResultErrorMessage(DecodePSBTFromBase64("cHNidP8=")).untranslated,
              "Separator is missing at the end of the global map");
}

TEST(PSBTFormat, KeyOriginOrder)
{
    KeyOrigin short_path;
    short_path.path = {0xffffffff};
    KeyOrigin long_path;
    long_path.path = {0, 0};
    // The length of the path decides before its values: one step of 0xffffffff sorts ahead of two
    // zeros, where a plain element by element comparison would put it last.
    EXPECT_TRUE(short_path < long_path);
    EXPECT_FALSE(long_path < short_path);
}

// A version 0 PSBT writes its unsigned transaction straight from the
// records: the bytes are the legacy form of the rebuilt transaction, for
// counts and scripts of one- and three-byte lengths, with and without
// sequences and a fallback lock time. The counted size matches the bytes,
// and the Base64 writer gives the text of those bytes.
TEST(PSBTFormat, VersionZeroUnsignedTransactionIsTheRebuiltOnesLegacyForm)
{
    struct Case
    {
        size_t inputs;
        std::vector<size_t> script_sizes;
        // Empty means the PSBT carries no fallback locktime, which is a different state from a
        // fallback of 0; the first two cases cover both.
        std::optional<uint32_t> locktime;
        uint32_t tx_version;
    };
    // Script sizes 252 and 253 sit on either side of the step from one-byte to three-byte lengths,
    // and 300 inputs need a three-byte count. The case without inputs matters because an empty
    // input list looks like the marker of the extended form, so the transaction has to be written
    // and read as legacy.
    const std::vector<Case> cases{
        {0, {}, std::nullopt, 2},
        {1, {0}, 0, 1},
        {3, {1, 22}, 500000, 2},
        {300, {252, 253}, std::nullopt, 0xffffffff},
        {2, {300, 40000}, 0xfffffffe, 3},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        tx.version = c.tx_version;
        tx.nLockTime = c.locktime.value_or(0);
        for (size_t i{0}; i < c.inputs; ++i) {
            // The cast wraps at 256, so input 256 shares its hash with input 0. The index tells
            // them apart: 256 * 7 = 1792 against 0.
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i)}),
                                          static_cast<uint32_t>(i * 7)});
            // Sequences count down from 0xfffffffd, so they differ from each other and from the
            // final 0xffffffff.
            tx.vin.back().nSequence = static_cast<uint32_t>(0xfffffffd - i);
        }
        for (size_t i{0}; i < c.script_sizes.size(); ++i) {
            const std::vector<unsigned char> bytes(c.script_sizes[i], static_cast<unsigned char>(0x51 + i));
            tx.vout.emplace_back(static_cast<CAmount>(1000 * (i + 1)), CScript(bytes.begin(), bytes.end()));
        }
        PartiallySignedTransaction psbt{tx, 0};
        // Set after construction so that an absent locktime stays absent; the transaction can hold
        // just a number, 0 in that case.
        psbt.m_fallback_locktime = c.locktime;
        // A record without a sequence writes the final one.
        if (c.inputs > 1) psbt.inputs[1].m_sequence.reset();

        DataStream legacy;
        legacy << TX_FORM_LEGACY(*psbt.BuildUnsignedTx());
        const std::string legacy_hex{BytesToHex(std::span<const std::byte>{legacy.data(), legacy.size()})};
        const std::string encoded{Encode(psbt)};
        // Comparing the start covers the magic, the record's length and the transaction; the
        // following line covers the rest by decoding and encoding again.
        EXPECT_TRUE(encoded.starts_with(MAGIC + Rec("00", legacy_hex))) << c.inputs;
        EXPECT_EQ(Encode(Decoded(encoded)), encoded) << c.inputs;

        SizeCounter counter;
        psbt.Serialize(counter);
        EXPECT_EQ(counter.size() * 2, encoded.size()) << c.inputs;
        std::string text;
        Base64Writer writer{text};
        psbt.Serialize(writer);
        // Base64 turns three bytes into four characters, so a short last group and its padding can
        // be settled once the end is known. The text is complete after this call.
        writer.Finish();
        EXPECT_EQ(text, Base64Encode(HexToBytes(encoded))) << c.inputs;
    }
}

//! A version 0 PSBT of one input and one output whose global map holds
//! `records` unknown records besides its transaction: its maps read
//! `records` + 4 times (the transaction, the records and three separators).
std::vector<std::byte> UnknownRecordsPsbt(uint32_t records)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    PartiallySignedTransaction psbt{tx, 0};
    for (uint32_t i = 0; i < records; ++i) {
        // The type byte f0 is followed by the number, highest byte first. Three bytes keep keys
        // distinct up to 2^24 records, and distinct keys matter because m_unknown would otherwise
        // hold fewer records than asked for.
        psbt.m_unknown[{0xf0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)}] = {0x01};
    }
    DataStream s;
    psbt.Serialize(s);
    return {s.begin(), s.end()};
}

// An empty type not derived from std::exception, so a handler for standard exceptions cannot
// swallow it on the way out of the decoder.
struct Stop
{
};

TEST(PSBTFormat, ReadCheckRunsEveryIntervalRecordsAndItsExceptionEndsTheRead)
{
    constexpr uint32_t INTERVAL{PSBT_RECORD_CHECK_INTERVAL};
    struct Case
    {
        uint32_t records;
        //! The run of the check that throws (0: none does).
        int throw_at;
        int runs;
        bool decoded;
    };
    // With four reads besides the unknown records, INTERVAL - 5 records make INTERVAL - 1 reads
    // and no run, and INTERVAL - 4 make exactly INTERVAL and one run. 5 * INTERVAL records make 5
    // * INTERVAL + 4 reads, still five runs. In the last case the second run throws, so the count
    // stops at 2.
    for (const Case& c : std::vector<Case>{
             {INTERVAL - 5, 0, 0, true},
             {INTERVAL - 4, 0, 1, true},
             {5 * INTERVAL, 0, 5, true},
             {5 * INTERVAL, 2, 2, false},
         }) {
        SCOPED_TRACE(c.records);
        const std::vector<std::byte> bytes{UnknownRecordsPsbt(c.records)};
        int runs{0};
        const std::function<void()> check{[&] {
            // The count goes up before the comparison, so the first run is 1 and a throw_at of 0
            // matches none.
            if (++runs == c.throw_at) throw Stop{};
        }};
        {
            // The check is in force while this object lives. check and runs are declared outside
            // the block, so both outlast it.
            const PSBTRecordCheck scope{check};
            if (c.decoded) {
                const auto psbt{DecodePSBTFromBytes(bytes)};
                ASSERT_TRUE(psbt) << util::ResultErrorMessage(psbt).untranslated;
                EXPECT_EQ(psbt->m_unknown.size(), c.records);
            } else {
                // Malformed data comes back as a result with an error text; an exception from the
                // check passes through to the caller instead.
                EXPECT_THROW(DecodePSBTFromBytes(bytes), Stop);
            }
            EXPECT_EQ(runs, c.runs);
        }
        // The count starts anew with each scope, and ends with it.
        if (c.decoded) {
            // A count carried over would show in the first case: its INTERVAL - 1 reads followed
            // by a single read of the next decode would already give a run, where none is
            // expected.
            runs = 0;
            {
                const PSBTRecordCheck scope{check};
                EXPECT_TRUE(DecodePSBTFromBytes(bytes));
            }
            EXPECT_EQ(runs, c.runs);
            EXPECT_TRUE(DecodePSBTFromBytes(bytes));
            EXPECT_EQ(runs, c.runs);
        }
    }
    // An inner scope without a check turns the outer one off while it lives.
    const std::vector<std::byte> bytes{UnknownRecordsPsbt(3 * INTERVAL)};
    int runs{0};
    const std::function<void()> outer{[&] { ++runs; }};
    const PSBTRecordCheck scope{outer};
    {
        // An empty function stands for no check and must not be called.
        const PSBTRecordCheck off{{}};
        EXPECT_TRUE(DecodePSBTFromBytes(bytes));
    }
    EXPECT_EQ(runs, 0);
    // The inner scope has ended, so the outer check is back in force. 3 * INTERVAL + 4 reads give
    // three runs, with nothing counted from the decode done while it was off.
    EXPECT_TRUE(DecodePSBTFromBytes(bytes));
    EXPECT_EQ(runs, 3);
}

} // namespace
