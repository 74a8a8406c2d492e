#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using test_tx::Bytes;

std::string Hex(const Bytes& b) { return BytesToHex(b); }

Bytes LE32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}; }

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes Serialized(const CMutableTransaction& tx, const TxFormatParams& params) { return test_tx::SerializeWith(tx, params); }

CScript Script(const Bytes& b) { return CScript{b.begin(), b.end()}; }

/** Bytes that read in both forms: version, 00 01, then one input whose
 *  script is `script_sig_byte` pushed as one byte, no outputs, a witness of
 *  one empty item, and the lock time. Read in the legacy form the same bytes
 *  are no inputs and one output whose script starts at `legacy_first` and
 *  runs up to the lock time. */
Bytes AmbiguousBytes(uint8_t script_sig_byte, uint8_t legacy_first)
{
    Bytes b = LE32(2);
    Append(b, {0x00, 0x01});
    // From here, extended: input count, input (32 + 4 + 2 + 4), output count,
    // witness; legacy: 8-byte amount, script length 37 at offset 8, script.
    Bytes rest(46, 0x61);
    rest[0] = 0x01; // one input | amount byte 0
    for (size_t i = 1; i < 8; ++i) rest[i] = 0x00;
    rest[8] = 37;   // prevout hash byte 7 | script length
    rest[9] = legacy_first;
    rest[37] = 0x01; // script_sig length | push of one byte
    rest[38] = script_sig_byte;
    rest[43] = 0x00; // no outputs | OP_0
    rest[44] = 0x01; // witness: one item | push of one byte
    rest[45] = 0x00; // the item is empty | the pushed byte
    Append(b, rest);
    Append(b, LE32(0x01020304));
    return b;
}

TEST(TransactionFromHexTest, RejectsTextThatIsNotHex)
{
    std::mt19937_64 rng{1};
    const std::string good = Hex(Serialized(test_tx::RandomTransaction(rng, false), TX_FORM_WITNESS));
    CMutableTransaction tx;
    EXPECT_TRUE(TransactionFromHex(tx, good, true, true));
    for (const std::string& bad : {std::string{}, good.substr(1), good + "0", good.substr(0, good.size() - 1) + "g", " " + good}) {
        EXPECT_FALSE(TransactionFromHex(tx, bad, true, true)) << bad;
    }
    EXPECT_FALSE(TransactionFromHex(tx, good, false, false));
}

TEST(TransactionFromHexTest, ReadsBothFormsAndLeavesTheTargetOnFailure)
{
    std::mt19937_64 rng{2};
    for (const bool witness : {false, true}) {
        const CMutableTransaction original = test_tx::RandomTransaction(rng, witness);
        const Bytes bytes = Serialized(original, TX_FORM_WITNESS);
        CMutableTransaction tx;
        ASSERT_TRUE(TransactionFromHex(tx, Hex(bytes), false, true));
        EXPECT_EQ(Serialized(tx, TX_FORM_WITNESS), bytes);
        EXPECT_EQ(tx.HasWitness(), witness);

        // A byte left over fails both readings; the target is untouched.
        CMutableTransaction untouched;
        untouched.nLockTime = 99;
        EXPECT_FALSE(TransactionFromHex(untouched, Hex(bytes) + "00", true, true));
        EXPECT_EQ(untouched.nLockTime, 99u);
        EXPECT_TRUE(untouched.vin.empty());
    }
}

TEST(TransactionFromHexTest, WitnessFormNeedsTheWitnessAttempt)
{
    std::mt19937_64 rng{3};
    const Bytes bytes = Serialized(test_tx::RandomTransaction(rng, true), TX_FORM_WITNESS);
    CMutableTransaction tx;
    EXPECT_FALSE(TransactionFromHex(tx, Hex(bytes), true, false));
    EXPECT_TRUE(TransactionFromHex(tx, Hex(bytes), true, true));
}

TEST(TransactionFromHexTest, EmptyTransactionReadsInBothForms)
{
    Bytes b = LE32(1);
    Append(b, {0x00, 0x00});
    Append(b, LE32(77));
    for (const auto& [legacy, witness] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        CMutableTransaction tx;
        ASSERT_TRUE(TransactionFromHex(tx, Hex(b), legacy, witness));
        EXPECT_TRUE(tx.vin.empty());
        EXPECT_TRUE(tx.vout.empty());
        EXPECT_EQ(tx.nLockTime, 77u);
    }
}

TEST(TransactionFromHexTest, OnlyEmptyWitnessesIsJudgedAsLegacy)
{
    // Marker and flag, but every witness stack empty: the witness reading
    // fails ("Superfluous witness record") and the legacy reading decides.
    Bytes b = LE32(2);
    Append(b, {0x00, 0x01});
    Bytes rest(44, 0x61);
    rest[0] = 0x01;  // one input | amount byte 0
    rest[8] = 35;    // prevout hash byte 7 | script length: up to the lock time
    rest[37] = 0x00; // empty script_sig | OP_0
    rest[42] = 0x00; // no outputs
    rest[43] = 0x00; // empty witness stack
    Append(b, rest);
    Append(b, LE32(5));

    CMutableTransaction tx;
    EXPECT_FALSE(TransactionFromHex(tx, Hex(b), false, true));
    ASSERT_TRUE(TransactionFromHex(tx, Hex(b), true, true));
    EXPECT_TRUE(tx.vin.empty());
    ASSERT_EQ(tx.vout.size(), 1u);
    EXPECT_EQ(tx.vout[0].scriptPubKey.size(), 35u);
    EXPECT_EQ(tx.nLockTime, 5u);
}

TEST(TransactionFromHexTest, SaneScriptsChooseBetweenTwoReadings)
{
    // 0x61 (OP_NOP) is sane in both readings, 0xff (OP_INVALIDOPCODE) in
    // neither. Extended: the input script. Legacy: the first script byte.
    struct Case {
        uint8_t script_sig_byte;
        uint8_t legacy_first;
        bool want_extended;
    };
    for (const Case c : {Case{0x61, 0x61, true}, Case{0x61, 0xff, true}, Case{0xff, 0x61, false}, Case{0xff, 0xff, true}}) {
        const Bytes b = AmbiguousBytes(c.script_sig_byte, c.legacy_first);
        CMutableTransaction tx;
        ASSERT_TRUE(TransactionFromHex(tx, Hex(b), true, true));
        EXPECT_EQ(tx.vin.size(), c.want_extended ? 1u : 0u) << int{c.script_sig_byte} << " " << int{c.legacy_first};
        EXPECT_EQ(tx.vout.size(), c.want_extended ? 0u : 1u);
        EXPECT_EQ(tx.nLockTime, 0x01020304u);

        // Each reading alone is taken whatever its scripts.
        CMutableTransaction only;
        ASSERT_TRUE(TransactionFromHex(only, Hex(b), false, true));
        EXPECT_EQ(only.vin.size(), 1u);
        ASSERT_TRUE(TransactionFromHex(only, Hex(b), true, false));
        EXPECT_EQ(only.vin.size(), 0u);
    }
}

TEST(HasSaneScriptsTest, Rules)
{
    const auto tx_with = [](const Bytes& script_sig, const Bytes& script_pub_key, bool coinbase) {
        CMutableTransaction tx;
        tx.vin.emplace_back(coinbase ? COutPoint{} : COutPoint{Txid{}, 0}, Script(script_sig));
        tx.vout.emplace_back(1, Script(script_pub_key));
        return tx;
    };
    Bytes push520{0x4d, 0x08, 0x02};
    push520.resize(3 + 520, 0x07);
    Bytes push521{0x4d, 0x09, 0x02};
    push521.resize(3 + 521, 0x07);
    const Bytes long_ok(10000, 0x61);
    const Bytes too_long(10001, 0x61);
    EXPECT_TRUE(HasSaneScripts(tx_with({0x51}, {0x51}, false)));
    EXPECT_TRUE(HasSaneScripts(tx_with(push520, long_ok, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with(push521, {}, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with({}, too_long, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with(too_long, {}, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with({0xba}, {}, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with({}, {0xff}, false)));
    EXPECT_FALSE(HasSaneScripts(tx_with({}, {0x4c}, false)));
    // A coinbase input script is not looked at; its outputs are.
    EXPECT_TRUE(HasSaneScripts(tx_with({0xff, 0x4c}, {0x51}, true)));
    EXPECT_FALSE(HasSaneScripts(tx_with({}, {0xff}, true)));
}

CBlock SampleBlock()
{
    std::mt19937_64 rng{4};
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = test_tx::RandomHash(rng);
    block.hashMerkleRoot = test_tx::RandomHash(rng);
    block.nTime = 1700000000;
    block.nBits = 0x207fffff;
    block.nNonce = 42;
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, false)));
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, true)));
    return block;
}

TEST(BlockFromHexTest, ReadsWitnessBlocksAndIgnoresTrailingBytes)
{
    const CBlock original = SampleBlock();
    const Bytes bytes = test_tx::SerializeWith(original, TX_FORM_WITNESS);
    for (const std::string tail : {"", "00", "ffff"}) {
        CBlock block;
        ASSERT_TRUE(BlockFromHex(block, Hex(bytes) + tail));
        EXPECT_EQ(block.GetHash(), original.GetHash());
        ASSERT_EQ(block.vtx.size(), 2u);
        EXPECT_EQ(block.vtx[1]->GetWitnessHash(), original.vtx[1]->GetWitnessHash());
    }
    CBlock block;
    EXPECT_FALSE(BlockFromHex(block, Hex(Bytes(bytes.begin(), bytes.end() - 1))));
    EXPECT_FALSE(BlockFromHex(block, Hex(bytes).substr(1)));
    EXPECT_FALSE(BlockFromHex(block, ""));
}

TEST(BlockHeaderFromHexTest, EightyBytesAndAnythingAfter)
{
    const CBlockHeader original = SampleBlock();
    DataStream s;
    s << original;
    const Bytes bytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    ASSERT_EQ(bytes.size(), 80u);
    CBlockHeader header;
    ASSERT_TRUE(BlockHeaderFromHex(header, Hex(bytes) + "0102"));
    EXPECT_EQ(header.GetHash(), original.GetHash());
    EXPECT_EQ(header.nNonce, 42u);
    EXPECT_FALSE(BlockHeaderFromHex(header, Hex(Bytes(bytes.begin(), bytes.end() - 1))));
    EXPECT_FALSE(BlockHeaderFromHex(header, "zz"));
}

} // namespace
