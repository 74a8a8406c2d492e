// Transactions read straight from memory (a stream that shows its bytes)
// against the stream reader on the same bytes: the same objects to the
// capacity of every sequence, the same length consumed, the same ids, and
// the same fault where the bytes are not a transaction.
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/transaction_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using test_tx::Bytes;
using test_tx::DoubleSha256;
using test_tx::SerializeWith;

/** What one reader made of some bytes. */
struct Outcome {
    std::optional<CMutableTransaction> tx;
    size_t used{0};
    std::string error;
};

/** Reads `bytes` from a span: `in_place`, the ordinary read (in place, the
 *  stream reader where the bytes are declined); else the stream reader
 *  alone. */
Outcome ReadFromSpan(const Bytes& bytes, const TxFormatParams& params, bool in_place)
{
    SpanReader reader{std::span<const uint8_t>{bytes}};
    WithParamsStream stream{reader, params};
    Outcome out;
    try {
        CMutableTransaction tx;
        if (in_place) {
            stream >> tx;
        } else {
            UnserializeTransaction(tx, stream, params);
        }
        out.tx = std::move(tx);
        out.used = bytes.size() - reader.size();
    } catch (const std::ios_base::failure& e) {
        out.error = e.what();
    }
    return out;
}

Outcome StreamRead(const Bytes& bytes, const TxFormatParams& params) { return ReadFromSpan(bytes, params, false); }
Outcome SpanRead(const Bytes& bytes, const TxFormatParams& params) { return ReadFromSpan(bytes, params, true); }

/** Equal contents, and every sequence of the same size and capacity (the
 *  memory accounting of the mempool counts capacities). */
void ExpectSameObject(const CMutableTransaction& a, const CMutableTransaction& b)
{
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.nLockTime, b.nLockTime);
    ASSERT_EQ(a.vin.size(), b.vin.size());
    EXPECT_EQ(a.vin.capacity(), b.vin.capacity());
    for (size_t i = 0; i < a.vin.size(); ++i) {
        EXPECT_EQ(a.vin[i], b.vin[i]);
        EXPECT_EQ(a.vin[i].scriptSig.capacity(), b.vin[i].scriptSig.capacity());
        const auto& sa = a.vin[i].scriptWitness.stack;
        const auto& sb = b.vin[i].scriptWitness.stack;
        EXPECT_EQ(sa, sb);
        EXPECT_EQ(sa.capacity(), sb.capacity());
        for (size_t k = 0; k < sa.size() && k < sb.size(); ++k)
            EXPECT_EQ(sa[k].capacity(), sb[k].capacity());
    }
    ASSERT_EQ(a.vout.size(), b.vout.size());
    EXPECT_EQ(a.vout.capacity(), b.vout.capacity());
    for (size_t i = 0; i < a.vout.size(); ++i) {
        EXPECT_EQ(a.vout[i], b.vout[i]);
        EXPECT_EQ(a.vout[i].scriptPubKey.capacity(), b.vout[i].scriptPubKey.capacity());
    }
}

void ExpectSameOutcome(const Bytes& bytes, const TxFormatParams& params)
{
    const Outcome reference = StreamRead(bytes, params);
    const Outcome read = SpanRead(bytes, params);
    ASSERT_EQ(read.tx.has_value(), reference.tx.has_value()) << read.error << " / " << reference.error;
    EXPECT_EQ(read.error, reference.error);
    if (!reference.tx) return;
    EXPECT_EQ(read.used, reference.used);
    ExpectSameObject(*read.tx, *reference.tx);
}

CScript ScriptOfSize(size_t n) { return CScript{std::span<const uint8_t>{Bytes(n, 0x6a)}}; }

/** Shapes the reader must take in place, each named for the failure text. */
struct Shape {
    const char* name;
    CMutableTransaction tx;
};

std::vector<Shape> ValidShapes()
{
    std::mt19937_64 rng{7};
    std::vector<Shape> shapes;
    shapes.push_back({"legacy", test_tx::RandomTransaction(rng, false)});
    shapes.push_back({"witness", test_tx::RandomTransaction(rng, true)});

    CMutableTransaction empty_item = test_tx::RandomTransaction(rng, true);
    empty_item.vin[0].scriptWitness.stack = {Bytes{}, Bytes{0x01}, Bytes{}};
    shapes.push_back({"empty witness items", empty_item});

    CMutableTransaction last_only = test_tx::RandomTransaction(rng, false);
    last_only.vin.resize(3, last_only.vin[0]);
    last_only.vin[2].scriptWitness.stack = {Bytes(72, 0x30)};
    shapes.push_back({"witness on the last input only", last_only});

    CMutableTransaction many = test_tx::RandomTransaction(rng, true);
    many.vin.resize(300, many.vin[0]);
    many.vout.resize(260, many.vout[0]);
    shapes.push_back({"three-byte counts", many});

    CMutableTransaction scripts;
    for (size_t n : {size_t{0}, size_t{36}, size_t{37}, size_t{252}, size_t{253}, size_t{0x10000}})
        scripts.vout.emplace_back(static_cast<CAmount>(n), ScriptOfSize(n));
    scripts.vin.emplace_back(COutPoint{Txid::FromUint256(test_tx::RandomHash(rng)), 1}, ScriptOfSize(37));
    shapes.push_back({"script lengths around the inline size and the count markers", scripts});

    CMutableTransaction large = scripts;
    large.vin[0].scriptWitness.stack = {Bytes(20000, 0x01), Bytes(33, 0x02)};
    shapes.push_back({"large witness transaction", large});

    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(1, CScript{});
    shapes.push_back({"no inputs", no_inputs});
    return shapes;
}

TEST(TransactionReadInPlace, ValidShapesAreReadInPlaceAsTheStreamReaderReadsThem)
{
    for (const Shape& shape : ValidShapes()) {
        SCOPED_TRACE(shape.name);
        for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
            const Bytes bytes = SerializeWith(shape.tx, *params);
            // A transaction without inputs is written in the legacy form,
            // which a witness read takes for the extended marker.
            const bool readable = !shape.tx.vin.empty() || !params->allow_witness;
            if (readable) {
                CMutableTransaction direct;
                EXPECT_EQ(ReadTransactionInPlace(std::as_bytes(std::span{bytes}), *params, direct), bytes.size())
                    << "declined a well-formed transaction";
                ExpectSameObject(direct, *StreamRead(bytes, *params).tx);
            }
            ExpectSameOutcome(bytes, *params);

            // The shared read hashes the ids from the bytes.
            if (!readable) continue;
            size_t length = 0;
            const CTransactionRef tx = ReadSharedTransactionInPlace(std::as_bytes(std::span{bytes}), *params, length);
            ASSERT_TRUE(tx);
            EXPECT_EQ(length, bytes.size());
            const CTransaction built{shape.tx};
            EXPECT_EQ(tx->GetHash(), built.GetHash());
            EXPECT_EQ(tx->GetHash().ToUint256(), DoubleSha256(SerializeWith(shape.tx, TX_FORM_LEGACY)));
            EXPECT_EQ(tx->GetWitnessHash().ToUint256(), DoubleSha256(bytes));
            EXPECT_EQ(tx->HasWitness(), params->allow_witness && shape.tx.HasWitness());
        }
    }
}

Bytes FromHex(const std::string& hex) { return HexToBytes(hex); }

/** Forms the in-place reader leaves to the stream reader, and faults. */
struct ByteCase {
    const char* name;
    const char* hex;
    bool allow_witness;
    bool valid;
};

// 01000000 is the version; one input spends 32 bytes of 11 at index 0 with
// an empty scriptSig, one output pays 1 to an empty script; 00000000 is the
// lock time.
#define IN1 "01" "1111111111111111111111111111111111111111111111111111111111111111" "00000000" "00" "ffffffff"
#define OUT1 "01" "0100000000000000" "00"

const ByteCase BYTE_CASES[] = {
    {"empty inputs with a zero flag", "01000000" "0000" "00000000", true, true},
    {"zero flag, then bytes", "01000000" "0000" "00000000" "ff", true, true},
    {"unknown flag", "01000000" "0002" IN1 OUT1 "00000000", true, false},
    {"flag 3 with a witness", "01000000" "0003" IN1 OUT1 "0101aa" "00000000", true, false},
    {"superfluous witness record", "01000000" "0001" IN1 OUT1 "00" "00000000", true, false},
    {"extended marker under the legacy form", "01000000" "0001" IN1 OUT1 "0101aa" "00000000", false, true},
    {"non-canonical input count", "01000000" "fd0100" "1111111111111111111111111111111111111111111111111111111111111111"
                                  "00000000" "00" "ffffffff" OUT1 "00000000", true, false},
    {"non-canonical script length", "01000000" "01" "1111111111111111111111111111111111111111111111111111111111111111"
                                    "00000000" "fd0000" "ffffffff" OUT1 "00000000", true, false},
    {"count above the read limit", "01000000" "fe01000002" IN1, true, false},
    {"more inputs claimed than bytes", "01000000" "fe00000100" IN1, true, false},
    {"witness item count above the read limit", "01000000" "0001" IN1 OUT1 "fe01000002" "00000000", true, false},
    {"witness item longer than the bytes", "01000000" "0001" IN1 OUT1 "01fd0001aa" "00000000", true, false},
    {"missing lock time", "01000000" IN1 OUT1 "000000", true, false},
};

TEST(TransactionReadInPlace, DeclinedFormsAndFaultsGiveTheStreamReadersResult)
{
    for (const ByteCase& c : BYTE_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromHex(c.hex);
        ASSERT_FALSE(bytes.empty());
        const TxFormatParams& params = c.allow_witness ? TX_FORM_WITNESS : TX_FORM_LEGACY;
        const Outcome reference = StreamRead(bytes, params);
        EXPECT_EQ(reference.tx.has_value(), c.valid) << reference.error;
        ExpectSameOutcome(bytes, params);
        // Faults are never taken in place.
        CMutableTransaction direct;
        if (!c.valid) {
            EXPECT_EQ(ReadTransactionInPlace(std::as_bytes(std::span{bytes}), params, direct), 0u);
        }
    }
}

TEST(TransactionReadInPlace, EveryPrefixAndRandomDamageGiveTheStreamReadersResult)
{
    std::mt19937_64 rng{2027};
    for (const Shape& shape : ValidShapes()) {
        SCOPED_TRACE(shape.name);
        if (shape.tx.vin.size() > 10 || shape.tx.vout.size() > 10) continue; // prefixes of the big ones take long
        for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
            const Bytes bytes = SerializeWith(shape.tx, *params);
            for (size_t cut = 0; cut < bytes.size() && cut < 4096; ++cut)
                ExpectSameOutcome(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), *params);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        const CMutableTransaction mtx = test_tx::RandomTransaction(rng, round % 2 == 0);
        const TxFormatParams& params = round % 3 == 0 ? TX_FORM_LEGACY : TX_FORM_WITNESS;
        Bytes bytes = SerializeWith(mtx, TX_FORM_WITNESS);
        // One to three changed bytes, sometimes one more or one fewer byte.
        for (uint64_t k = 0, n = 1 + rng() % 3; k < n; ++k)
            bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
        if (rng() % 4 == 0) bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()), 0);
        if (rng() % 4 == 0) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()));
        ExpectSameOutcome(bytes, params);
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "round " << round << ": " << BytesToHex(std::span{bytes});
            break;
        }
    }
}

/** A transaction held back unhashed is taken or declined as the in-place
 *  reader takes it, and made alone or with any other (a pair of legacy and
 *  witness forms, and witness forms past the local buffer, included) it
 *  gets the ids of the transaction built from the editable form. */
TEST(TransactionReadInPlace, UnhashedTransactionsGetTheIdsOfTheBuiltOnes)
{
    struct Read {
        Bytes bytes;
        CTransaction built;
        bool witness;
    };
    std::vector<Read> reads;
    for (const Shape& shape : ValidShapes()) {
        for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
            if (shape.tx.vin.empty() && params->allow_witness) continue;
            reads.push_back({SerializeWith(shape.tx, *params), CTransaction{shape.tx}, params->allow_witness});
        }
    }
    const auto unhashed = [](const Read& read) {
        UnhashedTransaction tx;
        const TxFormatParams& params = read.witness ? TX_FORM_WITNESS : TX_FORM_LEGACY;
        EXPECT_EQ(ReadUnhashedTransactionInPlace(std::as_bytes(std::span{read.bytes}), params, tx), read.bytes.size());
        EXPECT_FALSE(tx.Empty());
        return tx;
    };
    const auto expect_ids = [](const CTransactionRef& tx, const Read& read) {
        ASSERT_TRUE(tx);
        EXPECT_EQ(tx->GetHash(), read.built.GetHash());
        EXPECT_EQ(tx->HasWitness(), read.witness && read.built.HasWitness());
        EXPECT_EQ(tx->GetWitnessHash(), tx->HasWitness() ? read.built.GetWitnessHash()
                                                         : Wtxid::FromUint256(read.built.GetHash().ToUint256()));
        EXPECT_EQ(SerializeWith(*tx, read.witness ? TX_FORM_WITNESS : TX_FORM_LEGACY), read.bytes);
    };
    for (size_t a = 0; a < reads.size(); ++a) {
        SCOPED_TRACE(a);
        UnhashedTransaction alone = unhashed(reads[a]);
        expect_ids(MakeSharedTransaction(std::move(alone)), reads[a]);
        EXPECT_TRUE(alone.Empty());
        for (size_t b = 0; b < reads.size(); ++b) {
            SCOPED_TRACE(b);
            UnhashedTransaction first = unhashed(reads[a]), second = unhashed(reads[b]);
            // Moving one leaves it Empty, as a holder that is reused needs.
            UnhashedTransaction moved{std::move(second)};
            EXPECT_TRUE(second.Empty());
            const auto [tx_a, tx_b] = MakeSharedTransactions(std::move(first), std::move(moved));
            EXPECT_TRUE(first.Empty());
            EXPECT_TRUE(moved.Empty());
            expect_ids(tx_a, reads[a]);
            expect_ids(tx_b, reads[b]);
        }
    }
    // What the in-place reader declines leaves the holder Empty.
    for (const ByteCase& c : BYTE_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromHex(c.hex);
        const TxFormatParams& params = c.allow_witness ? TX_FORM_WITNESS : TX_FORM_LEGACY;
        CMutableTransaction direct;
        const size_t in_place = ReadTransactionInPlace(std::as_bytes(std::span{bytes}), params, direct);
        UnhashedTransaction tx;
        EXPECT_EQ(ReadUnhashedTransactionInPlace(std::as_bytes(std::span{bytes}), params, tx), in_place);
        EXPECT_EQ(tx.Empty(), in_place == 0);
    }
}

/** The transactions of a block, through a span (in place, ids hashed two
 *  at a time) and through a stream without a view of its bytes. */
TEST(TransactionReadInPlace, TransactionSequencesMatchTheOneByOneRead)
{
    std::mt19937_64 rng{99};
    std::vector<CMutableTransaction> pool;
    for (int i = 0; i < 6; ++i)
        pool.push_back(test_tx::RandomTransaction(rng, i % 3 != 1));
    pool.push_back(ValidShapes()[6].tx); // a witness transaction with a legacy form past the local buffer
    pool.push_back(ValidShapes()[0].tx);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}}) {
        SCOPED_TRACE(count);
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i < count; ++i)
            txs.push_back(MakeTransactionRef(pool[(i * 5 + count) % pool.size()]));
        for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
            DataStream written;
            written << (*params)(txs);
            const Bytes bytes{reinterpret_cast<const uint8_t*>(written.data()),
                              reinterpret_cast<const uint8_t*>(written.data()) + written.size()};
            SpanReader reader{std::span<const uint8_t>{bytes}};
            std::vector<CTransactionRef> in_place;
            reader >> (*params)(in_place);
            EXPECT_TRUE(reader.empty());
            std::vector<CTransactionRef> one_by_one;
            written >> (*params)(one_by_one);
            ASSERT_EQ(in_place.size(), count);
            ASSERT_EQ(one_by_one.size(), count);
            EXPECT_EQ(in_place.capacity(), one_by_one.capacity());
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(in_place[i]->GetHash(), txs[i]->GetHash());
                EXPECT_EQ(in_place[i]->GetHash(), one_by_one[i]->GetHash());
                EXPECT_EQ(in_place[i]->GetWitnessHash(), one_by_one[i]->GetWitnessHash());
                EXPECT_EQ(in_place[i]->HasWitness(), one_by_one[i]->HasWitness());
                if (params->allow_witness) {
                    EXPECT_EQ(in_place[i]->GetWitnessHash(), txs[i]->GetWitnessHash());
                }
                EXPECT_EQ(SerializeWith(*in_place[i], TX_FORM_WITNESS), SerializeWith(*one_by_one[i], TX_FORM_WITNESS));
            }
        }
    }
}

TEST(TransactionReadInPlace, FaultInASequenceGivesTheOneByOneFault)
{
    std::mt19937_64 rng{5};
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < 5; ++i)
        txs.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, true)));
    const Bytes whole = SerializeWith(txs, TX_FORM_WITNESS);
    const size_t third_at = 1 + SerializeWith(*txs[0], TX_FORM_WITNESS).size() +
                            SerializeWith(*txs[1], TX_FORM_WITNESS).size();
    // The third transaction's flag becomes 2; then the sequence cut short.
    Bytes bad_flag = whole;
    bad_flag[third_at + 5] = 2;
    const Bytes cut(whole.begin(), whole.end() - 3);
    for (const Bytes& bytes : {bad_flag, cut}) {
        std::string in_place_error, reference_error;
        try {
            SpanReader reader{std::span<const uint8_t>{bytes}};
            std::vector<CTransactionRef> read;
            reader >> TX_FORM_WITNESS(read);
        } catch (const std::ios_base::failure& e) {
            in_place_error = e.what();
        }
        try {
            SpanReader reader{std::span<const uint8_t>{bytes}};
            WithParamsStream stream{reader, TX_FORM_WITNESS};
            std::vector<CTransactionRef> read;
            ElementVectorFormatter<PlainFormatter>().Read(stream, read);
        } catch (const std::ios_base::failure& e) {
            reference_error = e.what();
        }
        EXPECT_FALSE(in_place_error.empty());
        EXPECT_EQ(in_place_error, reference_error);
    }
}

/** Ids and both byte forms of one transaction, to compare two of them. */
struct TxPrint {
    Txid txid;
    Wtxid wtxid;
    Bytes witness_form;
    Bytes legacy_form;
    friend bool operator==(const TxPrint&, const TxPrint&) = default;
};

TxPrint PrintOf(const CTransaction& tx)
{
    return {tx.GetHash(), tx.GetWitnessHash(), SerializeWith(tx, TX_FORM_WITNESS), SerializeWith(tx, TX_FORM_LEGACY)};
}

std::vector<TxPrint> PrintsOf(const std::vector<CTransactionRef>& txs)
{
    std::vector<TxPrint> prints;
    for (const CTransactionRef& tx : txs)
        prints.push_back(PrintOf(*tx));
    return prints;
}

/** What reading `bytes` as a sequence into `into` gave: the transactions, or the fault. */
struct SequenceOutcome {
    std::vector<TxPrint> txs;
    std::string error;
};

SequenceOutcome ReadSequence(const Bytes& bytes, std::vector<CTransactionRef>& into)
{
    SequenceOutcome out;
    try {
        SpanReader reader{std::span<const uint8_t>{bytes}};
        reader >> TX_FORM_WITNESS(into);
        EXPECT_TRUE(reader.empty());
        for (const CTransactionRef& tx : into)
            EXPECT_TRUE(tx);
        out.txs = PrintsOf(into);
    } catch (const std::ios_base::failure& e) {
        out.error = e.what();
    }
    return out;
}

/** A vector that holds transactions already (fewer, as many, more; some
 *  also held elsewhere) is read into: it ends with exactly the sequence
 *  read, as an empty one does, and the transactions held elsewhere stay as
 *  they were. Sequences the in-place reader declines part of, and faults,
 *  give the same result as well. */
TEST(TransactionReadInPlace, SequenceReadIntoAFilledVectorEqualsAFreshRead)
{
    std::mt19937_64 rng{404};
    std::vector<CTransactionRef> pool;
    for (int i = 0; i < 12; ++i)
        pool.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, i % 4 != 3)));
    const auto sequence = [&](size_t count, size_t first) {
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i < count; ++i)
            txs.push_back(pool[(first + i) % pool.size()]);
        return SerializeWith(txs, TX_FORM_WITNESS);
    };
    // The empty-inputs, zero-flag form the in-place reader leaves to the
    // stream reader, in the middle of a sequence.
    const Bytes declined_tx = FromHex("01000000" "0000" "00000000");
    Bytes with_declined = SerializeWith(std::vector<CTransactionRef>{pool[0]}, TX_FORM_WITNESS);
    with_declined[0] = 3;
    with_declined.insert(with_declined.end(), declined_tx.begin(), declined_tx.end());
    const Bytes last = SerializeWith(*pool[5], TX_FORM_WITNESS);
    with_declined.insert(with_declined.end(), last.begin(), last.end());
    Bytes cut = sequence(6, 2);
    cut.resize(cut.size() - 3);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {"none", sequence(0, 0)},     {"one", sequence(1, 3)},   {"two", sequence(2, 4)},
        {"five", sequence(5, 1)},     {"eight", sequence(8, 6)}, {"eleven", sequence(11, 0)},
        {"a declined form inside", with_declined},               {"cut short", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CTransactionRef> fresh;
        const SequenceOutcome reference = ReadSequence(c.bytes, fresh);
        EXPECT_EQ(reference.error.empty(), std::string{c.name} != "cut short") << reference.error;
        for (size_t old_count : {size_t{1}, size_t{2}, size_t{5}, size_t{9}}) {
            SCOPED_TRACE(old_count);
            std::vector<CTransactionRef> into;
            for (size_t i = 0; i < old_count; ++i)
                into.push_back(MakeSharedTransactionCopy(*pool[(i * 7) % pool.size()]));
            // Every other old transaction is also held outside the vector.
            std::vector<CTransactionRef> held;
            for (size_t i = 0; i < old_count; i += 2)
                held.push_back(into[i]);
            const std::vector<TxPrint> held_before = PrintsOf(held);

            const SequenceOutcome read = ReadSequence(c.bytes, into);
            EXPECT_EQ(read.error, reference.error);
            EXPECT_EQ(read.txs, reference.txs);
            if (reference.error.empty()) {
                EXPECT_EQ(into.size(), reference.txs.size());
            }
            EXPECT_EQ(PrintsOf(held), held_before);
            for (const CTransactionRef& tx : held)
                EXPECT_EQ(tx.use_count(), 1) << "the vector still shares an old transaction";
        }
    }
}

TEST(TransactionReadInPlace, PublishedGenesisBlockFromASpan)
{
    // The widely published genesis block: its header, then its one coinbase.
    Bytes raw = FromHex("0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b2"
                        "7ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
    const Bytes coinbase = FromHex(
        "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d01044554"
        "68652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e64"
        "206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b710"
        "5cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00"
        "000000");
    raw.push_back(1);
    raw.insert(raw.end(), coinbase.begin(), coinbase.end());

    SpanReader reader{std::span<const uint8_t>{raw}};
    CBlock block;
    reader >> TX_FORM_WITNESS(block);
    EXPECT_TRUE(reader.empty());
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(block.vtx[0]->GetHash().ToReversedHex(),
              "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    EXPECT_EQ(block.vtx[0]->GetWitnessHash().ToUint256(), block.vtx[0]->GetHash().ToUint256());
    EXPECT_TRUE(block.vtx[0]->IsCoinBase());
    EXPECT_EQ(ComputeBlockTxMerkleRoot(block), block.hashMerkleRoot);
    EXPECT_EQ(block.nNonce, 2083236893u);
    EXPECT_EQ(block.GetHash().ToReversedHex(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

} // namespace
