/*
 * Checks how amounts, scripts and transactions are written as JSON and hex. Small builders make a
 * script, a sample transaction and matching undo data; the writers fill a UniValue object, and the
 * tests compare its key names, their order and the exact text of its values. Key lists are
 * compared as vectors, so a reordered key fails just as a missing one does. Addresses depend on a
 * network selected globally, which the common fixture sets again before each of its tests. The
 * later tests cover what is left in the object when a writer stops early, through a failed check
 * or an exception from the caller.
 */
#include <common/chainparams/selection.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <common/textforms/tx_json_interruptible.h>
#include <consensus/chain/coins.h>
#include <consensus/chain/undo.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/transaction_builders.h>
#include <util/base/check.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Keys = std::vector<std::string>;

CScript FromHex(const std::string& hex)
{
    // No push opcode is added, so the hex has to spell out the whole script, including push
    // lengths.
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    return CScript{bytes.begin(), bytes.end()};
}

// 0x14 pushes twenty bytes of cc. In the next constant 0x21 pushes a 33-byte key, followed by the
// signature check opcode ac.
const std::string P2PKH_HEX = "76a914" + std::string(40, 'c') + "88ac";
const std::string P2PK_HEX = "21" "02" + std::string(64, 'b') + "ac";

/** Addresses are shown for the selected network. */
class SelectedNetworkTest : public testing::Test
{
protected:
    // Runs before each test of the derived fixtures, so a test that switches the network does not
    // affect the next one.
    void SetUp() override { SelectChainParams(ChainType::Main); }
};

// text is the exact number text with eight decimals; an amount of 1 is the last of them.
struct AmountCase {
    CAmount amount;
    const char* text;
};

class AmountTest : public testing::TestWithParam<AmountCase> {};

TEST_P(AmountTest, NumberText)
{
    const UniValue v = AmountToUniValue(GetParam().amount);
    EXPECT_TRUE(v.is_number());
    // Compares the stored text and not a parsed number, so trailing zeros count and no rounding
    // through floating point can hide a wrong digit.
    EXPECT_EQ(v.text(), GetParam().text);
}

// -1 checks that the sign survives when the whole part is zero. The smallest 64-bit value has no
// positive counterpart in its type, so a writer that simply negated the amount would overflow on
// the last row.
INSTANTIATE_TEST_SUITE_P(Table, AmountTest,
                         testing::Values(AmountCase{0, "0.00000000"}, AmountCase{1, "0.00000001"},
                                         AmountCase{-1, "-0.00000001"}, AmountCase{123456789, "1.23456789"},
                                         AmountCase{-100000000, "-1.00000000"}, AmountCase{-123456789, "-1.23456789"},
                                         AmountCase{MAX_MONEY, "21000000.00000000"},
                                         AmountCase{std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
                                         AmountCase{std::numeric_limits<int64_t>::min(), "-92233720368.54775808"}));

class ScriptToUnivTest : public SelectedNetworkTest {};

/** The keys of ScriptToUniv with hex and address. */
Keys ScriptToUnivKeys(const std::string& hex)
{
    // Keys are collected from an object that starts empty, so the result holds what ScriptToUniv
    // added, in its order.
    UniValue out{UniValue::JOBJ};
    ScriptToUniv(FromHex(hex), out, true, true);
    const auto names{out.member_names()};
    // out ends with this function, so the names are returned as a vector of their own.
    return {names.begin(), names.end()};
}
// Takes the network set-up too, because each output of a transaction is written with its address.
class TxToUnivTest : public SelectedNetworkTest {};

TEST_F(ScriptToUnivTest, KeysAndValues)
{
    const CScript script = FromHex(P2PKH_HEX);
    UniValue with_hex{UniValue::JOBJ};
    ScriptToUniv(script, with_hex, true, false);
    // The third argument turns on hex; the fourth, off here, governs address and desc together.
    EXPECT_EQ(with_hex.member_names(), (Keys{"asm", "hex", "type"}));
    EXPECT_EQ(with_hex["asm"].get_str(), "OP_DUP OP_HASH160 " + std::string(40, 'c') + " OP_EQUALVERIFY OP_CHECKSIG");
    EXPECT_EQ(with_hex["hex"].get_str(), P2PKH_HEX);
    EXPECT_EQ(with_hex["type"].get_str(), "pubkeyhash");

    UniValue without_hex{UniValue::JOBJ};
    ScriptToUniv(FromHex(P2PK_HEX), without_hex, false, false);
    EXPECT_EQ(without_hex.member_names(), (Keys{"asm", "type"}));
    EXPECT_EQ(without_hex["type"].get_str(), "pubkey");
}

TEST_F(ScriptToUnivTest, AddressesOfTheSelectedNetwork)
{
    // In order: key hash, script hash, witness version 0 with 20 and with 32 bytes, taproot, the
    // anchor script 51024e73, and witness version 2 with a 16-byte program. The last shows that a
    // witness version without rules of its own still has an address.
    const std::vector<std::string> with_address{P2PKH_HEX, "a914" + std::string(40, 'd') + "87", "0014" + std::string(40, 'e'),
                                                "0020" + std::string(64, 'f'), "5120" + std::string(64, '9'), "51024e73",
                                                "5210" + std::string(32, '8')};
    for (const std::string& hex : with_address) {
        const CScript script = FromHex(hex);
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest)) << hex;
        UniValue out{UniValue::JOBJ};
        ScriptToUniv(script, out, true, true);
        EXPECT_EQ(out.member_names(), (Keys{"asm", "desc", "hex", "address", "type"})) << hex;
        // The expected address is built from the destination found above, with the prefixes of the
        // selected network, so no address has to be written out here.
        EXPECT_EQ(out["address"].get_str(), FormatDestination(dest, GetChainParams().Prefixes())) << hex;
        EXPECT_FALSE(out["address"].get_str().empty()) << hex;

        UniValue no_address{UniValue::JOBJ};
        ScriptToUniv(script, no_address, false, false);
        EXPECT_EQ(no_address.member_names(), (Keys{"asm", "type"})) << hex;
    }
    EXPECT_EQ(ScriptToUnivKeys(P2PKH_HEX), (Keys{"asm", "desc", "hex", "address", "type"}));

    // A bare key, data and nonstandard scripts have none.
    for (const std::string& hex : {P2PK_HEX, std::string{"6a0401020304"}, std::string{"51"}, std::string{}}) {
        // desc is still present, so a missing address does not suppress the descriptor.
        EXPECT_EQ(ScriptToUnivKeys(hex), (Keys{"asm", "desc", "hex", "type"})) << hex;
    }
}

// "desc" is exactly the inferred descriptor's text for every kind of
// script, with and without a provider that explains the hashes, whether it
// comes out as addr(), raw() or a solvable descriptor.
TEST_F(ScriptToUnivTest, DescriptorIsTheInferredOnesText)
{
    const std::string key = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const CScript p2pk = FromHex("21" + key + "ac");
    FlatSigningProvider provider;
    // Stored under its script id, so a script or witness script hash of p2pk can be traced back to
    // p2pk.
    provider.scripts.emplace(ScriptIdFromScript(p2pk), p2pk);
    // key.substr(2) drops the 02 prefix and leaves the 32-byte x coordinate a taproot output
    // holds. The last two scripts wrap p2pk and are the ones the provider can explain.
    const std::vector<CScript> scripts{
        FromHex(P2PKH_HEX),
        FromHex("a914" + std::string(40, 'd') + "87"),
        FromHex("0014" + std::string(40, 'e')),
        FromHex("0020" + std::string(64, 'f')),
        FromHex("5120" + std::string(64, '9')),
        FromHex("5120" + key.substr(2)),
        FromHex("51024e73"),
        FromHex("5210" + std::string(32, '8')),
        p2pk,
        FromHex("5121" + key + "51ae"),
        FromHex("6a0401020304"),
        FromHex("51"),
        CScript{},
        ScriptForDestination(ScriptHash(p2pk)),
        ScriptForDestination(WitnessV0ScriptHash(p2pk)),
    };
    // The casts give both list entries one type; nullptr beside the address of a
    // FlatSigningProvider could not form a list for the loop.
    for (const SigningProvider* given :
         {static_cast<const SigningProvider*>(nullptr), static_cast<const SigningProvider*>(&provider)}) {
        for (const CScript& script : scripts) {
            UniValue out{UniValue::JOBJ};
            ScriptToUniv(script, out, true, true, given);
            // A null provider has to act like the empty one, so the expected text is inferred with
            // EMPTY_SIGNING_PROVIDER in that case.
            const std::string expected{
                InferDescriptorFromScript(script, given ? *given : EMPTY_SIGNING_PROVIDER)->ToString()};
            EXPECT_EQ(out["desc"].get_str(), expected) << BytesToHex(std::span{script.data(), script.size()});
        }
    }
}

TEST_F(ScriptToUnivTest, AddressFollowsTheNetwork)
{
    UniValue main_out{UniValue::JOBJ};
    ScriptToUniv(FromHex(P2PKH_HEX), main_out, false, true);
    // Changes the global selection between two otherwise equal calls. main_out has to be filled
    // before this point, since the address is formed during the call.
    SelectChainParams(ChainType::Regtest);
    UniValue test_out{UniValue::JOBJ};
    ScriptToUniv(FromHex(P2PKH_HEX), test_out, false, true);
    EXPECT_NE(main_out["address"].get_str(), test_out["address"].get_str());
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(FromHex(P2PKH_HEX), dest));
    EXPECT_EQ(test_out["address"].get_str(), FormatDestination(dest, GetChainParams().Prefixes()));
}

TEST_F(ScriptToUnivTest, AssemblyTextNeverDecodesSignatures)
{
    const std::string sig = "3044" "0220" + std::string(64, '1') + "0220" + std::string(64, '2') + "01";
    UniValue out{UniValue::JOBJ};
    // 0x47 = 71 is the length of the signature with its hash type. The asm text below keeps the
    // final 01 as hex instead of showing [ALL].
    ScriptToUniv(FromHex("47" + sig), out, false, false);
    EXPECT_EQ(out["asm"].get_str(), sig);
    EXPECT_EQ(out["type"].get_str(), "nonstandard");
}

// "desc" is the inferred descriptor with its checksum, after "asm", only with
// the address; the provider explains what lies behind hashes.
TEST_F(ScriptToUnivTest, InferredDescriptor)
{
    const std::string key = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const CScript p2pk = FromHex("21" + key + "ac");
    const auto desc_of = [](const CScript& script, const SigningProvider* provider) {
        UniValue out{UniValue::JOBJ};
        ScriptToUniv(script, out, true, true, provider);
        // EXPECT is used because the lambda returns a value, while the ASSERT macros contain a
        // plain return and need a void function. Index 1 pins desc directly after asm.
        EXPECT_EQ(out.member_names()[1], "desc");
        return out["desc"].get_str();
    };
    // The expected text is built by hand with AppendChecksum, not inferred, so this catches
    // mistakes that a comparison with the inferred descriptor would repeat.
    EXPECT_EQ(desc_of(p2pk, nullptr), AppendChecksum("pk(" + key + ")"));
    EXPECT_EQ(desc_of(FromHex("6a0401020304"), nullptr), AppendChecksum("raw(6a0401020304)"));

    FlatSigningProvider provider;
    provider.scripts.emplace(ScriptIdFromScript(p2pk), p2pk);
    // Both scripts commit to p2pk by hash alone, so the key inside is unknown until a provider
    // supplies the script.
    const CScript p2sh = ScriptForDestination(ScriptHash(p2pk));
    const CScript p2wsh = ScriptForDestination(WitnessV0ScriptHash(p2pk));
    for (const CScript& script : {p2sh, p2wsh}) {
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest));
        // Without the provider only the address is known.
        EXPECT_EQ(desc_of(script, nullptr), AppendChecksum("addr(" + FormatDestination(dest) + ")"));
    }
    EXPECT_EQ(desc_of(p2sh, &provider), AppendChecksum("sh(pk(" + key + "))"));
    EXPECT_EQ(desc_of(p2wsh, &provider), AppendChecksum("wsh(pk(" + key + "))"));
    // A taproot output key on the curve without spend data: rawtr().
    const CScript p2tr = FromHex("5120" + key.substr(2));
    EXPECT_EQ(desc_of(p2tr, nullptr), AppendChecksum("rawtr(" + key.substr(2) + ")"));

    UniValue without{UniValue::JOBJ};
    // Even with a provider that could explain the script, switching off the address also leaves
    // out desc.
    ScriptToUniv(p2sh, without, true, false, &provider);
    EXPECT_EQ(without.member_names(), (Keys{"asm", "hex", "type"}));
}

TEST_F(ScriptToUnivTest, ExistingKeysAreReplaced)
{
    UniValue out{UniValue::JOBJ};
    // type is set first, though ScriptToUniv writes it last. It keeps its first place afterwards
    // while its value changes, so a key is replaced where it stands and not removed and added
    // again.
    out.set_member("type", "old");
    ScriptToUniv(FromHex("6a"), out, true, false);
    EXPECT_EQ(out.member_names(), (Keys{"type", "asm", "hex"}));
    EXPECT_EQ(out["type"].get_str(), "nulldata");
}

CTxIn Input(uint8_t hash_byte, uint32_t n, const std::string& script_hex, uint32_t sequence)
{
    uint256 hash;
    // Hashes are shown in reversed byte order, so the last byte is printed first: 0xab gives ab
    // followed by 62 zeros.
    hash.data()[31] = hash_byte;
    return CTxIn{Txid::FromUint256(hash), n, FromHex(script_hex), sequence};
}

/** Two inputs (the first with a witness) and two outputs. */
CMutableTransaction SampleTransaction()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 500000;
    // The script 0151 pushes the single byte 0x51, which the assembly text shows as the number 81.
    // The sequence 0xfffffffe is 4294967294.
    tx.vin.push_back(Input(0xab, 3, "0151", 0xfffffffe));
    // The second witness item is empty on purpose: it has to show up as an empty string and not
    // vanish from the list.
    tx.vin[0].scriptWitness.stack = {{0x01, 0x02}, {}};
    tx.vin.push_back(Input(0xcd, 0, "00", 7));
    tx.vout.emplace_back(150000000, FromHex(P2PKH_HEX));
    tx.vout.emplace_back(2500, FromHex("6a0401020304"));
    return tx;
}

size_t SizeOf(const CTransaction& tx, const TxFormatParams& params)
{
    DataStream s;
    // params chooses the form, so the same transaction can be measured with and without its
    // witness.
    s << params(tx);
    return s.size();
}

TEST_F(TxToUnivTest, KeysOrderAndValues)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::JOBJ};
    // The default block hash leads to no blockhash key, and the null undo pointer to no fee.
    TxToUniv(tx, uint256{}, entry, true, nullptr, TxVerbosity::SHOW_DETAILS, {});
    EXPECT_EQ(entry.member_names(), (Keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", "hex"}));
    EXPECT_EQ(entry["txid"].get_str(), tx.GetHash().ToReversedHex());
    EXPECT_EQ(entry["hash"].get_str(), tx.GetWitnessHash().ToReversedHex());
    EXPECT_NE(entry["txid"].get_str(), entry["hash"].get_str());
    EXPECT_EQ(entry["version"].text(), "2");
    const size_t full = SizeOf(tx, TX_FORM_WITNESS);
    const size_t stripped = SizeOf(tx, TX_FORM_LEGACY);
    // Ensures that the two forms differ; if they were equal, the size and weight checks below
    // could not tell which one was used.
    ASSERT_GT(full, stripped);
    EXPECT_EQ(entry["size"].text(), std::to_string(full));
    EXPECT_EQ(entry["weight"].text(), std::to_string(3 * stripped + full));
    // A quarter of the weight, rounded up: adding 3 first turns a weight of 401 into 404 / 4 =
    // 101, where plain division would give 100.
    EXPECT_EQ(entry["vsize"].text(), std::to_string((3 * stripped + full + 3) / 4));
    EXPECT_EQ(entry["locktime"].text(), "500000");

    const UniValue& vin = entry["vin"];
    ASSERT_EQ(vin.size(), 2u);
    EXPECT_EQ(vin[0].member_names(), (Keys{"txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(vin[0]["txid"].get_str(), "ab" + std::string(62, '0'));
    EXPECT_EQ(vin[0]["vout"].text(), "3");
    EXPECT_EQ(vin[0]["scriptSig"].member_names(), (Keys{"asm", "hex"}));
    EXPECT_EQ(vin[0]["scriptSig"]["asm"].get_str(), "81");
    EXPECT_EQ(vin[0]["scriptSig"]["hex"].get_str(), "0151");
    ASSERT_EQ(vin[0]["txinwitness"].size(), 2u);
    EXPECT_EQ(vin[0]["txinwitness"][0].get_str(), "0102");
    EXPECT_EQ(vin[0]["txinwitness"][1].get_str(), "");
    EXPECT_EQ(vin[0]["sequence"].text(), "4294967294");
    // An input without witness data has no txinwitness key at all, rather than an empty list.
    EXPECT_EQ(vin[1].member_names(), (Keys{"txid", "vout", "scriptSig", "sequence"}));

    const UniValue& vout = entry["vout"];
    ASSERT_EQ(vout.size(), 2u);
    EXPECT_EQ(vout[0].member_names(), (Keys{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(vout[0]["value"].text(), "1.50000000");
    EXPECT_EQ(vout[0]["n"].text(), "0");
    EXPECT_EQ(vout[0]["scriptPubKey"].member_names(), (Keys{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(vout[0]["scriptPubKey"]["type"].get_str(), "pubkeyhash");
    EXPECT_EQ(vout[0]["scriptPubKey"]["hex"].get_str(), P2PKH_HEX);
    EXPECT_EQ(vout[1]["value"].text(), "0.00002500");
    EXPECT_EQ(vout[1]["n"].text(), "1");
    // The pushed bytes 01020304 are read as a little-endian number: 0x04030201 = 67305985.
    EXPECT_EQ(vout[1]["scriptPubKey"]["asm"].get_str(), "OP_RETURN 67305985");

    EXPECT_EQ(entry["hex"].get_str(), TransactionToHex(tx));
}

TEST_F(TxToUnivTest, BlockHashAndNoHex)
{
    const CTransaction tx{SampleTransaction()};
    uint256 block_hash;
    // The first stored byte is printed last, so the text ends in 01.
    block_hash.data()[0] = 0x01;
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, block_hash, entry, false, nullptr, TxVerbosity::SHOW_DETAILS, {});
    EXPECT_EQ(entry.member_names(), (Keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", "blockhash"}));
    EXPECT_EQ(entry["blockhash"].get_str(), std::string(62, '0') + "01");
}

TEST_F(TxToUnivTest, InterruptionPointRunsBeforeEachInputAndOutput)
{
    CMutableTransaction mtx{SampleTransaction()};
    // A third output makes the counts differ, two inputs against three outputs, so runs per input
    // and runs per output can't be mixed up.
    mtx.vout.emplace_back(1, FromHex("51"));
    const CTransaction tx{mtx};
    // A type of its own, so EXPECT_THROW can't be satisfied by an error raised inside the writer.
    struct Stop
    {
    };
    // Runs: two inputs, then three outputs; the fourth run is before the
    // second output.
    for (const int throw_at : {0, 1, 4}) {
        SCOPED_TRACE(throw_at);
        int runs{0};
        UniValue entry{UniValue::JOBJ};
        const auto call{[&] {
            TxToUnivInterruptible(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS, {}, [&] {
                // runs is raised before the comparison, so it starts at 1 and a throw_at of 0
                // never throws; that round just counts 2 + 3 = 5 runs.
                if (++runs == throw_at) throw Stop{};
            });
        }};
        if (throw_at == 0) {
            call();
            EXPECT_EQ(runs, 5);
            UniValue plain{UniValue::JOBJ};
            TxToUniv(tx, uint256{}, plain, false, nullptr, TxVerbosity::SHOW_DETAILS, {});
            // A callback that does nothing else must not change the output.
            EXPECT_EQ(entry.to_json(), plain.to_json());
        } else {
            EXPECT_THROW(call(), Stop);
            EXPECT_EQ(runs, throw_at);
            // Holds for 4 as well, where the first output had already been passed: the list is
            // attached to entry once it is complete, so a caller never finds half of it.
            EXPECT_TRUE(entry["vout"].is_null());
        }
    }
}

TEST_F(TxToUnivTest, CoinbaseInput)
{
    CMutableTransaction mtx;
    // A single input with a default COutPoint is what marks a coinbase; the assertion below
    // confirms it before the output is judged.
    mtx.vin.emplace_back(COutPoint{}, FromHex("03a08601"), 0xffffffff);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    mtx.vout.emplace_back(50 * COIN, FromHex(P2PK_HEX));
    const CTransaction tx{mtx};
    ASSERT_TRUE(tx.IsCoinBase());
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS, {});
    const UniValue& in = entry["vin"][0];
    // The raw script appears under coinbase, and there is no txid, vout or scriptSig, because
    // nothing is being spent.
    EXPECT_EQ(in.member_names(), (Keys{"coinbase", "txinwitness", "sequence"}));
    EXPECT_EQ(in["coinbase"].get_str(), "03a08601");
    EXPECT_EQ(entry["vout"][0]["scriptPubKey"]["type"].get_str(), "pubkey");
}

CTxUndo SampleUndo(CAmount first, CAmount second)
{
    CTxUndo undo;
    // Undo coins match inputs by position, so this one belongs to input 0. The arguments after the
    // output are the height, 120, and whether the coin came from a coinbase; they appear as height
    // and generated.
    undo.spent_coins.emplace_back(CTxOut{first, FromHex(P2PKH_HEX)}, 120, true);
    undo.spent_coins.emplace_back(CTxOut{second, FromHex("51")}, 7, false);
    return undo;
}

TEST_F(TxToUnivTest, FeeFromUndoData)
{
    const CTransaction tx{SampleTransaction()};
    const CTxUndo undo = SampleUndo(100000000, 50010000);
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, uint256{}, entry, false, &undo, TxVerbosity::SHOW_DETAILS, {});
    EXPECT_EQ(entry.member_names(), (Keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", "fee"}));
    // Spent 100000000 + 50010000 = 150010000, paid out 150000000 + 2500 = 150002500, which leaves
    // 7500.
    EXPECT_EQ(entry["fee"].text(), "0.00007500");
    // At this verbosity undo data adds the fee but no prevout to the inputs.
    EXPECT_EQ(entry["vin"][0].member_names(), (Keys{"txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(entry["vin"][1].member_names(), (Keys{"txid", "vout", "scriptSig", "sequence"}));
}

TEST_F(TxToUnivTest, PrevoutsFromUndoData)
{
    const CTransaction tx{SampleTransaction()};
    const CTxUndo undo = SampleUndo(100000000, 50010000);
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, uint256{}, entry, false, &undo, TxVerbosity::SHOW_DETAILS_PREVOUTS, {});
    const UniValue& vin = entry["vin"];
    // prevout stands before sequence and after the witness, also when the witness is absent, as in
    // the next check.
    EXPECT_EQ(vin[0].member_names(), (Keys{"txid", "vout", "scriptSig", "txinwitness", "prevout", "sequence"}));
    EXPECT_EQ(vin[1].member_names(), (Keys{"txid", "vout", "scriptSig", "prevout", "sequence"}));
    const UniValue& prevout = vin[0]["prevout"];
    EXPECT_EQ(prevout.member_names(), (Keys{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_TRUE(prevout["generated"].read_bool());
    EXPECT_EQ(prevout["height"].text(), "120");
    EXPECT_EQ(prevout["value"].text(), "1.00000000");
    EXPECT_EQ(prevout["scriptPubKey"]["hex"].get_str(), P2PKH_HEX);
    EXPECT_EQ(prevout["scriptPubKey"].member_names(), (Keys{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(prevout["scriptPubKey"]["type"].get_str(), "pubkeyhash");
    EXPECT_FALSE(vin[1]["prevout"]["generated"].read_bool());
    EXPECT_EQ(vin[1]["prevout"]["value"].text(), "0.50010000");
    EXPECT_EQ(entry["fee"].text(), "0.00007500");
}

TEST_F(TxToUnivTest, PrevoutsNeedUndoData)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::JOBJ};
    // Asking for prevouts without undo data is no error: the output just lacks prevout and fee.
    TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS_PREVOUTS, {});
    EXPECT_EQ(entry["vin"][1].member_names(), (Keys{"txid", "vout", "scriptSig", "sequence"}));
    // Filled by find_key_index on success; here the return value alone matters, so it is never
    // read.
    size_t index;
    EXPECT_FALSE(entry.find_key_index("fee", index));
}

TEST_F(TxToUnivTest, IsChangeOnlyWhenTheCallbackSaysSo)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS,
             [](const CTxOut& out) { return out.nValue == 2500; });
    // For an output the callback turns down the key is left out, not written as false.
    EXPECT_EQ(entry["vout"][0].member_names(), (Keys{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(entry["vout"][1].member_names(), (Keys{"value", "n", "scriptPubKey", "ischange"}));
    EXPECT_TRUE(entry["vout"][1]["ischange"].read_bool());
}

TEST_F(TxToUnivTest, VerbosityBelowDetailsWritesNothing)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::JOBJ};
    try {
        TxToUniv(tx, uint256{}, entry, true, nullptr, TxVerbosity::IDS_ONLY, {});
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        // The error text quotes the failed condition, so rewording that condition in the writer
        // breaks this test.
        EXPECT_NE(std::string{e.what()}.find("verbosity >= TxVerbosity::SHOW_DETAILS"), std::string::npos) << e.what();
    }
    // The verbosity is checked before the first key is written, so the object is left as it was.
    EXPECT_TRUE(entry.empty());
}

TEST_F(TxToUnivTest, FeeOutsideTheMoneyRange)
{
    const CTransaction tx{SampleTransaction()};
    // With inputs of 1 and 1 the fee would be 2 - 150002500, below zero. Two inputs of MAX_MONEY
    // leave a fee above MAX_MONEY. Twice the largest value overflows the input sum, and the
    // smallest value minus the outputs would pass the lower end of the type.
    const CAmount max = std::numeric_limits<CAmount>::max();
    // Inputs short of the outputs, inputs above the money range, and sums
    // that would overflow.
    for (const CTxUndo& undo : {SampleUndo(1, 1), SampleUndo(MAX_MONEY, MAX_MONEY), SampleUndo(max, max),
                                SampleUndo(std::numeric_limits<CAmount>::min(), 0)}) {
        UniValue entry{UniValue::JOBJ};
        try {
            TxToUniv(tx, uint256{}, entry, true, &undo, TxVerbosity::SHOW_DETAILS, {});
            ADD_FAILURE() << "no error";
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("MoneyRange(fee)"), std::string::npos) << e.what();
        }
        // This check comes late, unlike the one on verbosity: everything through vout is already
        // in the object when it fails, while fee and hex are not.
        EXPECT_EQ(entry.member_names(), (Keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"}));
    }
}

TEST(TransactionToHexTest, WitnessMarkerOnlyWithWitnessData)
{
    std::mt19937_64 rng{5};
    for (const bool witness : {false, true}) {
        const CMutableTransaction mtx = test_tx::RandomTransaction(rng, witness);
        const CTransaction tx{mtx};
        const std::string hex = TransactionToHex(tx);
        EXPECT_EQ(hex, BytesToHex(test_tx::SerializeWith(tx, TX_FORM_WITNESS)));
        // Eight hex digits are the four-byte version, so the next four are the marker 00 and flag
        // 01. Without a witness the input count stands there instead.
        EXPECT_EQ(hex.substr(8, 4) == "0001", witness);
    }
}

} // namespace
