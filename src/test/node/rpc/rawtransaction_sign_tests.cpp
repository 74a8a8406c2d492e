/*
 * Checks how the raw transaction signing calls read descriptions of previous outputs, sign with
 * given keys and report the result. The first group feeds JSON text through a fixture into a coin
 * map and a keystore, and looks at both as well as at the exact error text. The second group hands
 * made-up input errors to the reporting step and compares the JSON it writes. The last group signs
 * real transactions with fixture keys, following the path from key to keystore to signature to
 * script verification. Expected failures are compared as text, with the RPC error code in front of
 * the message where there is one.
 */
#include <node/rpc/rawtransaction_util.h>

#include <common/keys/addresstype.h>
#include <common/textforms/core_io.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/signing_fixture.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The 32 bytes count up from a1 to c0, so none repeats and a txid printed in the wrong byte order
// would not match.
const std::string TXID{"a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"};
// OP_1 OP_DROP OP_1: some witness script.
const std::string WITNESS_SCRIPT{"517551"};
// Differs from the witness script above, so a hash of one never matches the other in the mismatch
// cases.
const std::string OTHER_SCRIPT{"5175"};
const std::string P2PKH_SCRIPT{"76a91400112233445566778899aabbccddeeff0011223388ac"};

// Hashes the decoded bytes, not the hex characters, and only once; that single SHA-256 is what a
// version 0 witness program commits to.
std::string Sha256Hex(const std::string& hex)
{
    const Bytes bytes{HexToBytes(hex)};
    uint256 out;
    Sha256Hasher{}.Append(bytes.data(), bytes.size()).Digest(out.data());
    return BytesToHex(std::span<const uint8_t>{out.data(), out.size()});
}

// RIPEMD-160 of SHA-256 over the decoded bytes, written in memory order, as it stands inside a
// script.
std::string Hash160Hex(const std::string& hex)
{
    const uint160 hash{Hash160(HexToBytes(hex))};
    return BytesToHex(std::span<const uint8_t>{hash.data(), hash.size()});
}

//! 00 20 <sha256>, the witness program script of a witness script.
std::string P2wsh(const std::string& script_hex) { return "0020" + Sha256Hex(script_hex); }
//! a9 14 <hash160> 87.
std::string P2sh(const std::string& script_hex) { return "a914" + Hash160Hex(script_hex) + "87"; }

// The temporary vector from HexToBytes lives until the end of the full expression, which is long
// enough for the span to be read by the constructor.
CScript Script(const std::string& hex) { return CScript{std::span<const unsigned char>{HexToBytes(hex)}}; }

// The parsed hash is dereferenced without a check, which holds because TXID is a constant of 64
// valid digits.
COutPoint Outpoint(uint32_t n) { return COutPoint{Txid::FromUint256(*HashFromHex(TXID)), n}; }

// The extra text is placed straight after the closing quote of scriptPubKey, so it must be empty
// or start with a comma: ,"amount":1 gives {"txid":"...","vout":0,"scriptPubKey":"51","amount":1}.
// The output index is pasted in as raw text, which lets a test pass -1.
std::string Prevout(const std::string& spk, const std::string& extra = "", const std::string& vout = "0")
{
    return R"({"txid":")" + TXID + R"(","vout":)" + vout + R"(,"scriptPubKey":")" + spk + "\"" + extra + "}";
}

// GoogleTest makes a new fixture for each test, so tests start with an empty keystore and no
// coins. Within one test, coins and scripts from earlier Read calls remain and affect the later
// ones.
class PrevTxs : public ::testing::Test
{
protected:
    // Gives "ok" or the text of the error thrown; what was read is left in the two members.
    // Passing false hands over a null keystore.
    std::string Read(const std::string& prevtxs, bool with_keystore = true)
    {
        return RpcOutcome(
            [&] { SignTransactionWithKeys(JsonValue(prevtxs), with_keystore ? &keystore : nullptr, coins); });
    }
    // Looks the script up by its ID and then compares the stored bytes, so an entry filed under
    // the right ID with other content does not count.
    bool HasScript(const std::string& hex) const
    {
        const auto it{keystore.scripts.find(ScriptIdFromScript(Script(hex)))};
        return it != keystore.scripts.end() && it->second == Script(hex);
    }

    FlatSigningProvider keystore;
    CoinMap coins;
};

// A null argument and an empty array both mean that no previous outputs are described.
TEST_F(PrevTxs, NothingGiven)
{
    EXPECT_EQ(Read("null"), "ok");
    EXPECT_EQ(Read("[]"), "ok");
    EXPECT_TRUE(coins.empty());
    EXPECT_TRUE(keystore.scripts.empty());
}

// An element without an amount gets MAX_MONEY, and an amount may be given as a string: "0.5" is
// 50000000 satoshis. The coins are entered at height 1 and not as coinbase.
TEST_F(PrevTxs, CoinOfEachElement)
{
    ASSERT_EQ(
        Read("[" + Prevout(P2PKH_SCRIPT) + "," + Prevout(P2PKH_SCRIPT, R"(,"amount":"0.5")", "1") + "]"),
        "ok");
    ASSERT_EQ(coins.size(), 2u);
    const Coin& first{coins.at(Outpoint(0))};
    EXPECT_EQ(first.out.nValue, MAX_MONEY);
    EXPECT_EQ(first.out.scriptPubKey, Script(P2PKH_SCRIPT));
    EXPECT_EQ(first.nHeight, 1u);
    EXPECT_FALSE(first.IsCoinBase());
    EXPECT_EQ(coins.at(Outpoint(1)).out.nValue, 50000000);
    // A description without a redeemScript or witnessScript adds nothing to the keystore.
    EXPECT_TRUE(keystore.scripts.empty());
}

// Two descriptions of the same outpoint with equal scripts are accepted and the later amount wins:
// 2 coins, or 200000000 satoshis.
TEST_F(PrevTxs, LaterDescriptionReplaces)
{
    ASSERT_EQ(Read("[" + Prevout(P2PKH_SCRIPT, R"(,"amount":1)") + "," +
                   Prevout(P2PKH_SCRIPT, R"(,"amount":2)") + "]"),
              "ok");
    EXPECT_EQ(coins.at(Outpoint(0)).out.nValue, 200000000);

    // The coin from the first call is still in the map, so a different script for the same
    // outpoint is refused, with the known script printed first and the given one second.
    EXPECT_EQ(Read("[" + Prevout("51") + "]"),
              "error -22: Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 "
              "00112233445566778899aabbccddeeff00112233 OP_EQUALVERIFY OP_CHECKSIG\nvs:\n1");
    // The given script is the caller's hex, which may be a private key's 64
    // digits; its text is named by its length once it is longer than eight
    // characters. This one's first byte pushes the other 31.
    const std::string secret{"1f" + std::string{TXID}.substr(2)};
    const std::string mismatch{Read("[" + Prevout(secret) + "]")};
    EXPECT_EQ(mismatch,
              "error -22: Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 "
              "00112233445566778899aabbccddeeff00112233 OP_EQUALVERIFY OP_CHECKSIG\nvs:\n<62 characters>");
    // Checks separately from the exact text that no piece of the given hex turns up in the
    // message.
    EXPECT_EQ(test::LeakedPiece(mismatch, secret), "");
    // Eight OP_1 opcodes disassemble to eight digits and seven spaces, 15 characters, which is
    // over the limit and gets replaced by its length. The four opcodes in the next case take 7
    // characters and are shown as they are.
    EXPECT_EQ(Read("[" + Prevout("5151515151515151") + "]"),
              "error -22: Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 "
              "00112233445566778899aabbccddeeff00112233 OP_EQUALVERIFY OP_CHECKSIG\nvs:\n<15 characters>");
    EXPECT_EQ(Read("[" + Prevout("51515151") + "]"),
              "error -22: Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 "
              "00112233445566778899aabbccddeeff00112233 OP_EQUALVERIFY OP_CHECKSIG\nvs:\n1 1 1 1");
    // A spent coin is not compared.
    coins[Outpoint(0)].Clear();
    EXPECT_EQ(Read("[" + Prevout("51") + "]"), "ok");
    EXPECT_EQ(coins.at(Outpoint(0)).out.scriptPubKey, Script("51"));
}

// Each row is one malformed argument with the exact outcome, covering wrong types, missing
// members, bad hex and amounts out of range.
TEST_F(PrevTxs, ElementErrors)
{
    struct Row
    {
        std::string prevtxs;
        std::string outcome;
    };
    // The rows share one fixture. Those with a readable script use 51 on output 0, so a coin left
    // by an earlier row cannot turn a later outcome into a script mismatch.
    const std::vector<Row> rows{
        {"{}", "type: JSON value of type object is not of expected type array"},
        {"[1]", R"(error -22: expected object with {"txid'","vout","scriptPubKey"})"},
        {R"([{"txid":")" + TXID + R"(","vout":0}])", "error -3: Missing scriptPubKey"},
        {R"([{"scriptPubKey":"51","vout":0}])", "error -3: Missing txid"},
        {R"([{"scriptPubKey":"51","txid":")" + TXID + R"("}])", "error -3: Missing vout"},
        {R"([{"scriptPubKey":51,"txid":")" + TXID + R"(","vout":0}])",
         "error -3: JSON value of type number for field scriptPubKey is not of expected type string"},
        {R"([{"scriptPubKey":"51","txid":")" + TXID + R"(","vout":"0"}])",
         "error -3: JSON value of type string for field vout is not of expected type number"},
        {R"([{"scriptPubKey":"51","txid":"ab","vout":0}])",
         "error -8: txid must be of length 64 (not 2, for 'ab')"},
        {"[" + Prevout("51", "", "-1") + "]", "error -22: vout cannot be negative"},
        {"[" + Prevout("5") + "]", "error -8: scriptPubKey must be hexadecimal string (not '5')"},
        {"[" + Prevout("") + "]", "error -8: scriptPubKey must be hexadecimal string (not '')"},
        {"[" + Prevout("51", R"(,"amount":null)") + "]", "error -3: Amount is not a number or string"},
        {"[" + Prevout("51", R"(,"amount":-1)") + "]", "error -3: Amount out of range"},
    };
    // The argument is appended to a failure message, since the rows have no names.
    for (const Row& row : rows)
        EXPECT_EQ(Read(row.prevtxs), row.outcome) << row.prevtxs;
}

TEST_F(PrevTxs, WitnessScriptHashOutputs)
{
    const std::string ws{R"(,"witnessScript":")" + WITNESS_SCRIPT + "\""};
    // A matching witnessScript puts two scripts into the keystore: the script itself and the 0020
    // program script derived from it.
    EXPECT_EQ(Read("[" + Prevout(P2wsh(WITNESS_SCRIPT), ws) + "]"), "ok");
    EXPECT_TRUE(HasScript(WITNESS_SCRIPT));
    EXPECT_TRUE(HasScript(P2wsh(WITNESS_SCRIPT)));

    // Output 1 is used because output 0 already has a coin with another script, and the mismatch
    // error would come up before the one wanted here.
    EXPECT_EQ(Read("[" + Prevout(P2wsh(OTHER_SCRIPT), ws, "1") + "]"),
              "error -8: redeemScript/witnessScript does not match scriptPubKey");
    // The coin was stored before the check failed.
    EXPECT_EQ(coins.count(Outpoint(1)), 1u);

    // A redeemScript alone serves when its witness program matches.
    const std::string rs{R"(,"redeemScript":")" + OTHER_SCRIPT + "\""};
    EXPECT_EQ(Read("[" + Prevout(P2wsh(OTHER_SCRIPT), rs, "2") + "]"), "ok");
    EXPECT_TRUE(HasScript(OTHER_SCRIPT));
}

TEST_F(PrevTxs, ScriptHashOutputs)
{
    // Nested: the script hash commits to the witness program script.
    const std::string ws{R"(,"witnessScript":")" + WITNESS_SCRIPT + "\""};
    // The program script is not given by the caller; it has to be derived from the witnessScript,
    // and its hash must then equal the one in the output.
    EXPECT_EQ(Read("[" + Prevout(P2sh(P2wsh(WITNESS_SCRIPT)), ws) + "]"), "ok");
    EXPECT_TRUE(HasScript(WITNESS_SCRIPT));
    EXPECT_TRUE(HasScript(P2wsh(WITNESS_SCRIPT)));

    const std::string rs{R"(,"redeemScript":")" + OTHER_SCRIPT + "\""};
    // For a plain script hash output the redeemScript itself is hashed, with no witness program in
    // between. The cases from here on move to new output indexes so that earlier coins do not
    // interfere.
    EXPECT_EQ(Read("[" + Prevout(P2sh(OTHER_SCRIPT), rs, "1") + "]"), "ok");
    EXPECT_EQ(Read("[" + Prevout(P2sh(WITNESS_SCRIPT), rs, "2") + "]"),
              "error -8: redeemScript/witnessScript does not match scriptPubKey");
    EXPECT_EQ(Read("[" + Prevout(P2sh(OTHER_SCRIPT), "", "3") + "]"),
              "error -8: Missing redeemScript/witnessScript");
    // Members that are present but null count as absent, so the outcome equals that of leaving
    // both out. Reusing output 3 works because its script is the same as before.
    EXPECT_EQ(
        Read("[" + Prevout(P2sh(OTHER_SCRIPT), R"(,"redeemScript":null,"witnessScript":null)", "3") + "]"),
        "error -8: Missing redeemScript/witnessScript");
    EXPECT_EQ(Read("[" + Prevout(P2sh(OTHER_SCRIPT), R"(,"redeemScript":5)", "4") + "]"),
              "error -3: JSON value of type number for field redeemScript is not of expected type string");
    EXPECT_EQ(Read("[" + Prevout(P2sh(OTHER_SCRIPT), R"(,"redeemScript":"xy")", "4") + "]"),
              "error -8: redeemScript must be hexadecimal string (not 'xy')");
}

TEST_F(PrevTxs, BothScripts)
{
    const std::string both_right{R"(,"redeemScript":")" + P2wsh(WITNESS_SCRIPT) + R"(","witnessScript":")" +
                                 WITNESS_SCRIPT + "\""};
    // With both given, the redeemScript has to be the 0020 program script of the witnessScript,
    // and the output has to commit to that redeemScript.
    EXPECT_EQ(Read("[" + Prevout(P2sh(P2wsh(WITNESS_SCRIPT)), both_right) + "]"), "ok");

    const std::string both_wrong{R"(,"redeemScript":")" + OTHER_SCRIPT + R"(","witnessScript":")" +
                                 WITNESS_SCRIPT + "\""};
    // The output would match the witnessScript by itself, as in the case above; the wrong
    // redeemScript still makes the call fail.
    EXPECT_EQ(Read("[" + Prevout(P2sh(P2wsh(WITNESS_SCRIPT)), both_wrong) + "]"),
              "error -8: redeemScript does not correspond to witnessScript");

    // Equal strings are accepted without comparing.
    const std::string same{R"(,"redeemScript":")" + WITNESS_SCRIPT + R"(","witnessScript":")" +
                           WITNESS_SCRIPT + "\""};
    EXPECT_EQ(Read("[" + Prevout(P2wsh(WITNESS_SCRIPT), same, "1") + "]"), "ok");
}

// With no keystore the script members are not even type-checked: the number 5 as redeemScript, an
// error elsewhere, passes here, and the coin is still recorded.
TEST_F(PrevTxs, WithoutKeystoreScriptsAreIgnored)
{
    EXPECT_EQ(Read("[" + Prevout(P2sh(OTHER_SCRIPT), R"(,"redeemScript":5)") + "]", false), "ok");
    EXPECT_EQ(coins.count(Outpoint(0)), 1u);
    EXPECT_TRUE(keystore.scripts.empty());
}

// Sequences count down from 0xfffffffd, so input 2 has 0xfffffffb, or 4294967291. It is also the
// one input with a scriptSig and a witness, which lets an error entry for it show non-empty
// fields.
CMutableTransaction ThreeInputs()
{
    CMutableTransaction tx;
    for (uint32_t n = 0; n < 3; ++n)
        tx.vin.emplace_back(Outpoint(n), CScript{}, 0xfffffffd - n);
    tx.vin[2].scriptSig = Script("0102");
    tx.vin[2].scriptWitness.stack = {HexToBytes("aabb"), {}};
    tx.vout.emplace_back(5, Script("51"));
    return tx;
}

// One failing input gives one entry with its outpoint, witness, scriptSig and sequence. The
// message is the original text and not the translated one, and the empty witness item is kept as
// "".
TEST(SignTransactionAndReport, ErrorEntries)
{
    const CMutableTransaction tx{ThreeInputs()};
    UniValue result{UniValue::JOBJ};
    SignTransactionAndReport(tx, false, {}, {{2, bilingual_str{"Unable to sign input", "translated"}}},
                             result);
    EXPECT_EQ(result.to_json(),
              R"({"hex":")" + TransactionToHex(CTransaction{tx}) +
                  R"(","complete":false,"errors":[{"txid":")" + TXID +
                  R"(","vout":2,"witness":["aabb",""],"scriptSig":"0102","sequence":4294967291,)"
                  R"("error":"Unable to sign input"}]})");
}

// Members already in the result are overwritten where they stand, so the order complete, other,
// hex, errors is kept. With no new errors, the old list is left as it was.
TEST(SignTransactionAndReport, CompleteReplacesInPlace)
{
    const CMutableTransaction tx{ThreeInputs()};
    UniValue result{JsonValue(R"({"complete":"x","other":1,"hex":"old","errors":["kept"]})")};
    SignTransactionAndReport(tx, true, {}, {}, result);
    EXPECT_EQ(result.to_json(), R"({"complete":true,"other":1,"hex":")" + TransactionToHex(CTransaction{tx}) +
                                    R"(","errors":["kept"]})");
}

// The errors are given for input 1 and then input 0 but come out by input index, followed by the
// entries already present. The member "errors" keeps its first place, while hex and complete are
// appended.
TEST(SignTransactionAndReport, NewErrorsAheadOfOldOnes)
{
    const CMutableTransaction tx{ThreeInputs()};
    UniValue result{JsonValue(R"({"errors":["old1","old2"]})")};
    SignTransactionAndReport(tx, false, {}, {{1, bilingual_str{"b", "b"}}, {0, bilingual_str{"a", "a"}}},
                             result);
    const UniValue& errors{result["errors"]};
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0]["vout"].text(), "0");
    EXPECT_EQ(errors[0]["error"].get_str(), "a");
    EXPECT_EQ(errors[1]["vout"].text(), "1");
    EXPECT_EQ(errors[2].get_str(), "old1");
    EXPECT_EQ(errors[3].get_str(), "old2");
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"errors", "hex", "complete"}));
}

// A "Missing amount" error is not listed like the others but fails the whole call, naming the
// coin: 123456789 satoshis print as 1.23456789 and the script is cut to its first 30 digits. The
// ordinary error for input 0 is not reported, and the result stays empty.
TEST(SignTransactionAndReport, MissingAmountFailsTheCall)
{
    const CMutableTransaction tx{ThreeInputs()};
    const CoinMap coins{{Outpoint(1), Coin{CTxOut{123456789, Script(P2PKH_SCRIPT)}, 1, false}}};
    UniValue result{UniValue::JOBJ};
    EXPECT_EQ(RpcOutcome([&] {
                  SignTransactionAndReport(
                      tx, false, coins, {{0, bilingual_str{"other", "other"}}, {1, {"Missing amount", "x"}}},
                      result);
              }),
              "error -3: Missing amount for CTxOut(nValue=1.23456789, "
              "scriptPubKey=76a91400112233445566778899aabb)");
    EXPECT_EQ(result.to_json(), "{}");
}

/** A complete P2WPKH input, a P2PKH input whose key is absent, and a
 *  P2WPKH input without its coin, signed through the RPC helper. */
TEST(SignRawTransactionWithProvider, ResultShapes)
{
    // The signing context is set up first, before the fixture's keys are fetched and used.
    test::EnsureSigningContext();
    FlatSigningProvider provider;
    // Key A alone enters the provider, which is why the input paying to key B cannot be signed.
    test::AddLetterKey(provider, 'A');
    const CPubKey& a = test::LetterKeys::Get().Pub('A');
    const CPubKey& b = test::LetterKeys::Get().Pub('B');
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = test::SpendingTransaction(
        {{"complete", ScriptForDestination(WitnessV0KeyHash{a})},
         {"no key", ScriptForDestination(PKHash{b})},
         {"no coin", ScriptForDestination(WitnessV0KeyHash{a})}},
        coins);
    // The helper has filled in coins for all three inputs; taking one out afterwards leaves an
    // input that spends an unknown output.
    coins.erase(tx.vin[2].prevout);
    // Set before signing, since signatures commit to sequences, and to a value that is easy to
    // find in the error entry below.
    tx.vin[1].nSequence = 7;

    UniValue result{UniValue::JOBJ};
    SignRawTransactionWithProvider(tx, provider, coins, UniValue{}, result);
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"hex", "complete", "errors"}));
    EXPECT_EQ(result["complete"].to_json(), "false");
    // The transaction is signed in place, so its own encoding after the call must equal the
    // reported hex.
    EXPECT_EQ(result["hex"].get_str(), TransactionToHex(CTransaction{tx}));
    // A witness key hash input is complete with two items, the signature and the public key. It is
    // signed even though the other two inputs fail.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 2u);
    const UniValue& errors{result["errors"]};
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].member_names(),
              (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
    EXPECT_EQ(errors[0]["txid"].get_str(), tx.vin[1].prevout.hash.ToReversedHex());
    EXPECT_EQ(errors[0]["vout"].text(), "1");
    // An input that could not be signed is reported with an empty witness and scriptSig, with no
    // partial data left in it.
    EXPECT_EQ(errors[0]["witness"].size(), 0u);
    EXPECT_EQ(errors[0]["scriptSig"].get_str(), "");
    EXPECT_EQ(errors[0]["sequence"].text(), "7");
    EXPECT_EQ(errors[0]["error"].get_str(), "Unable to sign input, invalid stack size (possibly missing key)");
    EXPECT_EQ(errors[1]["vout"].text(), "2");
    EXPECT_EQ(errors[1]["error"].get_str(), "Input not found or already spent");

    // With the only signable input, the result is complete and has no errors.
    CMutableTransaction one = test::SpendingTransaction({{"complete", ScriptForDestination(WitnessV0KeyHash{a})}},
                                                        coins);
    UniValue complete{UniValue::JOBJ};
    SignRawTransactionWithProvider(one, provider, coins, UniValue{"ALL|ANYONECANPAY"}, complete);
    EXPECT_EQ(complete["complete"].to_json(), "true");
    EXPECT_EQ(complete.member_names(), (std::vector<std::string>{"hex", "complete"}));
    // The last byte of an ECDSA signature is its hash type, here 0x01 | 0x80 = 0x81.
    EXPECT_EQ(one.vin[0].scriptWitness.stack[0].back(), SIGHASH_ALL | SIGHASH_ANYONECANPAY);

    // An unknown sighash name fails the call.
    UniValue bad{UniValue::JOBJ};
    // The transaction is already signed at this point; the unknown name is still refused.
    EXPECT_NE(RpcOutcome([&] { SignRawTransactionWithProvider(one, provider, coins, UniValue{"BOGUS"}, bad); }), "ok");
}

/** The output key of a key-path-only taproot output, from the tweak alone. */
CScript KeyPathOutput(const CPubKey& key)
{
    // The header byte is skipped to get the x-only key. A null Merkle root means that the tweak
    // commits to no script tree, so the output can be spent by its key path alone.
    const auto tweaked{XOnlyPubKey{std::span{key.begin() + 1, XOnlyPubKey::SIZE}}.TweakForTaproot(nullptr)};
    return ScriptForDestination(WitnessV1Taproot{tweaked->first});
}

/** A given key signs the taproot output of its key beside a v0 input, for
 *  the default hash type and named ones; the interpreter accepts them. */
TEST(AddKeyToKeystore, TaprootKeyPathOutputsSign)
{
    test::EnsureSigningContext();
    const CKey& a = test::LetterKeys::Get().Secret('A');
    const CPubKey& a_pub = test::LetterKeys::Get().Pub('A');
    FlatSigningProvider keystore;
    AddKeyToKeystore(keystore, a);
    AddKeyToKeystore(keystore, a); // given twice: as once
    EXPECT_EQ(keystore.keys.size(), 1u);
    // One builder is stored for the key's taproot output; signing needs it to find the internal
    // key behind the tweaked output key.
    EXPECT_EQ(keystore.taproot_builders.size(), 1u);

    // (name, hash type, signature size, whether the other input's coin is signed for)
    for (const auto& [name, hash_type, sig_size, all_coins] :
         {std::tuple{"default", UniValue{}, size_t{64}, true},
          std::tuple{"ALL", UniValue{"ALL"}, size_t{65}, true},
          std::tuple{"SINGLE|ANYONECANPAY", UniValue{"SINGLE|ANYONECANPAY"}, size_t{65}, false}}) {
        SCOPED_TRACE(name);
        CoinMap coins;
        CMutableTransaction tx =
            test::SpendingTransaction({{"key path", KeyPathOutput(a_pub), 70000},
                                       {"v0", ScriptForDestination(WitnessV0KeyHash{a_pub})}},
                                      coins);
        UniValue result{UniValue::JOBJ};
        SignRawTransactionWithProvider(tx, keystore, coins, hash_type, result);
        EXPECT_EQ(result["complete"].to_json(), "true");
        // A key path spend has exactly one witness item, the signature. It is 64 bytes for the
        // default hash type and 65 when a named type is appended as an extra byte.
        ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 1u);
        EXPECT_EQ(tx.vin[0].scriptWitness.stack[0].size(), sig_size);
        // Both inputs are run through the interpreter before any coin is altered, so the failures
        // further down can be put down to the changed amounts.
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            ScriptError_t error{};
            EXPECT_TRUE(test::InputVerifies(tx, coins, i, &error)) << i << ": " << ScriptErrorMessage(error);
        }
        // The signature commits to the amount of its own coin, and to the
        // other input's unless the hash type is ANYONECANPAY.
        coins[tx.vin[1].prevout].out.nValue -= 1;
        // The order of the two changes matters: the other input's coin is altered first, while the
        // own coin is still intact, so this result shows just the effect of ANYONECANPAY. For that
        // type the signature still holds, for the other two it breaks.
        EXPECT_EQ(test::InputVerifies(tx, coins, 0), !all_coins);
        coins[tx.vin[0].prevout].out.nValue -= 1;
        EXPECT_FALSE(test::InputVerifies(tx, coins, 0));
    }
}

/** The key of another output, an uncompressed key and a key whose output
 *  has a script tree leave the taproot input unsigned. */
TEST(AddKeyToKeystore, OtherTaprootOutputsStayUnsigned)
{
    test::EnsureSigningContext();
    const CKey& a = test::LetterKeys::Get().Secret('A');
    const CPubKey& a_pub = test::LetterKeys::Get().Pub('A');
    CKey uncompressed;
    // The secret is the same as key A's; nothing but the compression flag differs, so the case
    // tests the flag and not a foreign key.
    uncompressed.Set(a.begin(), a.end(), /*compressed=*/false);
    const CScript leaf{CScript{} << OP_1};
    TaprootBuilder with_leaf;
    // A single leaf at depth 0 is the whole tree, and its hash is the Merkle root. Finish then
    // tweaks key A's x-only key with that root, which gives another output key than KeyPathOutput
    // does; OutputKey is read after it.
    with_leaf.AddLeaf(0, std::span<const unsigned char>{leaf.data(), leaf.size()}, TAPSCRIPT_LEAF_VERSION,
                      /*track=*/true);
    with_leaf.Finish(XOnlyPubKey{std::span{a_pub.begin() + 1, XOnlyPubKey::SIZE}});

    // Each case pairs the key put into the keystore with the script of the output to spend.
    const std::vector<std::tuple<std::string, CKey, CScript>> cases{
        {"other key", test::LetterKeys::Get().Secret('B'), KeyPathOutput(a_pub)},
        {"uncompressed", uncompressed, KeyPathOutput(a_pub)},
        {"script tree", a, ScriptForDestination(WitnessV1Taproot{with_leaf.OutputKey()})},
    };
    for (const auto& [name, key, script] : cases) {
        SCOPED_TRACE(name);
        // A new keystore for each case keeps a key or builder from one case from signing in the
        // next.
        FlatSigningProvider keystore;
        AddKeyToKeystore(keystore, key);
        CoinMap coins;
        CMutableTransaction tx = test::SpendingTransaction({{"taproot", script}}, coins);
        UniValue result{UniValue::JOBJ};
        SignRawTransactionWithProvider(tx, keystore, coins, UniValue{}, result);
        EXPECT_EQ(result["complete"].to_json(), "false");
        // The input must be left untouched, not filled with a signature that fails, and an empty
        // witness does not satisfy a taproot output.
        EXPECT_TRUE(tx.vin[0].scriptWitness.stack.empty());
        EXPECT_FALSE(test::InputVerifies(tx, coins, 0));
    }
}

} // namespace
