#include <common/script/psbt_map.h>
#include <common/script/psbt_unsigned_tx.h>

#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/framed_bytes.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_bytes::Push;

using test_stream::FailureMessage;

//! What reading the framed unsigned transaction gave: the parts the records
//! are built from and the unread byte count, or the failure message.
struct UnsignedOutcome
{
    std::optional<std::string> error;
    uint32_t version{0};
    uint32_t lock_time{0};
    std::vector<std::pair<COutPoint, uint32_t>> inputs;
    std::vector<CTxOut> outputs;
    size_t left{0};

    bool operator==(const UnsignedOutcome&) const = default;
};

//! The general path: the stream reader of the transaction type, then the
//! empty-scriptSig rule.
UnsignedOutcome General(const std::vector<std::byte>& bytes)
{
    UnsignedOutcome outcome;
    SpanReader s{std::span{bytes}};
    try {
        CMutableTransaction tx;
        ReadFramedValue(s, [&](SpanReader& r) { UnserializeMutableTransaction(r, tx, /*allow_witness=*/false); });
        for (const CTxIn& in : tx.vin) {
            if (!in.scriptSig.empty()) throw std::ios_base::failure("scriptSig");
            outcome.inputs.emplace_back(in.prevout, in.nSequence);
        }
        outcome.version = tx.version;
        outcome.lock_time = tx.nLockTime;
        outcome.outputs = tx.vout;
        outcome.left = s.size();
    } catch (const std::ios_base::failure& e) {
        outcome.error = FailureMessage(e);
    }
    return outcome;
}

//! The direct read; nullopt where it declines, after checking that it
//! consumed nothing then.
std::optional<UnsignedOutcome> InPlace(const std::vector<std::byte>& bytes)
{
    SpanReader s{std::span{bytes}};
    const std::optional<UnsignedTxLayout> layout{ReadFramedUnsignedTxInPlace(s)};
    if (!layout) {
        EXPECT_EQ(s.size(), bytes.size());
        return std::nullopt;
    }
    UnsignedOutcome outcome;
    outcome.version = layout->version;
    outcome.lock_time = layout->lock_time;
    for (size_t i{0}; i < layout->input_count; ++i)
        outcome.inputs.emplace_back(layout->PrevoutAt(i), layout->SequenceAt(i));
    UnsignedTxOutputs outputs{layout->outputs};
    for (size_t i{0}; i < layout->output_count; ++i) {
        CTxOut out;
        outputs.Next(out.nValue, out.scriptPubKey);
        outcome.outputs.push_back(out);
    }
    outcome.left = s.size();
    return outcome;
}

//! An unsigned transaction of `inputs` inputs and of outputs with the given
//! script sizes, in the legacy form.
CMutableTransaction Unsigned(size_t inputs, std::vector<size_t> script_sizes)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0x01020304;
    for (size_t i{0}; i < inputs; ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}),
                                      static_cast<uint32_t>(7 * i)},
                            CScript{}, static_cast<uint32_t>(0xfffffffd - i));
    }
    for (size_t i{0}; i < script_sizes.size(); ++i) {
        tx.vout.emplace_back(static_cast<CAmount>(1000 * (i + 1)),
                             CScript(std::vector<unsigned char>(script_sizes[i], static_cast<unsigned char>(0x51 + i))));
    }
    return tx;
}

std::vector<std::byte> Legacy(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_FORM_LEGACY(tx);
    return {s.data(), s.data() + s.size()};
}

std::vector<std::byte> Framed(const std::vector<std::byte>& tx, size_t tail = 0)
{
    return test_bytes::Framed(tx, tx.size(), tail, 0, tx.size() >= 253);
}

//! The bytes of `tx` with `with` put in place of the byte range [at, at + cut).
std::vector<std::byte> Spliced(std::vector<std::byte> tx, size_t at, size_t cut, std::initializer_list<unsigned> with)
{
    std::vector<std::byte> insert;
    Push(insert, with);
    tx.erase(tx.begin() + at, tx.begin() + at + cut);
    tx.insert(tx.begin() + at, insert.begin(), insert.end());
    return tx;
}

} // namespace

// Where the direct read takes an unsigned transaction, the general path
// takes the same bytes and gives the same parts; everything else it leaves
// to that path untouched. The common shapes must be taken.
TEST(PSBTUnsignedTx, AgreesWithGeneralReader)
{
    const std::vector<std::byte> one{Legacy(Unsigned(1, {22}))};
    const std::vector<std::byte> three{Legacy(Unsigned(3, {0, 34}))};
    // Offsets into `one`: version 4, input count 1, outpoint 36, script length.
    constexpr size_t SCRIPT_LENGTH_AT{4 + 1 + 36};
    // Then sequence 4, output count 1, amount 8, script length.
    constexpr size_t OUTPUT_SCRIPT_LENGTH_AT{SCRIPT_LENGTH_AT + 1 + 4 + 1 + 8};

    struct Case
    {
        const char* name;
        std::vector<std::byte> bytes;
        bool taken;
    };
    const std::vector<Case> cases{
        {"one input, one output", Framed(one), true},
        {"data after", Framed(one, 30), true},
        {"three inputs, empty script", Framed(three, 5), true},
        {"no inputs", Framed(Legacy(Unsigned(0, {22}))), true},
        {"no outputs", Framed(Legacy(Unsigned(2, {}))), true},
        {"nothing at all", Framed(Legacy(Unsigned(0, {}))), true},
        {"three-byte value length", Framed(Legacy(Unsigned(7, {22, 22}))), true},
        {"three-byte script length", Framed(Legacy(Unsigned(1, {300})), 4), true},
        {"non-canonical value length", test_bytes::Framed(one, one.size(), 4, 0, true), false},
        {"non-canonical input count", Framed(Spliced(one, 4, 1, {0xfd, 0x01, 0x00})), false},
        {"non-canonical script length", Framed(Spliced(one, OUTPUT_SCRIPT_LENGTH_AT, 1, {0xfd, 22, 0x00})), false},
        {"a scriptSig", Framed(Spliced(one, SCRIPT_LENGTH_AT, 1, {0x01, 0x51})), false},
        {"a scriptSig on the last input",
         Framed(Spliced(three, SCRIPT_LENGTH_AT + 2 * 41, 1, {0x02, 0x51, 0x52})), false},
        {"value length one short", test_bytes::Framed(one, one.size() - 1, 10), false},
        {"value length one long", test_bytes::Framed(one, one.size() + 1, 10), false},
        {"value length past the data", test_bytes::Framed(one, one.size() + 1), false},
        {"cut short", test_bytes::Framed(one, one.size(), 0, 2), false},
        {"length byte only", test_bytes::Framed({}, one.size()), false},
        {"input count past the data", Framed(Spliced(one, 4, 1, {0xfe, 0x00, 0x00, 0x01, 0x00})), false},
        {"input count too large", Framed(Spliced(one, 4, 1, {0xfe, 0x01, 0x00, 0x00, 0x02})), false},
        {"script length past the value", Framed(Spliced(one, OUTPUT_SCRIPT_LENGTH_AT, 1, {0x30})), false},
        // With the witness form not allowed, an empty input count is just
        // that: the flag byte is the output count.
        {"empty input count, then 1", Framed(Spliced(one, 4, 0, {0x00})), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnsignedOutcome general{General(c.bytes)};
        const std::optional<UnsignedOutcome> in_place{InPlace(c.bytes)};
        EXPECT_EQ(in_place.has_value(), c.taken);
        if (in_place) {
            EXPECT_FALSE(general.error) << *general.error;
            EXPECT_TRUE(*in_place == general);
        }
    }
}

// The parts themselves, worked out apart from either reader.
TEST(PSBTUnsignedTx, ReadsTheParts)
{
    const CMutableTransaction built{Unsigned(2, {22, 300})};
    const std::vector<std::byte> bytes{Framed(Legacy(built), 6)};
    SpanReader s{std::span{bytes}};
    const std::optional<UnsignedTxLayout> layout{ReadFramedUnsignedTxInPlace(s)};
    ASSERT_TRUE(layout);
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(layout->version, 2u);
    EXPECT_EQ(layout->lock_time, 0x01020304u);
    ASSERT_EQ(layout->input_count, 2u);
    for (size_t i{0}; i < 2; ++i) {
        EXPECT_EQ(layout->PrevoutAt(i), built.vin[i].prevout);
        EXPECT_EQ(layout->SequenceAt(i), 0xfffffffd - i);
    }
    ASSERT_EQ(layout->output_count, 2u);
    UnsignedTxOutputs outputs{layout->outputs};
    for (size_t i{0}; i < 2; ++i) {
        CAmount amount;
        CScript script;
        outputs.Next(amount, script);
        EXPECT_EQ(amount, static_cast<CAmount>(1000 * (i + 1)));
        EXPECT_EQ(script, built.vout[i].scriptPubKey);
    }
}
