/*
 * Pins down what the RPC argument parsers accept and the exact error text they give otherwise.
 * RpcOutcome runs a call and turns its end into one string: "ok", "error" with code and message,
 * "type:" or "runtime:", so a single table can cover several kinds of exception. Most rejected
 * inputs are rows of the ParserOutcome table, accepted values are compared in plain tests, and
 * CheckObjectFieldTypes has a table of its own. Two tests put private keys where other arguments
 * belong and check that no piece of the key reaches the error text.
 */
#include <node/rpc/arg_parsers.h>

#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The generator point of the curve, compressed and uncompressed.
const std::string G_COMPRESSED{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
// The same x coordinate under header 04, followed by y: 1 + 32 + 32 = 65 bytes, or 130 hex digits.
const std::string G_UNCOMPRESSED{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                 "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

// One parser call with its expected end. The call is stored as a function, so it runs inside
// RpcOutcome during the test and not while the table is being built, where an exception would
// escape.
struct OutcomeCase
{
    // Only a label for the test output; it takes no part in the comparison.
    const char* name;
    std::function<void()> run;
    std::string outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OutcomeCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ParserOutcome : public ::testing::TestWithParam<OutcomeCase>
{
};

// The whole string is compared, so a changed error code or a reworded message fails here even if
// the input is still rejected.
TEST_P(ParserOutcome, EndsAsExpected) { EXPECT_EQ(RpcOutcome(GetParam().run), GetParam().outcome); }

// Shared by the verbosity and conf_target rows: both parsers refuse a number written as a string,
// unlike ParseRPCAmount, which takes either form.
const std::string TYPE_ERROR_STRING_NUMBER{"type: JSON value of type string is not of expected type number"};

// Several rows fix the order of checks. A pubkey is tested for hex before length ("02zz" gets the
// hex error), a hash for length before hex ("0123456x" gets the length error). For a range pair,
// begin after end is reported before a negative begin, as [-1,-2] shows, while a lone -1 is
// reported as a bad end. Pubkeys, hashes and hex data are quoted up to 8 characters and named by
// length from 9 on; the limit for sighash names and output types is 32.
INSTANTIATE_TEST_SUITE_P(
    Parsers, ParserOutcome,
    ::testing::Values(
        OutcomeCase{"amount_bool", [] { ParseRPCAmount(UniValue{true}, 8); },
                    "error -3: Amount is not a number or string"},
        OutcomeCase{"amount_null", [] { ParseRPCAmount(UniValue{}, 8); },
                    "error -3: Amount is not a number or string"},
        OutcomeCase{"amount_nine_places", [] { ParseRPCAmount(JsonValue("0.000000011"), 8); },
                    "error -3: Invalid amount"},
        OutcomeCase{"amount_text", [] { ParseRPCAmount(UniValue{"1 KZQ"}, 8); }, "error -3: Invalid amount"},
        OutcomeCase{"amount_negative", [] { ParseRPCAmount(JsonValue("-0.00000001"), 8); },
                    "error -3: Amount out of range"},
        OutcomeCase{"amount_above_supply", [] { ParseRPCAmount(JsonValue("21000000.00000001"), 8); },
                    "error -3: Amount out of range"},
        OutcomeCase{"maxfee_one", [] { ParseMaxFeeRateArg(JsonValue("1")); },
                    "error -8: Fee rates larger than or equal to 1KZQ/kvB are not accepted"},
        OutcomeCase{"maxfee_bad_amount", [] { ParseMaxFeeRateArg(JsonValue("-1")); },
                    "error -3: Amount out of range"},
        OutcomeCase{"keypath_bad", [] { ParseKeypathArg("m/0/x"); }, "error -8: Invalid VIP32 keypath"},
        OutcomeCase{"keypath_too_big", [] { ParseKeypathArg("m/2147483648"); },
                    "error -8: Invalid VIP32 keypath"},
        // A name of up to 32 characters is shown as written, a longer text by
        // its length: it may be a private key pasted where a name belongs.
        OutcomeCase{"sighash_lower_case", [] { ParseSighashParam(UniValue{"all|anyonecanpay"}); },
                    "error -8: 'all|anyonecanpay' is not a valid sighash parameter."},
        OutcomeCase{"sighash_long", [] { ParseSighashParam(UniValue{"all|anyonecanpay|all|anyonecanpay"}); },
                    "error -8: <33 characters> is not a valid sighash parameter."},
        OutcomeCase{"sighash_lower_case_short", [] { ParseSighashParam(UniValue{"all|none"}); },
                    "error -8: 'all|none' is not a valid sighash parameter."},
        OutcomeCase{"sighash_decimal", [] { ParseSighashParam(UniValue{"129"}); },
                    "error -8: '129' is not a valid sighash parameter."},
        OutcomeCase{"sighash_number", [] { ParseSighashParam(UniValue{1}); },
                    "type: JSON value of type number is not of expected type string"},
        OutcomeCase{"pubkey_not_hex", [] { ParsePubKeyHex("02zz"); },
                    "error -5: Pubkey '02zz' must be a hex string"},
        OutcomeCase{"pubkey_empty", [] { ParsePubKeyHex(""); }, "error -5: Pubkey '' must be a hex string"},
        // Longer texts are named by their length: the caller may have given
        // a private key (here the hex of a secret, 64 digits) in its place.
        OutcomeCase{"pubkey_64_digits", [] { ParsePubKeyHex(G_COMPRESSED.substr(2)); },
                    "error -5: Pubkey <64 characters> must have a length of either 33 or 65 bytes"},
        OutcomeCase{"pubkey_header_4_with_33_bytes", [] { ParsePubKeyHex("04" + G_COMPRESSED.substr(2)); },
                    "error -5: Pubkey <66 characters> must be cryptographically valid."},
        OutcomeCase{"pubkey_header_5", [] { ParsePubKeyHex("05" + G_COMPRESSED.substr(2)); },
                    "error -5: Pubkey <66 characters> must be cryptographically valid."},
        OutcomeCase{"pubkey_not_on_curve", [] { ParsePubKeyHex("02" + std::string(64, '0')); },
                    "error -5: Pubkey <66 characters> must be cryptographically valid."},
        OutcomeCase{"pubkey_eight_quoted", [] { ParsePubKeyHex("0102030x"); },
                    "error -5: Pubkey '0102030x' must be a hex string"},
        OutcomeCase{"pubkey_nine_named", [] { ParsePubKeyHex("01020304x"); },
                    "error -5: Pubkey <9 characters> must be a hex string"},
        OutcomeCase{"verbosity_bool_refused", [] { ParseVerbosityArg(UniValue{true}, 0, false); },
                    "error -3: Verbosity was boolean but only integer allowed"},
        OutcomeCase{"verbosity_string", [] { ParseVerbosityArg(UniValue{"1"}, 0, true); },
                    TYPE_ERROR_STRING_NUMBER},
        OutcomeCase{"verbosity_too_big", [] { ParseVerbosityArg(JsonValue("2147483648"), 0, true); },
                    "runtime: JSON integer out of range"},
        OutcomeCase{"conf_target_zero", [] { ParseConfTargetArg(UniValue{0}, 1008); },
                    "error -8: Invalid conf_target, must be between 1 and 1008"},
        OutcomeCase{"conf_target_above", [] { ParseConfTargetArg(UniValue{1009}, 1008); },
                    "error -8: Invalid conf_target, must be between 1 and 1008"},
        OutcomeCase{"conf_target_negative", [] { ParseConfTargetArg(UniValue{-1}, 1008); },
                    "error -8: Invalid conf_target, must be between 1 and 1008"},
        OutcomeCase{"conf_target_string", [] { ParseConfTargetArg(UniValue{"2"}, 1008); },
                    TYPE_ERROR_STRING_NUMBER},
        OutcomeCase{"hex_number", [] { ParseHexParam(UniValue{12}, "data"); },
                    "error -8: data must be hexadecimal string (not '')"},
        OutcomeCase{"hex_odd", [] { ParseHexParam(UniValue{"abc"}, "data"); },
                    "error -8: data must be hexadecimal string (not 'abc')"},
        OutcomeCase{"hex_field_missing", [] { ParseHexField(JsonValue(R"({"a":"00"})"), "hexstring"); },
                    "error -8: hexstring must be hexadecimal string (not '')"},
        // Texts too long to quote are named by their length: the caller may
        // have given a private key in the hash's place.
        OutcomeCase{"hash_63", [] { ParseHashParam(UniValue{std::string(63, 'a')}, "blockhash"); },
                    "error -8: blockhash must be of length 64 (not 63, for <63 characters>)"},
        OutcomeCase{"hash_not_hex", [] { ParseHashParam(UniValue{std::string(63, 'a') + "g"}, "blockhash"); },
                    "error -8: blockhash must be hexadecimal string (not <64 characters>)"},
        OutcomeCase{"hash_eight_quoted", [] { ParseHashParam(UniValue{"0123456x"}, "txid"); },
                    "error -8: txid must be of length 64 (not 8, for '0123456x')"},
        OutcomeCase{"hash_nine_named", [] { ParseHashParam(UniValue{"01234567x"}, "txid"); },
                    "error -8: txid must be of length 64 (not 9, for <9 characters>)"},
        OutcomeCase{"hash_empty", [] { ParseHashParam(UniValue{""}, "txid"); },
                    "error -8: txid must be of length 64 (not 0, for '')"},
        OutcomeCase{"hex_eight_quoted", [] { ParseHexParam(UniValue{"0123456x"}, "data"); },
                    "error -8: data must be hexadecimal string (not '0123456x')"},
        OutcomeCase{"hex_nine_named", [] { ParseHexParam(UniValue{"01234567x"}, "data"); },
                    "error -8: data must be hexadecimal string (not <9 characters>)"},
        OutcomeCase{"hash_number", [] { ParseHashParam(UniValue{5}, "blockhash"); },
                    "type: JSON value of type number is not of expected type string"},
        OutcomeCase{"hash_field_missing", [] { ParseHashField(JsonValue("{}"), "txid"); },
                    "type: JSON value of type null is not of expected type string"},
        OutcomeCase{"range_begin_after_end", [] { ParseRangeParam(JsonValue("[3,2]")); },
                    "error -8: Range specified as [begin,end] must not have begin after end"},
        OutcomeCase{"range_negative_begin", [] { ParseRangeParam(JsonValue("[-1,2]")); },
                    "error -8: Range should be greater or equal than 0"},
        OutcomeCase{"range_both_negative_reversed", [] { ParseRangeParam(JsonValue("[-1,-2]")); },
                    "error -8: Range specified as [begin,end] must not have begin after end"},
        OutcomeCase{"range_negative_end", [] { ParseRangeParam(JsonValue("-1")); },
                    "error -8: End of range is too high"},
        OutcomeCase{"range_end_2_31", [] { ParseRangeParam(JsonValue("[2147483000,2147483648]")); },
                    "error -8: End of range is too high"},
        OutcomeCase{"range_too_large_number", [] { ParseRangeParam(JsonValue("2147483647")); },
                    "error -8: Range is too large"},
        OutcomeCase{"range_too_large_pair", [] { ParseRangeParam(JsonValue("[0,1000000]")); },
                    "error -8: Range is too large"},
        OutcomeCase{"range_three", [] { ParseRangeParam(JsonValue("[1,2,3]")); },
                    "error -8: Range must be specified as end or as [begin,end]"},
        OutcomeCase{"range_string", [] { ParseRangeParam(UniValue{"5"}); },
                    "error -8: Range must be specified as end or as [begin,end]"},
        OutcomeCase{"range_string_element", [] { ParseRangeParam(JsonValue(R"([1,"2"])")); },
                    "error -8: Range must be specified as end or as [begin,end]"},
        OutcomeCase{"range_fraction", [] { ParseRangeParam(JsonValue("1.5")); },
                    "runtime: JSON integer out of range"},
        OutcomeCase{"output_type_known", [] { ParseOutputTypeArg("p2sh-segwit"); }, "ok"},
        OutcomeCase{"output_type_wrong_case", [] { ParseOutputTypeArg("Bech32"); },
                    "error -5: Unknown address type 'Bech32'"},
        OutcomeCase{"output_type_empty", [] { ParseOutputTypeArg(""); }, "error -5: Unknown address type ''"},
        OutcomeCase{"output_type_eight", [] { ParseOutputTypeArg("bech32m "); },
                    "error -5: Unknown address type 'bech32m '"},
        OutcomeCase{"output_type_nine", [] { ParseOutputTypeArg("p2sh_segw"); },
                    "error -5: Unknown address type 'p2sh_segw'"},
        OutcomeCase{"output_type_long", [] { ParseOutputTypeArg("p2sh-segwit-bech32-bech32m-legacy"); },
                    "error -5: Unknown address type <33 characters>"}));

// A private key of each form, as is and after a stray character, given as a
// hash or as hex data: the error names the text by its length, and holds no
// piece of the key. The secret's 64 hex digits are a hash and hex data.
TEST(ParseHashAndHex, APrivateKeyInTheirPlaceIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        // The trace tells which form of key a failure belongs to, without printing the key itself.
        SCOPED_TRACE(pasted.name);
        const std::string& text{pasted.text};
        // Only the hex secret as is is a hash, and hex data.
        const bool accepted{text.size() == 64 && IsHexString(text)};
        // The outcomes are kept in variables because each is checked twice: once for its exact
        // text and once for pieces of the key.
        const std::string hash_outcome{RpcOutcome([&] { ParseHashParam(UniValue{text}, "txid"); })};
        const std::string hex_outcome{RpcOutcome([&] { ParseHexParam(UniValue{text}, "hexstring"); })};
        // Expecting the length error relies on no rejected text having exactly 64 characters. Such
        // a text would pass the length check and get the hexadecimal error instead.
        EXPECT_EQ(hash_outcome, accepted ? "ok"
                                         : "error -8: txid must be of length 64 (not " +
                                               std::to_string(text.size()) + ", for " +
                                               test::NamedByLength(text) + ")");
        // ParseHexParam takes hex of other lengths too, so this expectation holds only while no
        // pasted text besides the 64-digit secret is hex with an even number of digits. A new form
        // of that kind would end in "ok" and fail here.
        EXPECT_EQ(hex_outcome, accepted ? "ok"
                                        : "error -8: hexstring must be hexadecimal string (not " +
                                              test::NamedByLength(text) + ")");
        // Searches for pieces of pasted.key rather than pasted.text, since the text may begin with
        // a stray character that is not part of the key. EXPECT does not stop the test, so this
        // search also runs when the comparison above has failed.
        EXPECT_EQ(test::LeakedPiece(hash_outcome, pasted.key), "");
        EXPECT_EQ(test::LeakedPiece(hex_outcome, pasted.key), "");
    }
}

// A private key of each form, as is and after a stray character, where a
// name from a fixed list belongs (a signature-hash name, an output type) or
// as a member name of an object with a fixed set of keys: the error names
// the text by its length and holds no piece of the key.
TEST(ParseNames, APrivateKeyInPlaceOfANameIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        // Names are quoted up to 32 characters, so using the length form for every pasted text
        // relies on each of them being longer than that.
        const std::string named{test::NamedByLength(pasted.text)};
        // The key becomes the member name. With an empty table there is no field to miss or
        // mistype, so the strict check for extra keys is the one that must report it.
        UniValue object{UniValue::JOBJ};
        object.append_pair(pasted.text, 1);
        // Pairs of actual and expected outcome. The three parsers run while this list is being
        // built, and each must refuse every form, the plain hex secret included, since none of the
        // forms is a known name.
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {RpcOutcome([&] { ParseSighashParam(UniValue{pasted.text}); }),
             "error -8: " + named + " is not a valid sighash parameter."},
            {RpcOutcome([&] { ParseOutputTypeArg(pasted.text); }), "error -5: Unknown address type " + named},
            {RpcOutcome([&] { CheckObjectFieldTypes(object, {}, /*allow_null=*/true, /*strict=*/true); }),
             "error -3: Unexpected key " + named},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "");
    }
}

// The second argument is the number of decimal places, and the result is the amount times ten to
// that power: 0.00000001 with 8 places is 1, and 1.234 with 3 places is 1234. JSON numbers and
// strings are read alike, exponents included.
TEST(ParseRPCAmount, ReadsTheWrittenText)
{
    EXPECT_EQ(ParseRPCAmount(JsonValue("0.00000001"), 8), 1);
    EXPECT_EQ(ParseRPCAmount(UniValue{"0.00000001"}, 8), 1);
    EXPECT_EQ(ParseRPCAmount(JsonValue("1e-8"), 8), 1);
    // Nine places are written, but the ninth is a zero, so nothing is lost and the amount is
    // accepted. The table's 0.000000011 has a 1 in that place and is refused.
    EXPECT_EQ(ParseRPCAmount(JsonValue("0.000000010"), 8), 1);
    // 21000000 * 10^8 equals MAX_MONEY, and the limit itself is allowed. One unit more,
    // 21000000.00000001, is out of range in the table above.
    EXPECT_EQ(ParseRPCAmount(JsonValue("21000000"), 8), MAX_MONEY);
    EXPECT_EQ(ParseRPCAmount(JsonValue("0"), 8), 0);
    // Fee rates in pel/vB have three places.
    EXPECT_EQ(ParseRPCAmount(JsonValue("1.234"), 3), 1234);
    // The fourth place cannot be held with three, and the parser reports an error instead of
    // rounding to 1234 or 1235.
    EXPECT_EQ(RpcOutcome([] { ParseRPCAmount(JsonValue("1.2345"), 3); }), "error -3: Invalid amount");
}

TEST(ParseMaxFeeRateArg, PerThousandVirtualBytes)
{
    // The largest accepted rate: 0.99999999 * 10^8 = 99999999 per 1000 virtual bytes. A rate of
    // exactly 1 is already refused, as the maxfee_one row shows.
    const CFeeRate rate{ParseMaxFeeRateArg(JsonValue("0.99999999"))};
    EXPECT_EQ(rate.GetFee(), 99999999);
    EXPECT_EQ(rate.GetSize(), 1000);
    // The string form is scaled the same way: 0.0001 * 10^8 = 10000.
    EXPECT_EQ(ParseMaxFeeRateArg(UniValue{"0.0001"}).FeePerKvb(), 10000);
}

TEST(ParseKeypathArg, Elements)
{
    // Both ' and h mark a hardened element and set the top bit, so 1h becomes 0x80000001. The bit
    // can come only from the marker: the plain number 2147483648, which equals that bit, is
    // refused in the table.
    EXPECT_EQ(ParseKeypathArg("m/0'/1h/2"), (std::vector<uint32_t>{0x80000000, 0x80000001, 2}));
    // The leading "m/" may be left out. 44 is 0x2c, which gives 0x8000002c with the hardened bit.
    EXPECT_EQ(ParseKeypathArg("44h/0"), (std::vector<uint32_t>{0x8000002c, 0}));
}

TEST(ParseSighashParam, SevenNames)
{
    // Null gives no value at all, which lets a caller tell a missing argument from "DEFAULT",
    // whose value is 0.
    EXPECT_FALSE(ParseSighashParam(UniValue{}).has_value());
    // The suffix |ANYONECANPAY adds 128 to the base value: ALL is 1, so ALL|ANYONECANPAY is 129.
    // The names must be written in upper case, and the number itself is no substitute, since "129"
    // is refused in the table.
    const std::vector<std::pair<std::string, int>> names{{"DEFAULT", 0},
                                                         {"ALL", 1},
                                                         {"NONE", 2},
                                                         {"SINGLE", 3},
                                                         {"ALL|ANYONECANPAY", 129},
                                                         {"NONE|ANYONECANPAY", 130},
                                                         {"SINGLE|ANYONECANPAY", 131}};
    for (const auto& [name, value] : names)
        EXPECT_EQ(ParseSighashParam(UniValue{name}), value) << name;
}

TEST(ParsePubKeyHex, ValidKeys)
{
    for (const std::string& hex : {G_COMPRESSED, G_UNCOMPRESSED}) {
        const CPubKey key{ParsePubKeyHex(hex)};
        // Fatal on purpose: comparing the bytes of an invalid key would only add a second,
        // misleading failure.
        ASSERT_TRUE(key.IsValidPoint());
        // Comparing all bytes shows that the form is kept: 33 bytes stay compressed and 65 bytes
        // stay uncompressed, though both encode the same point.
        EXPECT_EQ(std::vector<unsigned char>(key.begin(), key.end()), HexToBytes(hex));
    }
}

TEST(ParseVerbosityArg, Forms)
{
    // Null gives the default, here 3, even when booleans are not allowed.
    EXPECT_EQ(ParseVerbosityArg(UniValue{}, 3, false), 3);
    // Where booleans are allowed they become 1 and 0. The next line uses the default 2 to show
    // that false gives 0 and does not fall back to the default.
    EXPECT_EQ(ParseVerbosityArg(UniValue{true}, 0, true), 1);
    EXPECT_EQ(ParseVerbosityArg(UniValue{false}, 2, true), 0);
    EXPECT_EQ(ParseVerbosityArg(UniValue{5}, 0, false), 5);
    // Negative numbers pass through unchanged, so a caller cannot count on a result of zero or
    // more.
    EXPECT_EQ(ParseVerbosityArg(UniValue{-7}, 0, false), -7);
}

TEST(ParseConfTargetArg, Bounds)
{
    // Both ends of the range are accepted; 0 and 1009 are refused in the table for the same
    // maximum.
    EXPECT_EQ(ParseConfTargetArg(UniValue{1}, 1008), 1u);
    EXPECT_EQ(ParseConfTargetArg(UniValue{1008}, 1008), 1008u);
}

TEST(ParseHexParam, MixedCase)
{
    EXPECT_EQ(ParseHexParam(UniValue{"aBcD09"}, "x"), (std::vector<unsigned char>{0xab, 0xcd, 0x09}));
    // ParseHexField looks up the named member and reads it like ParseHexParam. A missing member
    // gives the hexadecimal error with an empty quote, not a type error as ParseHashField does.
    EXPECT_EQ(ParseHexField(JsonValue(R"({"s":"00ff"})"), "s"), (std::vector<unsigned char>{0x00, 0xff}));
}

TEST(ParseHashParam, DisplayOrder)
{
    // The digits that are not zero stand at the end and differ, so a parser that kept the written
    // byte order would put 0x01 and 0xab at positions 30 and 31 instead of 1 and 0. The mixed case
    // of "Ab" is intended too.
    const std::string text{"00000000000000000000000000000000000000000000000000000000000001Ab"};
    const uint256 hash{ParseHashParam(UniValue{text}, "h")};
    // The last two digits are the first byte.
    EXPECT_EQ(hash.data()[0], 0xab);
    EXPECT_EQ(hash.data()[1], 0x01);
    for (size_t i = 2; i < 32; ++i)
        EXPECT_EQ(hash.data()[i], 0) << i;
    // The raw string pieces join to an object whose member "txid" holds the text. The field reader
    // must give the same hash as the direct call.
    EXPECT_EQ(ParseHashField(JsonValue(R"({"txid":")" + text + R"("})"), "txid"), hash);
}

TEST(ParseRangeParam, Accepted)
{
    using Range = std::pair<int64_t, int64_t>;
    // A lone number is the end of the range, and the range then begins at 0.
    EXPECT_EQ(ParseRangeParam(JsonValue("5")), (Range{0, 5}));
    EXPECT_EQ(ParseRangeParam(JsonValue("0")), (Range{0, 0}));
    EXPECT_EQ(ParseRangeParam(JsonValue("[2,2]")), (Range{2, 2}));
    // The widest accepted range: its end lies 999999 above its begin, and [0,1000000] is too
    // large.
    EXPECT_EQ(ParseRangeParam(JsonValue("[0,999999]")), (Range{0, 999999}));
    // The end may be as high as 2^31 - 1. The width limit counts the distance, here 483647, so
    // high positions are fine while the lone number 2147483647, which starts from 0, is too large.
    EXPECT_EQ(ParseRangeParam(JsonValue("[2147000000,2147483647]")), (Range{2147000000, 2147483647}));
}

// One object checked against the table in the test below, under one setting of the two flags.
struct FieldCase
{
    // JSON text, parsed only when the case runs.
    const char* object;
    // When set, a field that is absent or null passes, so {"b":null} is accepted without "a" and
    // "c". A field that holds a value must still have the right type.
    bool allow_null;
    // When set, a member that the table does not name is an error; otherwise it is ignored.
    bool strict;
    std::string outcome;
};

class FieldTypes : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(FieldTypes, TableOrderThenExtraKeys)
{
    // A std::map is walked in key order, so "a" is checked before "b" and "b" before "c", whatever
    // the order in the object. A default ExpectedValueType accepts any type, as {} and 0 show for
    // "c", but without allow_null the field must still be present and not null.
    const std::map<std::string, ExpectedValueType> table{
        {"a", UniValue::JNUM}, {"b", UniValue::JSTR}, {"c", ExpectedValueType{}}};
    const FieldCase& c{GetParam()};
    EXPECT_EQ(RpcOutcome([&] { CheckObjectFieldTypes(JsonValue(c.object), table, c.allow_null, c.strict); }),
              c.outcome)
        << c.object;
}

// The row with "z" before "y" tells object order from sorted order: sorting would report "y"
// first. Extra keys follow the same quoting limit as names, so the one with 9 characters is quoted
// and the one with 33 is named by its length.
INSTANTIATE_TEST_SUITE_P(
    CheckObjectFieldTypes, FieldTypes,
    ::testing::Values(
        // The missing "a" comes before the wrong type of "b".
        FieldCase{R"({"b":1})", false, false, "error -3: Missing a"},
        FieldCase{R"({"b":1,"a":1,"c":[]})", false, false,
                  "error -3: JSON value of type number for field b is not of expected type string"},
        FieldCase{R"({"a":1,"b":"x","c":null})", false, false, "error -3: Missing c"},
        FieldCase{R"({"a":1,"b":"x","c":{}})", false, false, "ok"},
        FieldCase{R"({"b":null})", true, false, "ok"},
        FieldCase{R"({"a":true})", true, false,
                  "error -3: JSON value of type bool for field a is not of expected type number"},
        // Extra keys are reported only after the table passed, in object order.
        FieldCase{R"({"z":1,"y":2,"a":1,"b":"x","c":0})", false, true, "error -3: Unexpected key z"},
        FieldCase{R"({"a":1,"b":"x","c":0,"zzzzzzzz":1})", false, true, "error -3: Unexpected key zzzzzzzz"},
        FieldCase{R"({"a":1,"b":"x","c":0,"zzzzzzzzz":1})", false, true, "error -3: Unexpected key zzzzzzzzz"},
        FieldCase{R"({"a":1,"b":"x","c":0,"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz":1})", false, true,
                  "error -3: Unexpected key <33 characters>"},
        FieldCase{R"({"z":1,"a":"1"})", true, true,
                  "error -3: JSON value of type string for field a is not of expected type number"},
        FieldCase{R"({"z":1,"a":1,"b":"x","c":0})", false, false, "ok"}));

} // namespace
