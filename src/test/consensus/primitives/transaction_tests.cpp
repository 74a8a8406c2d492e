/*
 * Checks the transaction types for their wire bytes, ids, null and range rules, ordering and text
 * output. Expected bytes come from a small builder that writes fields by hand, so an error in the
 * serializer cannot hide by also appearing in the expectation. Tests turn a mutable transaction
 * into bytes, read those back in the legacy or the extended form, and compare fields, leftover
 * byte counts and double SHA-256 ids. Failing reads go through one helper that matches the start
 * of the exception text. The tests share no mutable state, and random ones use a fixed seed, so
 * they can run in any order.
 */
#include <consensus/amount/amount.h>
#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/transaction_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using test_tx::Bytes;
using test_tx::DoubleSha256;
using test_tx::ReadTransaction;
using test_tx::SerializeWith;

// Txid and Wtxid are distinct and meet uint256 only explicitly.
static_assert(!std::is_convertible_v<Txid, Wtxid>);
static_assert(!std::is_convertible_v<Wtxid, Txid>);
// Being compile-time checks, these stop the build if an implicit conversion appears, so a txid
// cannot silently be passed where a wtxid or a plain hash is expected.
static_assert(!std::is_convertible_v<uint256, Txid>);
static_assert(!std::is_convertible_v<Txid, uint256>);

/** Appends fields by hand, independently of the serialization code. */
struct ByteBuilder {
    // Grows with each call. The methods return the builder itself, so calls chain and the finished
    // bytes are taken from here at the end.
    Bytes out;
    ByteBuilder& U8(uint8_t v)
    {
        out.push_back(v);
        return *this;
    }
    // Writes the low byte first: LE(0x01020304, 4) appends 04 03 02 01. The width may be at most
    // 8, since shifting a 64-bit value by 64 or more is undefined.
    ByteBuilder& LE(uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    ByteBuilder& Raw(const Bytes& b)
    {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // Takes the hash in its stored byte order, which is the reverse of the order shown in its hex
    // text.
    ByteBuilder& Raw(const uint256& h) { return Raw(Bytes(h.begin(), h.end())); }
    // The length prefix is a single byte, which matches the variable-length count format for sizes
    // up to 252. Longer data would need a wider prefix, so keep hand-built fields short.
    ByteBuilder& VarBytes(const Bytes& b) { return U8(static_cast<uint8_t>(b.size())).Raw(b); }
};

// Gives hashes that differ in byte 0, the first byte written to the wire, so swapped inputs or a
// reversed hash show up in a byte comparison.
uint256 HashWithByte(uint8_t first)
{
    uint256 h;
    h.data()[0] = first;
    return h;
}

// A transaction of two inputs (the first with a two-item witness) and one
// output, with its legacy and extended forms laid out by hand.
struct HandBuilt {
    // The byte strings below are fixed at construction and do not follow later edits of this
    // member. Clearing its witness leaves legacy correct but makes extended stale.
    CMutableTransaction tx;
    Bytes legacy;
    Bytes extended;

    HandBuilt()
    {
        // The lengths and values differ from field to field, and the second script is empty, so a
        // misplaced field or a dropped zero length changes the bytes.
        const Bytes sig1{0x51, 0x52};
        const Bytes sig2{};
        const Bytes spk{0x76, 0xa9, 0x88};
        const Bytes w0{0xde, 0xad}, w1{0xbe, 0xef, 0x01};
        tx.version = 2;
        tx.nLockTime = 0x01020304;
        tx.vin.emplace_back(Txid::FromUint256(HashWithByte(0x11)), 7, CScript{std::span<const uint8_t>{sig1}},
                            0xfffffffe);
        tx.vin[0].scriptWitness.stack = {w0, w1};
        tx.vin.emplace_back(Txid::FromUint256(HashWithByte(0x22)), 0, CScript{}, CTxIn::SEQUENCE_FINAL);
        tx.vout.emplace_back(5 * COIN + 1, CScript{std::span<const uint8_t>{spk}});

        // Each section is built once and joined twice, so the two forms can differ solely in the
        // marker, the flag and the witness section.
        ByteBuilder head, ins, outs, wit, tail;
        head.LE(2, 4);
        ins.U8(2)
            .Raw(HashWithByte(0x11))
            .LE(7, 4)
            .VarBytes(sig1)
            .LE(0xfffffffe, 4)
            .Raw(HashWithByte(0x22))
            .LE(0, 4)
            .VarBytes(sig2)
            .LE(0xffffffff, 4);
        outs.U8(1).LE(5 * COIN + 1, 8).VarBytes(spk);
        // Stacks carry no overall count, because there is one for each input. Here the bytes are
        // 02, 02 de ad, 03 be ef 01 for the first input and a lone 00 for the second, which has no
        // items.
        wit.U8(2).VarBytes(w0).VarBytes(w1).U8(0);
        tail.LE(0x01020304, 4);

        // Version, inputs, outputs, lock time: 4 + 85 + 13 + 4 = 106 bytes.
        legacy = ByteBuilder{}.Raw(head.out).Raw(ins.out).Raw(outs.out).Raw(tail.out).out;
        // Adds marker 00 and flag 01 after the version and 9 witness bytes before the lock time,
        // giving 106 + 2 + 9 = 117 bytes. The marker sits where the legacy form has its input
        // count.
        extended = ByteBuilder{}.Raw(head.out).U8(0).U8(1).Raw(ins.out).Raw(outs.out).Raw(wit.out).Raw(tail.out).out;
    }
};

// Passes when f throws std::ios_base::failure with text that starts with msg. An exception of
// another type leaves the helper and is reported by the test framework.
template<typename F>
void ExpectIosFailure(F&& f, const std::string& msg)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << msg << "\"";
    } catch (const std::ios_base::failure& e) {
        // Compares just the prefix, because a standard library may append its own error-code text
        // to what().
        EXPECT_EQ(std::string(e.what()).substr(0, msg.size()), msg);
    }
}

TEST(Transaction, DefaultsAndNullValues)
{
    const CMutableTransaction mtx;
    EXPECT_EQ(mtx.version, 2u);
    EXPECT_EQ(CMutableTransaction::CURRENT_VERSION, 2u);
    EXPECT_EQ(mtx.nLockTime, 0u);
    EXPECT_TRUE(mtx.vin.empty() && mtx.vout.empty());

    const COutPoint null_out;
    EXPECT_TRUE(null_out.IsNull());
    EXPECT_EQ(null_out.n, 0xffffffffu);
    EXPECT_TRUE(null_out.hash.IsNull());
    // Null needs both parts together: a zero hash and index 0xffffffff. This line and the next
    // break one of them at a time.
    EXPECT_FALSE(COutPoint(Txid{}, 0).IsNull()) << "zero hash with another index is not null";
    EXPECT_FALSE(COutPoint(Txid::FromUint256(HashWithByte(1)), COutPoint::NULL_INDEX).IsNull());

    const CTxOut out;
    EXPECT_TRUE(out.IsNull());
    // The null amount is -1 and not 0, so an output of zero value stays distinct from a null one.
    EXPECT_EQ(out.nValue, -1);
    EXPECT_TRUE(out.scriptPubKey.empty());

    const CTxIn in;
    EXPECT_TRUE(in.scriptWitness.IsNull());
    EXPECT_EQ(in.nSequence, CTxIn::SEQUENCE_FINAL);

    EXPECT_EQ(CTxIn::SEQUENCE_FINAL, 0xffffffffu);
    EXPECT_EQ(CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG, 0x80000000u);
    EXPECT_EQ(CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG, 0x00400000u);
    EXPECT_EQ(CTxIn::SEQUENCE_LOCKTIME_MASK, 0x0000ffffu);
    EXPECT_EQ(LOCKTIME_THRESHOLD, 500000000u);
}

TEST(Transaction, HandBuiltFormsAndIds)
{
    const HandBuilt hb;
    EXPECT_EQ(SerializeWith(hb.tx, TX_FORM_LEGACY), hb.legacy);
    EXPECT_EQ(SerializeWith(hb.tx, TX_FORM_WITNESS), hb.extended);

    const CTransaction tx{hb.tx};
    EXPECT_TRUE(tx.HasWitness());
    EXPECT_EQ(SerializeWith(tx, TX_FORM_LEGACY), hb.legacy);
    EXPECT_EQ(SerializeWith(tx, TX_FORM_WITNESS), hb.extended);
    // The txid covers the legacy bytes even when a witness is present, so changing the witness
    // changes the second id and leaves this one alone.
    EXPECT_EQ(tx.GetHash().ToUint256(), DoubleSha256(hb.legacy));
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), DoubleSha256(hb.extended));
    EXPECT_EQ(hb.tx.ComputeTxid(), tx.GetHash());
    EXPECT_EQ(tx.ComputeTotalSize(), hb.extended.size());
}

TEST(Transaction, RoundTripsByteForByte)
{
    // The constant seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 rng{7};
    for (int i = 0; i < 200; ++i) {
        const bool witness = i % 2 == 0;
        const CMutableTransaction mtx = test_tx::RandomTransaction(rng, witness);
        for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
            const Bytes bytes = SerializeWith(mtx, *params);
            // Starts at 1 so that the check for 0 also proves the reader stored a result here.
            size_t left = 1;
            const CMutableTransaction back = ReadTransaction(bytes, *params, &left);
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(SerializeWith(back, *params), bytes);
            // Holds in the legacy pass too, where the witness is lost, so equality of inputs must
            // not look at scriptWitness. That is why the stacks are compared separately below.
            EXPECT_EQ(back.vin, mtx.vin);
            EXPECT_EQ(back.vout, mtx.vout);
            EXPECT_EQ(back.version, mtx.version);
            EXPECT_EQ(back.nLockTime, mtx.nLockTime);
            for (size_t k = 0; k < mtx.vin.size(); ++k) {
                const auto expected = params->allow_witness ? mtx.vin[k].scriptWitness.stack
                                                            : std::vector<std::vector<unsigned char>>{};
                EXPECT_EQ(back.vin[k].scriptWitness.stack, expected);
            }
        }
        const CTransaction tx{mtx};
        EXPECT_EQ(tx.HasWitness(), witness);
        EXPECT_EQ(tx.ComputeTotalSize(), SerializeWith(tx, TX_FORM_WITNESS).size());
        EXPECT_EQ(tx.GetHash(), mtx.ComputeTxid());
        if (witness) {
            EXPECT_NE(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
        }
    }
}

TEST(Transaction, NoWitnessGivesLegacyBytesAndEqualIds)
{
    HandBuilt hb;
    // Empties the one non-empty stack. With no witness left, asking for the extended form must
    // give plain legacy bytes, and both ids must then be equal.
    hb.tx.vin[0].scriptWitness.stack.clear();
    EXPECT_FALSE(hb.tx.HasWitness());
    EXPECT_EQ(SerializeWith(hb.tx, TX_FORM_WITNESS), hb.legacy);
    const CTransaction tx{hb.tx};
    EXPECT_FALSE(tx.HasWitness());
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(tx.ComputeTotalSize(), hb.legacy.size());
}

TEST(Transaction, MovingConstructionKeepsContents)
{
    const HandBuilt hb;
    // The move consumes this copy, which leaves hb.tx intact as the reference for the comparisons.
    CMutableTransaction copy = hb.tx;
    const CTransaction moved{std::move(copy)};
    const CTransaction copied{hb.tx};
    EXPECT_EQ(moved.GetWitnessHash(), copied.GetWitnessHash());
    EXPECT_EQ(moved.vin, hb.tx.vin);
    EXPECT_EQ(moved.vout, hb.tx.vout);
    const CMutableTransaction back{moved};
    EXPECT_EQ(SerializeWith(back, TX_FORM_WITNESS), hb.extended);
}

// The flag byte to plant, whether the bytes carry a real witness, and the start of the error text
// expected from the reader.
struct BadFlagCase {
    uint8_t flag;
    bool with_witness;
    const char* error;
};

// Empty on purpose: it exists to give TEST_P its parameter type.
class ExtendedFormFlagTest : public testing::TestWithParam<BadFlagCase>
{
};

TEST_P(ExtendedFormFlagTest, Rejected)
{
    const BadFlagCase& c = GetParam();
    HandBuilt hb;
    Bytes ext;
    if (c.with_witness) {
        ext = hb.extended;
        // Offset 5 is the flag: four version bytes, then the marker at offset 4.
        ext[5] = c.flag;
    } else {
        // The extended layout with all stacks empty: two zero item counts.
        hb.tx.vin[0].scriptWitness.stack.clear();
        const Bytes legacy = SerializeWith(hb.tx, TX_FORM_LEGACY);
        // Spliced by hand because the serializer falls back to the legacy form when all stacks are
        // empty. The pieces are 4 version bytes, marker, flag, the 98 bytes of inputs and outputs,
        // two zero counts and the 4-byte lock time, 110 bytes in total.
        ext.assign(legacy.begin(), legacy.begin() + 4);
        ext.push_back(0);
        ext.push_back(c.flag);
        ext.insert(ext.end(), legacy.begin() + 4, legacy.end() - 4);
        ext.push_back(0);
        ext.push_back(0);
        ext.insert(ext.end(), legacy.end() - 4, legacy.end());
    }
    ExpectIosFailure([&] { ReadTransaction(ext, TX_FORM_WITNESS); }, c.error);
}

// Bit 0 of the flag announces a witness. Flag 03 with empty stacks must report the superfluous
// witness, so that check comes before the one for unknown bits. With a real witness, 03 gets past
// it and fails on the remaining bit 02. Refusing empty stacks keeps a transaction from having a
// second encoding.
INSTANTIATE_TEST_SUITE_P(Table, ExtendedFormFlagTest,
                         testing::Values(BadFlagCase{0x01, false, "Superfluous witness record"},
                                         BadFlagCase{0x03, false, "Superfluous witness record"},
                                         BadFlagCase{0x03, true, "Unknown transaction optional data"},
                                         BadFlagCase{0x02, true, "Unknown transaction optional data"},
                                         BadFlagCase{0x80, true, "Unknown transaction optional data"}));

// Ten bytes: version, 00, 00, lock time. The first zero looks like the marker, but a zero flag
// announces nothing, so the result is a transaction without inputs or outputs and the lock time
// follows directly.
TEST(Transaction, EmptyInputsWithZeroFlagIsAnEmptyTransaction)
{
    const Bytes bytes = ByteBuilder{}.LE(1, 4).U8(0).U8(0).LE(0x0a0b0c0d, 4).out;
    size_t left = 1;
    const CMutableTransaction tx = ReadTransaction(bytes, TX_FORM_WITNESS, &left);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(tx.vin.empty());
    EXPECT_TRUE(tx.vout.empty());
    EXPECT_EQ(tx.nLockTime, 0x0a0b0c0du);
}

TEST(Transaction, LegacyFormWithoutInputsIsReadBackOnlyAsLegacy)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(1000, CScript{});
    const Bytes bytes = SerializeWith(mtx, TX_FORM_LEGACY);
    // version | 00 | 01 | output | locktime: read with witness allowed, the
    // output count 1 is taken for the flag.
    EXPECT_EQ(bytes[4], 0);
    EXPECT_EQ(bytes[5], 1);
    // Either outcome is accepted, an exception or a different transaction. Here 1000 is stored as
    // e8 03 and six zeros, so after the supposed flag e8 is read as 232 inputs with just 12 bytes
    // left, and the read throws, leaving this false.
    bool same = false;
    try {
        size_t left = 0;
        const CMutableTransaction misread = ReadTransaction(bytes, TX_FORM_WITNESS, &left);
        same = left == 0 && misread.vin.empty() && misread.vout == mtx.vout;
    } catch (const std::ios_base::failure&) {
    }
    EXPECT_FALSE(same);
    const CMutableTransaction back = ReadTransaction(bytes, TX_FORM_LEGACY);
    EXPECT_TRUE(back.vin.empty());
    EXPECT_EQ(back.vout, mtx.vout);
}

TEST(Transaction, LegacyReadNeverRecognisesTheExtendedForm)
{
    // Extended form of one input with an all-zero prevout and empty
    // scriptSig. Read as legacy: zero inputs, then the flag 01 as one output
    // whose 8-byte value and script come from the following bytes.
    CMutableTransaction mtx;
    // The zeros keep the misreading well formed. Input count 01 and seven zero bytes become the
    // value 1, the next zero an empty script and four more the lock time. That uses 19 of the 65
    // bytes and leaves 46.
    mtx.vin.emplace_back(COutPoint(Txid{}, 0), CScript{}, 0);
    mtx.vin[0].scriptWitness.stack = {Bytes{0x01}};
    mtx.vout.emplace_back(1, CScript{});
    const Bytes bytes = SerializeWith(mtx, TX_FORM_WITNESS);
    size_t left = 0;
    const CMutableTransaction misread = ReadTransaction(bytes, TX_FORM_LEGACY, &left);
    EXPECT_TRUE(misread.vin.empty());
    // Stops the test here on a mismatch, whereas the EXPECT checks let it continue.
    ASSERT_EQ(misread.vout.size(), 1u);
    EXPECT_GT(left, 0u) << "the rest of the extended form stays unread";
}

TEST(Transaction, TruncatedFormFailsWithEndOfData)
{
    const HandBuilt hb;
    // The cuts fall before the version, inside it, right after marker and flag where the input
    // count is due, and one byte short of the full lock time.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{6}, hb.extended.size() - 1}) {
        const Bytes part(hb.extended.begin(), hb.extended.begin() + static_cast<std::ptrdiff_t>(cut));
        ExpectIosFailure([&] { ReadTransaction(part, TX_FORM_WITNESS); }, "DataStream::read(): end of data");
    }
}

TEST(Transaction, SharedReadAndCopy)
{
    const HandBuilt hb;
    DataStream s{std::span<const uint8_t>{hb.extended}};
    WithParamsStream ps{s, TX_FORM_WITNESS};
    const CTransactionRef tx = ReadSharedTransaction(ps);
    // Reading through the parameter wrapper advances the underlying stream, so s itself must now
    // be used up.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(tx->GetWitnessHash().ToUint256(), DoubleSha256(hb.extended));

    SpanReader reader{std::span<const uint8_t>{hb.legacy}};
    WithParamsStream pr{reader, TX_FORM_LEGACY};
    CTransactionRef legacy;
    pr >> legacy;
    // The legacy bytes lack the witness, yet the txid is the same because it never depends on it.
    EXPECT_EQ(legacy->GetHash(), tx->GetHash());
    EXPECT_FALSE(legacy->HasWitness());

    const CTransactionRef copy = MakeSharedTransactionCopy(*tx);
    EXPECT_NE(copy.get(), tx.get());
    EXPECT_EQ(copy->GetHash(), tx->GetHash());
    EXPECT_EQ(copy->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_EQ(copy->HasWitness(), tx->HasWitness());
    const CTransactionRef shared = tx;
    // Counts tx and shared. The copy made above owns a separate object and so does not add to it.
    EXPECT_EQ(shared.use_count(), 2);
}

TEST(Transaction, IdsFromTheBytesReadEqualThoseOfBothForms)
{
    // Read from a span, the ids are hashed from the bytes consumed; they must
    // be those of the serialized forms, for transactions side by side in one
    // buffer, small and large, with and without witness.
    std::mt19937_64 rng{11};
    std::vector<CMutableTransaction> txs;
    // Every third one, starting with the first, has no witness: 14 of the 40.
    for (int i = 0; i < 40; ++i)
        txs.push_back(test_tx::RandomTransaction(rng, i % 3 != 0));
    CMutableTransaction large = test_tx::RandomTransaction(rng, true);
    // Guarantees exactly one output to carry the long script, however many the random transaction
    // had.
    large.vout.resize(1);
    // At 20000 bytes the script needs a three-byte length prefix, fd 20 4e, so the hashed range
    // has to cover a count wider than one byte.
    const std::vector<unsigned char> long_script(20000, OP_1);
    large.vout[0].scriptPubKey = CScript{std::span<const unsigned char>{long_script}};
    txs.push_back(large);
    txs.push_back(CMutableTransaction{}); // no inputs, no outputs
    for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
        Bytes buffer;
        for (const auto& mtx : txs) {
            const Bytes bytes = SerializeWith(mtx, *params);
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        }
        SpanReader reader{std::span<const uint8_t>{buffer}};
        WithParamsStream stream{reader, *params};
        // Must follow the order in which the buffer was filled. A read that consumes one byte too
        // many or too few shifts every later transaction and spoils its ids.
        for (const auto& mtx : txs) {
            const CTransactionRef tx = ReadSharedTransaction(stream);
            const bool witness = params->allow_witness && mtx.HasWitness();
            EXPECT_EQ(tx->HasWitness(), witness);
            EXPECT_EQ(tx->GetHash().ToUint256(), DoubleSha256(SerializeWith(mtx, TX_FORM_LEGACY)));
            // Without a witness in the result, the second id falls back to the hash of the legacy
            // bytes.
            EXPECT_EQ(tx->GetWitnessHash().ToUint256(),
                      DoubleSha256(SerializeWith(mtx, witness ? TX_FORM_WITNESS : TX_FORM_LEGACY)));
            // A transaction built from mtx keeps its witness, while one read from legacy bytes has
            // lost it, so their second ids may be compared just in the extended pass.
            if (params->allow_witness) {
                const CTransaction built{mtx};
                EXPECT_EQ(tx->GetHash(), built.GetHash());
                EXPECT_EQ(tx->GetWitnessHash(), built.GetWitnessHash());
            }
        }
        EXPECT_TRUE(reader.empty());
    }
}

TEST(Transaction, GetValueOut)
{
    CMutableTransaction mtx;
    EXPECT_EQ(CTransaction{mtx}.GetValueOut(), 0);
    mtx.vout.emplace_back(MAX_MONEY - 5, CScript{});
    mtx.vout.emplace_back(5, CScript{});
    // The limit is inclusive: a total of exactly MAX_MONEY is valid.
    EXPECT_EQ(CTransaction{mtx}.GetValueOut(), MAX_MONEY);

    const auto expect_throw = [](const CMutableTransaction& m) {
        try {
            CTransaction{m}.GetValueOut();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
        }
    };
    CMutableTransaction over = mtx;
    // Each output is in range by itself here, and the running total of MAX_MONEY + 1 is what must
    // be refused. The two cases after this have a single amount out of range, below zero and above
    // the limit.
    over.vout.emplace_back(1, CScript{});
    expect_throw(over);
    CMutableTransaction neg;
    neg.vout.emplace_back(-1, CScript{});
    expect_throw(neg);
    CMutableTransaction single;
    single.vout.emplace_back(MAX_MONEY + 1, CScript{});
    expect_throw(single);
}

TEST(Transaction, OutPointOrdering)
{
    const Txid h = Txid::FromUint256(HashWithByte(5));
    // Indexes compare as numbers. Comparing their little-endian bytes, 01 00 00 00 against 00 01
    // 00 00, would put 256 first.
    EXPECT_TRUE(COutPoint(h, 1) < COutPoint(h, 256));
    EXPECT_FALSE(COutPoint(h, 256) < COutPoint(h, 1));
    EXPECT_FALSE(COutPoint(h, 1) < COutPoint(h, 1));
    // Byte 0 (the last pair of the hex text) decides first.
    uint256 a, b;
    a.data()[0] = 1;
    b.data()[31] = 0xff;
    // The hash outranks the index: b comes first on its zero byte 0, despite 0xff in its last byte
    // and the larger index 9.
    EXPECT_TRUE(COutPoint(Txid::FromUint256(b), 9) < COutPoint(Txid::FromUint256(a), 0));
    uint256 c;
    c.data()[0] = 0x80;
    // As signed bytes 0x80 would be -128 and sort before 1.
    EXPECT_TRUE(COutPoint(Txid::FromUint256(a), 0) < COutPoint(Txid::FromUint256(c), 0)) << "bytes are unsigned";
}

TEST(Transaction, TextForms)
{
    const Txid id = Txid::FromUint256(HashWithByte(0xab));
    const std::string id_hex = id.ToReversedHex();
    // Text forms shorten the txid to its first 10 hex digits.
    EXPECT_EQ(COutPoint(id, 3).ToString(), "COutPoint(" + id_hex.substr(0, 10) + ", 3)");

    // Forty bytes give 80 hex digits, longer than both cut-offs tested here, 24 digits for an
    // input script and 30 for an output script. The coinbase script must appear in full.
    const Bytes long_script(40, 0x5a);
    const CScript script{std::span<const uint8_t>{long_script}};
    const std::string script_hex = BytesToHex(std::span<const uint8_t>{long_script});

    const CTxIn coinbase{COutPoint{}, script, CTxIn::SEQUENCE_FINAL};
    EXPECT_EQ(coinbase.ToString(), "CTxIn(" + COutPoint{}.ToString() + ", coinbase " + script_hex + ")");
    const CTxIn spend{COutPoint(id, 1), script, 0xfffffffe};
    EXPECT_EQ(spend.ToString(),
              "CTxIn(" + COutPoint(id, 1).ToString() + ", scriptSig=" + script_hex.substr(0, 24) +
                  ", nSequence=4294967294)");

    EXPECT_EQ(CTxOut(123456789, script).ToString(),
              "CTxOut(nValue=1.23456789, scriptPubKey=" + script_hex.substr(0, 30) + ")");
    // Amounts keep eight decimals, and an empty script leaves nothing after the equals sign.
    EXPECT_EQ(CTxOut(5, CScript{}).ToString(), "CTxOut(nValue=0.00000005, scriptPubKey=)");

    CMutableTransaction mtx;
    mtx.version = 1;
    mtx.nLockTime = 99;
    mtx.vin.push_back(spend);
    // The empty second item still takes its place in the list, which is why the expected text has
    // a comma and a space before the closing bracket.
    mtx.vin[0].scriptWitness.stack = {Bytes{0x01, 0x02}, Bytes{}};
    mtx.vout.emplace_back(COIN, CScript{});
    const CTransaction tx{mtx};
    // After the summary line come the inputs, then the witnesses, then the outputs, each on its
    // own line indented by four spaces.
    const std::string expected = "CTransaction(hash=" + tx.GetHash().ToReversedHex().substr(0, 10) +
                                 ", ver=1, vin.size=1, vout.size=1, nLockTime=99)\n" + "    " + spend.ToString() +
                                 "\n" + "    CScriptWitness(0102, )\n" +
                                 "    CTxOut(nValue=1.00000000, scriptPubKey=)\n";
    EXPECT_EQ(tx.ToString(), expected);
}

TEST(Transaction, CoinbaseDetection)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{}, CScript{}, 0);
    EXPECT_TRUE(CTransaction{mtx}.IsCoinBase());
    // A coinbase has exactly one input and its prevout is null. A second null input breaks the
    // first condition, and below, index 0 with the hash still zero breaks the second.
    mtx.vin.emplace_back(COutPoint{}, CScript{}, 0);
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = 0;
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
}

TEST(Transaction, PublishedCoinbaseVector)
{
    // A widely published single-output coinbase with its txid.
    const Bytes raw = HexToBytes(
        "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d01044554"
        "68652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e64"
        "206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b710"
        "5cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00"
        "000000");
    // Allowing the witness form does no harm here: the input count is 1, so no marker is seen and
    // the bytes are read as legacy.
    const CTransaction tx{ReadTransaction(raw, TX_FORM_WITNESS)};
    // This constant does not come from the code under test, so it also catches an error shared by
    // the hashing helper and the transaction class.
    EXPECT_EQ(tx.GetHash().ToReversedHex(), "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_TRUE(tx.IsCoinBase());
    EXPECT_EQ(tx.GetValueOut(), 50 * COIN);
    EXPECT_EQ(tx.ComputeTotalSize(), raw.size());
    EXPECT_EQ(SerializeWith(tx, TX_FORM_WITNESS), raw);
}

} // namespace
