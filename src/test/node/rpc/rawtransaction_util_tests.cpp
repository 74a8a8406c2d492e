/*
 * Checks how JSON arguments become a transaction, comparing either the complete wire bytes or the
 * exact error text. Small helpers spell out the expected bytes by hand, apart from the serializer
 * under test, and the fixture supplies two main network addresses with known hashes. Most cases go
 * through the fixture's Construct, which turns success into "ok" and a thrown error into its
 * message. The rest call the steps for inputs and outputs directly, to show what is left in the
 * transaction after a failure and when the interruption callback runs.
 */
#include <node/rpc/rawtransaction_util.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The 32 bytes of this id all differ, so a wrong byte order shows up in any comparison of wire
// bytes.
const std::string TXID_A{"a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"};
const std::string TXID_B{"0000000000000000000000000000000000000000000000000000000000000b0b"};
// The two hashes are used in the order written, with no reversal as for txids, so they can be
// pasted into expected scripts as they are.
const std::string HASH20_A{"00112233445566778899aabbccddeeff00112233"};
const std::string HASH20_B{"ffeeddccbbaa99887766554433221100ffeeddcc"};

//! n as `bytes` little-endian bytes in hex.
std::string LE(uint64_t n, int bytes)
{
    // The lowest byte comes first: LE(500000001, 4) is 0x1dcd6501 written as "0165cd1d". Higher
    // bytes that do not fit the count are dropped silently, and the count may not exceed 8, since
    // a shift by 64 is undefined.
    std::string hex;
    for (int i = 0; i < bytes; ++i)
        hex += tinyformat::FormatToString("%02x", (n >> (8 * i)) & 0xff);
    return hex;
}

//! The display hex of a txid in the byte order of the wire.
std::string WireTxid(const std::string& display)
{
    // Takes two digits at a time from the end, so a display id ending in "0b0b" starts with "0b0b"
    // on the wire. The bound of 2 keeps the unsigned index from wrapping below zero.
    std::string wire;
    for (size_t i = display.size(); i >= 2; i -= 2)
        wire += display.substr(i - 2, 2);
    return wire;
}

// The "00" is the length of an empty script, as an input that has not been signed carries none.
std::string WireInput(const std::string& txid, uint32_t vout, uint32_t sequence)
{
    return WireTxid(txid) + LE(vout, 4) + "00" + LE(sequence, 4);
}

// The script length is written as one byte, which is correct for scripts shorter than 253 bytes;
// from there on the wire format uses a longer prefix. The longest script in these tests has 83
// bytes.
std::string WireOutput(int64_t amount, const std::string& script_hex)
{
    return LE(static_cast<uint64_t>(amount), 8) + LE(script_hex.size() / 2, 1) + script_hex;
}

// Gives the hex that the expected strings are compared with; the transactions built here have no
// witness, so no marker or flag appears in it.
std::string Hex(const CMutableTransaction& tx) { return TransactionToHex(CTransaction{tx}); }

// Provides the addresses and the call wrapper shared by the tests. The network must be selected
// before the addresses are formatted, because their text depends on its prefixes.
class RawTx : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        m_pkh = FormatDestination(PKHash{uint160{HexToBytes(HASH20_A)}});
        m_wpkh = FormatDestination(WitnessV0KeyHash{uint160{HexToBytes(HASH20_B)}});
    }

    //! The outcome of ConstructRawTransaction with JSON arguments; the lock
    //! time "" stands for null.
    static std::string Construct(const std::string& inputs, const std::string& outputs,
                                 const std::string& locktime, std::optional<bool> rbf = std::nullopt,
                                 uint32_t version = 2, CMutableTransaction* out = nullptr)
    {
        // The JSON is parsed inside the wrapped call, so a conversion error becomes part of the
        // outcome instead of escaping the test.
        return RpcOutcome([&] {
            const CMutableTransaction tx{
                ConstructRawTransaction(JsonValue(inputs), JsonValue(outputs),
                                        locktime.empty() ? UniValue{} : JsonValue(locktime), rbf, version)};
            // Reached only when construction succeeds; after an error the caller's transaction
            // keeps what it held before.
            if (out != nullptr) *out = tx;
        });
    }

    // The vout is pasted in as raw JSON, which lets a test pass "-1" or a quoted "1". Any extra
    // text has to begin with its own comma.
    std::string Input(const std::string& txid, const std::string& vout, const std::string& extra = "") const
    {
        return R"({"txid":")" + txid + R"(","vout":)" + vout + extra + "}";
    }

    std::string m_pkh;  // pays 76 a9 14 <HASH20_A> 88 ac
    std::string m_wpkh; // pays 00 14 <HASH20_B>
};

// Covers the whole layout in one go: version, inputs with and without a given sequence, the three
// kinds of output and a nonzero lock time.
TEST_F(RawTx, BytesOfAFullTransaction)
{
    CMutableTransaction tx;
    const std::string inputs{"[" + Input(TXID_A, "3", R"(,"sequence":5)") + "," + Input(TXID_B, "0") + "]"};
    const std::string outputs{R"([{")" + m_pkh + R"(":1},{"data":"00ff"},{")" + m_wpkh +
                              R"(":"0.00000002"}])"};
    ASSERT_EQ(Construct(inputs, outputs, "500000001", std::nullopt, 3, &tx), "ok");
    // Amounts are in the smallest unit: 1 becomes 100000000 and the string "0.00000002" becomes 2,
    // while the data output carries 0. The second input gave no sequence and gets 0xfffffffd.
    // Inputs and outputs stay in argument order.
    const std::string expected{LE(3, 4) + "02" + WireInput(TXID_A, 3, 5) + WireInput(TXID_B, 0, 0xfffffffd) +
                               "03" + WireOutput(100000000, "76a914" + HASH20_A + "88ac") +
                               WireOutput(0, "6a0200ff") + WireOutput(2, "0014" + HASH20_B) +
                               LE(500000001, 4)};
    EXPECT_EQ(Hex(tx), expected);
}

TEST_F(RawTx, DefaultSequences)
{
    struct Row
    {
        std::optional<bool> rbf;
        std::string locktime;
        uint32_t sequence;
    };
    // With the replaceable option unset or true the default is 0xfffffffd whatever the lock time.
    // With false it depends on the lock time: 0xffffffff for 0, but 0xfffffffe for 1, because a
    // lock time has no effect when all inputs are final.
    const std::vector<Row> rows{
        {std::nullopt, "", 0xfffffffd}, {std::nullopt, "0", 0xfffffffd}, {std::nullopt, "1", 0xfffffffd},
        {true, "1", 0xfffffffd},        {false, "0", 0xffffffff},        {false, "1", 0xfffffffe},
    };
    for (const Row& row : rows) {
        CMutableTransaction tx;
        ASSERT_EQ(Construct("[" + Input(TXID_A, "1") + "]", "{}", row.locktime, row.rbf, 2, &tx), "ok");
        // An empty string stands for a null argument, which must serialize as lock time 0.
        const uint32_t lock_time{row.locktime.empty() ? 0u : static_cast<uint32_t>(std::stoul(row.locktime))};
        EXPECT_EQ(Hex(tx), LE(2, 4) + "01" + WireInput(TXID_A, 1, row.sequence) + "00" + LE(lock_time, 4))
            << row.locktime << " " << row.rbf.value_or(2);
    }
}

// A sequence given as a number overrides the default, and is then checked against the replaceable
// option.
TEST_F(RawTx, ExplicitSequences)
{
    struct Row
    {
        std::string inputs_extra;
        std::optional<bool> rbf;
        std::string outcome;
        uint32_t sequence;
    };
    // The check works in one direction: true with nothing but final inputs is an error, while
    // false with sequence 0 is accepted, although 0 signals replacement. The largest value that
    // signals is 4294967293, or 0xfffffffd. A fraction such as 1.5 fails earlier, in the
    // conversion to an integer, and so has a different kind of error.
    const std::vector<Row> rows{
        {R"(,"sequence":4294967295)", true,
         "error -8: Invalid parameter combination: Sequence number(s) contradict replaceable option", 0},
        {R"(,"sequence":4294967295)", std::nullopt, "ok", 0xffffffff},
        {R"(,"sequence":0)", false, "ok", 0},
        {R"(,"sequence":4294967293)", true, "ok", 0xfffffffd},
        // A sequence that is no number is ignored.
        {R"(,"sequence":"7")", false, "ok", 0xffffffff},
        {R"(,"sequence":null)", std::nullopt, "ok", 0xfffffffd},
        {R"(,"sequence":-1)", std::nullopt, "error -8: Invalid parameter, sequence number is out of range",
         0},
        {R"(,"sequence":4294967296)", std::nullopt,
         "error -8: Invalid parameter, sequence number is out of range", 0},
        {R"(,"sequence":1.5)", std::nullopt, "runtime: JSON integer out of range", 0},
    };
    for (const Row& row : rows) {
        CMutableTransaction tx;
        EXPECT_EQ(Construct("[" + Input(TXID_A, "0", row.inputs_extra) + "]", "[]", "", row.rbf, 2, &tx),
                  row.outcome)
            << row.inputs_extra;
        // Rows that expect an error hold 0 as a filler in the sequence column, which is not
        // compared.
        if (row.outcome == "ok") {
            ASSERT_EQ(tx.vin.size(), 1u);
            EXPECT_EQ(tx.vin[0].nSequence, row.sequence) << row.inputs_extra;
        }
    }
    // One replaceable input among final ones is enough.
    const std::string two{"[" + Input(TXID_A, "0", R"(,"sequence":4294967295)") + "," +
                          Input(TXID_B, "1", R"(,"sequence":4294967293)") + "]"};
    EXPECT_EQ(Construct(two, "{}", "", true), "ok");
}

TEST_F(RawTx, EmptyTransaction)
{
    // Null and an empty array mean the same for inputs. Outputs get no such leniency: null is
    // refused there, so just the empty object and the empty array are tried.
    for (const std::string inputs : {"null", "[]"}) {
        for (const std::string outputs : {"{}", "[]"}) {
            CMutableTransaction tx;
            // No inputs: the replaceability check does not apply.
            ASSERT_EQ(Construct(inputs, outputs, "", true, 1, &tx), "ok");
            // Ten bytes in all: version 1, an input count and an output count of zero, and lock
            // time 0.
            EXPECT_EQ(Hex(tx), LE(1, 4) + "00" + "00" + LE(0, 4));
        }
    }
}

TEST_F(RawTx, LockTimeAndVersionRanges)
{
    // The largest value of 32 bits, 4294967295, is still accepted; one more is refused in the loop
    // below.
    EXPECT_EQ(Construct("[]", "{}", "4294967295"), "ok");
    EXPECT_EQ(Construct("[]", "{}", "0"), "ok");
    for (const std::string bad : {"-1", "4294967296"}) {
        EXPECT_EQ(Construct("[]", "{}", bad), "error -8: Invalid parameter, locktime out of range") << bad;
    }
    // Fractions and strings are turned away by the JSON conversion, before the range check, so
    // their messages carry another prefix than "error -8".
    EXPECT_EQ(Construct("[]", "{}", "1.5"), "runtime: JSON integer out of range");
    EXPECT_EQ(Construct("[]", "{}", "\"1\""),
              "type: JSON value of type string is not of expected type number");
    for (const uint32_t version : {1u, 2u, 3u})
        EXPECT_EQ(Construct("[]", "{}", "", std::nullopt, version), "ok");
    // The two neighbours of the range 1 to 3, and the largest unsigned value, which would read as
    // -1 if it were treated as signed.
    for (const uint32_t version : {0u, 4u, 0xffffffffu}) {
        EXPECT_EQ(Construct("[]", "{}", "", std::nullopt, version),
                  "error -8: Invalid parameter, version out of range(1~3)")
            << version;
    }
    // The lock time is checked before the version, the version before the
    // inputs, the inputs before the outputs.
    EXPECT_EQ(Construct("[1]", "null", "-1", std::nullopt, 0),
              "error -8: Invalid parameter, locktime out of range");
    // The same call with the lock time now valid: the version error comes forward. The next call
    // repairs the version too and reaches the bad input, still ahead of the null outputs.
    EXPECT_EQ(Construct("[1]", "null", "", std::nullopt, 0),
              "error -8: Invalid parameter, version out of range(1~3)");
    EXPECT_EQ(Construct("[1]", "null", ""), "type: JSON value of type number is not of expected type object");
}

// Walks through the checks on one input: the array, its elements, the txid and then the vout.
TEST_F(RawTx, InputErrors)
{
    struct Row
    {
        std::string inputs;
        std::string outcome;
    };
    // An absent txid reads as null and fails as a wrong type, whereas an absent or quoted vout is
    // reported as missing. The vout is read as a signed 32-bit number, so 2147483648 fails in the
    // conversion while -1 converts and is refused afterwards. A short bad txid is quoted in the
    // message, a long one is named by its length.
    const std::vector<Row> rows{
        {"{}", "type: JSON value of type object is not of expected type array"},
        {R"(["x"])", "type: JSON value of type string is not of expected type object"},
        {R"([{"vout":0}])", "type: JSON value of type null is not of expected type string"},
        {R"([{"txid":"abc","vout":0}])", "error -8: txid must be of length 64 (not 3, for 'abc')"},
        {R"([{"txid":")" + std::string(64, 'z') + R"(","vout":0}])",
         "error -8: txid must be hexadecimal string (not <64 characters>)"},
        {"[" + Input(TXID_A, "\"1\"") + "]", "error -8: Invalid parameter, missing vout key"},
        {R"([{"txid":")" + TXID_A + R"("}])", "error -8: Invalid parameter, missing vout key"},
        {"[" + Input(TXID_A, "-1") + "]", "error -8: Invalid parameter, vout cannot be negative"},
        {"[" + Input(TXID_A, "2147483648") + "]", "runtime: JSON integer out of range"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Construct(row.inputs, "{}", ""), row.outcome) << row.inputs;
}

// Inputs are appended one at a time, so a failure at the second leaves the first in place. A
// caller that goes on after an error has to discard the transaction itself. AddRawOutputs behaves
// differently.
TEST_F(RawTx, AddRawInputsKeepsEarlierInputs)
{
    CMutableTransaction tx;
    const std::string inputs{"[" + Input(TXID_A, "0") + "," + Input(TXID_B, "-1") + "]"};
    EXPECT_EQ(RpcOutcome([&] { AddRawInputs(tx, JsonValue(inputs), false); }),
              "error -8: Invalid parameter, vout cannot be negative");
    ASSERT_EQ(tx.vin.size(), 1u);
    // The option is false and the new transaction has lock time 0, which selects the final
    // sequence.
    EXPECT_EQ(tx.vin[0].nSequence, 0xffffffffu);
}

TEST_F(RawTx, OutputErrors)
{
    // The address with its JSON quotes, ready to be used as a key in the rows below.
    const std::string pkh_key{"\"" + m_pkh + "\""};
    struct Row
    {
        std::string outputs;
        std::string outcome;
    };
    // Data is judged by its text: true becomes '1', an odd digit count, and null becomes empty,
    // and both are refused like the strings '0' and ''. The key "data" is case-sensitive, so
    // "Data" is taken for an address. Bad addresses are quoted when short, as with the 7
    // characters of "nowhere", but the 12 of "notanaddress" are replaced by their count.
    const std::vector<Row> rows{
        {"null", "error -8: Invalid parameter, output argument must be non-null"},
        {"5", "type: JSON value of type number is not of expected type array"},
        {"[5]", "error -8: Invalid parameter, key-value pair not an object as expected"},
        {"[{}]", "error -8: Invalid parameter, key-value pair must contain exactly one key"},
        {R"([{"data":"00","x":1}])",
         "error -8: Invalid parameter, key-value pair must contain exactly one key"},
        // Every element is normalized before any key is parsed.
        {R"([{"data":"zz"},7])", "error -8: Invalid parameter, key-value pair not an object as expected"},
        {R"([{"data":"00"},{"data":"01"}])", "error -8: Invalid parameter, duplicate key: data"},
        {R"({"data":"00","data":"01"})", "error -8: Invalid parameter, duplicate key: data"},
        {R"({"data":""})", "error -8: Data must be hexadecimal string (not '')"},
        {R"({"data":"0"})", "error -8: Data must be hexadecimal string (not '0')"},
        {R"({"data":null})", "error -8: Data must be hexadecimal string (not '')"},
        {R"({"data":true})", "error -8: Data must be hexadecimal string (not '1')"},
        {R"({"Data":1})", "error -5: Invalid Zarnock address: Data"},
        {R"({"notanaddress":1})", "error -5: Invalid Zarnock address: <12 characters>"},
        {R"({"nowhere":1})", "error -5: Invalid Zarnock address: nowhere"},
        // The amount is parsed before the address is checked.
        {R"({"notanaddress":true})", "error -3: Amount is not a number or string"},
        {"{" + pkh_key + ":-1}", "error -3: Amount out of range"},
        {"{" + pkh_key + ":\"x\"}", "error -3: Invalid amount"},
        {"[{" + pkh_key + ":1},{" + pkh_key + ":2}]",
         "error -8: Invalid parameter, duplicated address: " + m_pkh},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Construct("[]", row.outputs, ""), row.outcome) << row.outputs;
}

// A private key of each form, as is and after a stray character, given as an
// input's txid, as an output's address and as its data: each error names the
// text by its length and holds no piece of the key. The secret's 64 hex
// digits make a txid and data.
TEST_F(RawTx, APrivateKeyInAnyFieldIsNamedByItsLength)
{
    // The expected messages depend on the form of the key, so they are built from the pasted text
    // inside the loop.
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string& text{pasted.text};
        const std::string named{test::NamedByLength(text)};
        // True just for the unaltered key in hex form. Its 64 digits are a well-formed txid and
        // well-formed data, so those two calls must succeed; with a stray character, or in another
        // form, they must fail.
        const bool hex_secret{text == pasted.key && IsHexString(text)};
        UniValue input{UniValue::JOBJ};
        // The arguments are built as values, not as JSON text, so the pasted string reaches the
        // code unchanged without any need for escaping.
        input.append_pair("txid", text);
        input.append_pair("vout", 0);
        UniValue inputs{UniValue::JARR};
        inputs.append(std::move(input));
        UniValue address{UniValue::JOBJ};
        address.append_pair(text, 1);
        UniValue data{UniValue::JOBJ};
        data.append_pair("data", text);
        const auto construct = [](const UniValue& ins, const UniValue& outs) {
            return RpcOutcome([&] { ConstructRawTransaction(ins, outs, UniValue{}, std::nullopt, 2); });
        };
        // Each call holds the key in one field and leaves the other argument empty, so the error
        // can come from that field alone.
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {construct(inputs, UniValue{UniValue::JOBJ}),
             hex_secret ? "ok"
                        : "error -8: txid must be of length 64 (not " + std::to_string(text.size()) +
                              ", for " + named + ")"},
            {construct(UniValue{UniValue::JARR}, address), "error -5: Invalid Zarnock address: " + named},
            {construct(UniValue{UniValue::JARR}, data),
             hex_secret ? "ok" : "error -8: Data must be hexadecimal string (not " + named + ")"},
        };
        for (const auto& [outcome, expected] : outcomes) {
            EXPECT_EQ(outcome, expected);
            // Searches for parts of the key itself, not of the pasted text, so a message that
            // quoted just a fragment would fail as well.
            EXPECT_EQ(test::LeakedPiece(outcome, pasted.key), "") << outcome;
        }
    }
}

TEST_F(RawTx, SameDestinationInAnotherSpelling)
{
    // Uppercasing the whole address gives a second valid spelling of it, since this address format
    // may be written entirely in either case.
    std::string upper{m_wpkh};
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Makes sure that both spellings really parse to one destination; otherwise the duplicate
    // error below would prove nothing.
    ASSERT_EQ(ParseDestination(upper), ParseDestination(m_wpkh));
    // Duplicates are found by comparing parsed destinations, not key texts. The message names the
    // second spelling, the one that caused the clash.
    EXPECT_EQ(Construct("[]", R"([{")" + m_wpkh + R"(":1},{")" + upper + R"(":1}])", ""),
              "error -8: Invalid parameter, duplicated address: " + upper);
}

TEST_F(RawTx, DataOutputs)
{
    CMutableTransaction tx;
    // A number's text is read as hex: 1234 gives the bytes 12 34.
    ASSERT_EQ(Construct("[]", R"({"data":1234})", "", std::nullopt, 2, &tx), "ok");
    // The script is 6a, the push length 02 and the bytes 12 34. The number is not taken as an
    // amount: the output pays 0.
    EXPECT_EQ(Hex(tx), LE(2, 4) + "00" + "01" + WireOutput(0, "6a021234") + LE(0, 4));

    // Data of 80 bytes takes the one-byte push-length prefix.
    const std::string data(160, 'a');
    ASSERT_EQ(Construct("[]", R"({"data":")" + data + R"("})", "", std::nullopt, 2, &tx), "ok");
    // A push of up to 75 bytes needs just its length; beyond that 4c goes in front. Here 160
    // digits are 80 bytes, or 0x50, so the script is 3 + 80 = 83 bytes long.
    EXPECT_EQ(Hex(tx), LE(2, 4) + "00" + "01" + WireOutput(0, "6a4c50" + data) + LE(0, 4));
}

// The parsed pairs must follow the order of the JSON keys, with the data entry keeping its place
// between the addresses.
TEST_F(RawTx, ParseRawOutputsOrder)
{
    const UniValue outputs{
        JsonValue(R"({")" + m_wpkh + R"(":0.5,"data":"ab",")" + m_pkh + R"(":"21000000"})")};
    const auto parsed{ParseRawOutputs(outputs)};
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].first, CTxDestination{WitnessV0KeyHash{uint160{HexToBytes(HASH20_B)}}});
    EXPECT_EQ(parsed[0].second, 50000000);
    // Data comes back as a destination like the addresses, so a caller can turn all entries into
    // scripts in the same way. Its amount is 0.
    EXPECT_EQ(ScriptForDestination(parsed[1].first),
              CScript{std::span<const unsigned char>{HexToBytes("6a01ab")}});
    EXPECT_EQ(parsed[1].second, 0);
    EXPECT_EQ(parsed[2].first, CTxDestination{PKHash{uint160{HexToBytes(HASH20_A)}}});
    // The limit itself is allowed: 21000000 whole coins are 2100000000000000 units, exactly
    // MAX_MONEY.
    EXPECT_EQ(parsed[2].second, MAX_MONEY);
}

TEST_F(RawTx, NormalizeKeepsRepeatedKeys)
{
    // The array is folded into one object without dropping the second "a". The repeat must survive
    // this step, because the later parsing can report a duplicate only if it still sees both keys.
    // Names such as "a" also show that addresses are not checked here.
    EXPECT_EQ(NormalizeOutputsArg(JsonValue(R"([{"a":1},{"b":2},{"a":3}])")).to_json(),
              R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(NormalizeOutputsArg(JsonValue(R"({"z":1,"a":2})")).to_json(), R"({"z":1,"a":2})");
    EXPECT_EQ(NormalizeOutputsArg(JsonValue("[]")).to_json(), "{}");
}

// The first output is valid and the second is not, yet nothing is added: the whole list has to
// parse before the transaction is touched.
TEST_F(RawTx, AddRawOutputsAllOrNothing)
{
    CMutableTransaction tx;
    const std::string outputs{R"([{")" + m_pkh + R"(":1},{"bad":1}])"};
    EXPECT_EQ(RpcOutcome([&] { AddRawOutputs(tx, JsonValue(outputs)); }),
              "error -5: Invalid Zarnock address: bad");
    EXPECT_TRUE(tx.vout.empty());
    // The failed call left the transaction usable, and the valid output can now be added to it.
    AddRawOutputs(tx, JsonValue(R"([{")" + m_pkh + R"(":1}])"));
    ASSERT_EQ(tx.vout.size(), 1u);
    EXPECT_EQ(tx.vout[0].nValue, 100000000);
}

// A type of its own, so that the expected exception can have come from nowhere but the test's
// callback.
struct StopConstruction
{
};

// Counts the runs of the callback and makes it throw at a chosen one, to show both how often it
// runs and that a throw stops the work.
TEST_F(RawTx, InterruptionPointRunsBeforeEachInputAndOutput)
{
    const std::string inputs{"[" + Input(TXID_A, "0") + "," + Input(TXID_A, "1") + "," + Input(TXID_B, "0") + "]"};
    const std::string outputs{R"([{")" + m_pkh + R"(":1},{"data":"00"}])"};
    struct Case
    {
        //! The run that throws (0: none does).
        int throw_at;
        int runs;
    };
    // Three inputs, then two outputs; a stop in either ends the call.
    for (const Case& c : std::vector<Case>{{0, 5}, {2, 2}, {4, 4}}) {
        SCOPED_TRACE(c.throw_at);
        int runs{0};
        const std::function<void()> point{[&] {
            // The count is raised before the comparison, so the first run is number 1 and a
            // throw_at of 0 never matches.
            if (++runs == c.throw_at) throw StopConstruction{};
        }};
        if (c.throw_at == 0) {
            const CMutableTransaction tx{
                ConstructRawTransaction(JsonValue(inputs), JsonValue(outputs), UniValue{}, std::nullopt, 2, point)};
            EXPECT_EQ(tx.vin.size(), 3u);
            EXPECT_EQ(tx.vout.size(), 2u);
        } else {
            // The exception must come out of the call with its type intact, not turned into an RPC
            // error.
            EXPECT_THROW(
                ConstructRawTransaction(JsonValue(inputs), JsonValue(outputs), UniValue{}, std::nullopt, 2, point),
                StopConstruction);
        }
        // Without a stop there are 3 + 2 = 5 runs. A throw at run 2 comes before the second input,
        // one at run 4 before the first output, and no further run may follow either.
        EXPECT_EQ(runs, c.runs);
    }
}

} // namespace
