#include <common/script/psbt_map.h>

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
#include <vector>

namespace {

using test_bytes::Push;

using test_stream::FailureMessage;

//! What one read left behind: the output and the unread byte count, or
//! the failure message.
struct ReadOutcome
{
    std::optional<std::string> error;
    CTxOut out;
    size_t left{0};
};

template<typename Read> ReadOutcome Outcome(const std::vector<std::byte>& bytes, CTxOut start, Read&& read)
{
    ReadOutcome outcome;
    outcome.out = std::move(start);
    SpanReader s{std::span{bytes}};
    try {
        read(s, outcome.out);
        outcome.left = s.size();
    } catch (const std::ios_base::failure& e) {
        outcome.error = FailureMessage(e);
    }
    return outcome;
}

void PushAmount(std::vector<std::byte>& bytes, uint64_t amount)
{
    for (int i{0}; i < 8; ++i) bytes.push_back(static_cast<std::byte>(amount >> (8 * i)));
}

//! A framed output: the value length as given (one byte, or fd + two),
//! the amount, the script length in one byte (or fd + two when `long_script`
//! ), the script, then `tail` more bytes; `drop` bytes cut from the end.
std::vector<std::byte> Framed(size_t value_length, size_t script_size, size_t tail, size_t drop = 0,
                              bool long_value_length = false, bool long_script_length = false)
{
    std::vector<std::byte> bytes;
    if (long_value_length) {
        Push(bytes, {0xfd, static_cast<unsigned>(value_length & 0xff), static_cast<unsigned>(value_length >> 8)});
    } else {
        Push(bytes, {static_cast<unsigned>(value_length)});
    }
    PushAmount(bytes, 0x0102030405060708ULL + script_size);
    if (long_script_length) {
        Push(bytes, {0xfd, static_cast<unsigned>(script_size & 0xff), static_cast<unsigned>(script_size >> 8)});
    } else {
        Push(bytes, {static_cast<unsigned>(script_size)});
    }
    for (size_t i{0}; i < script_size; ++i) bytes.push_back(static_cast<std::byte>(0x51 + i));
    for (size_t i{0}; i < tail; ++i) bytes.push_back(std::byte{0xee});
    bytes.resize(bytes.size() - drop);
    return bytes;
}

} // namespace

// The direct copy of a framed output must agree with the general reader in
// every shape: value, script, bytes consumed and failure message.
TEST(PSBTFramedTxOut, AgreesWithGeneralReader)
{
    struct Case
    {
        const char* name;
        std::vector<std::byte> bytes;
    };
    const std::vector<Case> cases{
        {"empty script, nothing after", Framed(9, 0, 0)},
        {"empty script, data after", Framed(9, 0, 64)},
        {"p2wpkh script, nothing after", Framed(9 + 22, 22, 0)},
        {"p2wpkh script, data after", Framed(9 + 22, 22, 64)},
        {"p2tr script, a few bytes after", Framed(9 + 34, 34, 3)},
        {"in-place size, nothing after", Framed(9 + 36, 36, 0)},
        {"in-place size, data after", Framed(9 + 36, 36, 40)},
        {"past in-place size", Framed(9 + 37, 37, 40)},
        {"largest one-byte value length", Framed(9 + 243, 243, 5)},
        {"three-byte value length", Framed(9 + 244, 244, 5, 0, true)},
        {"three-byte script length", Framed(11 + 253, 253, 5, 0, true, true)},
        {"value length one short", Framed(9 + 22 - 1, 22, 64)},
        {"value length one long", Framed(9 + 22 + 1, 22, 64)},
        {"script cut short", Framed(9 + 22, 22, 0, 1)},
        {"amount cut short", Framed(9 + 22, 22, 0, 9 + 22 - 4)},
        {"length byte only", Framed(9 + 22, 22, 0, 9 + 22)},
        {"non-canonical value length", Framed(9 + 22, 22, 8, 0, true)},
        {"script length 0xfc, value too short", Framed(9 + 22, 0xfc, 0, 0xfc - 22)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from an empty output, and from one whose script lives off
        // the output (a longer script read before into the same record).
        for (const CTxOut& start : {CTxOut{}, CTxOut{5, CScript(std::vector<unsigned char>(80, 0xab))}}) {
            const ReadOutcome fast{Outcome(c.bytes, start, [](SpanReader& s, CTxOut& out) { ReadFramedTxOut(s, out); })};
            const ReadOutcome general{Outcome(c.bytes, start, [](SpanReader& s, CTxOut& out) { ReadFramed(s, out); })};
            EXPECT_EQ(fast.error, general.error);
            if (!general.error) {
                EXPECT_EQ(fast.out, general.out);
                EXPECT_EQ(fast.left, general.left);
            }
        }
    }
}

// The values themselves, worked out apart from either reader.
TEST(PSBTFramedTxOut, ReadsAmountAndScript)
{
    const std::vector<std::byte> bytes{Framed(9 + 22, 22, 7)};
    SpanReader s{std::span{bytes}};
    CTxOut out;
    ReadFramedTxOut(s, out);
    EXPECT_EQ(out.nValue, static_cast<CAmount>(0x0102030405060708ULL + 22));
    std::vector<unsigned char> script;
    for (unsigned i{0}; i < 22; ++i) script.push_back(static_cast<unsigned char>(0x51 + i));
    EXPECT_EQ(std::vector<unsigned char>(out.scriptPubKey.begin(), out.scriptPubKey.end()), script);
    EXPECT_EQ(s.size(), 7u);

    test_stream::ExpectStreamFailure(
        [] {
            const std::vector<std::byte> wrong{Framed(9 + 21, 22, 7)};
            SpanReader r{std::span{wrong}};
            CTxOut o;
            ReadFramedTxOut(r, o);
        },
        "Size of value was not the stated size");
}

namespace {

//! What one framed transaction read left behind: the transaction's ids and
//! bytes and the unread byte count, or the failure message.
struct TxReadOutcome
{
    std::optional<std::string> error;
    Txid txid;
    Wtxid wtxid;
    std::vector<std::byte> encoded;
    size_t left{0};
};

template<typename Read> TxReadOutcome TxOutcome(const std::vector<std::byte>& bytes, Read&& read)
{
    TxReadOutcome outcome;
    SpanReader s{std::span{bytes}};
    try {
        const CTransactionRef tx{read(s)};
        outcome.txid = tx->GetHash();
        outcome.wtxid = tx->GetWitnessHash();
        DataStream encoded;
        encoded << TX_FORM_WITNESS(*tx);
        outcome.encoded.assign(encoded.data(), encoded.data() + encoded.size());
        outcome.left = s.size();
    } catch (const std::ios_base::failure& e) {
        outcome.error = FailureMessage(e);
    }
    return outcome;
}

//! The general path the direct read must agree with: the framed value read
//! through the stream reader of the transaction type.
CTransactionRef GeneralFramedTx(SpanReader& s)
{
    CTransactionRef tx;
    ReadFramedValue(s, [&](SpanReader& r) { tx = ReadSharedPSBTTransaction(r); });
    return tx;
}

std::vector<std::byte> TxBytes(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_FORM_WITNESS(tx);
    return {s.data(), s.data() + s.size()};
}

//! One input, two outputs, no witness; `script_size` bytes in the first
//! output's script.
CMutableTransaction LegacyTx(size_t script_size = 22)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 99;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{uint8_t{7}}), 3});
    tx.vout.emplace_back(100000, CScript(std::vector<unsigned char>(script_size, 0x51)));
    tx.vout.emplace_back(5000, CScript(std::vector<unsigned char>(22, 0x52)));
    return tx;
}

CMutableTransaction WitnessTx()
{
    CMutableTransaction tx{LegacyTx()};
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    return tx;
}

//! Raw transaction bytes for the forms the direct reader leaves to the
//! stream reader: version, the empty-input marker, then `flag` and `rest`.
std::vector<std::byte> MarkerTx(unsigned flag, std::initializer_list<unsigned> rest)
{
    std::vector<std::byte> bytes;
    Push(bytes, {0x02, 0x00, 0x00, 0x00, 0x00, flag});
    Push(bytes, rest);
    return bytes;
}

} // namespace

// The direct read of a framed transaction must agree with the general path
// in every shape: ids, contents, bytes consumed and failure message.
TEST(PSBTFramedTransaction, AgreesWithGeneralReader)
{
    const std::vector<std::byte> legacy{TxBytes(LegacyTx())};
    const std::vector<std::byte> witness{TxBytes(WitnessTx())};
    const std::vector<std::byte> large{TxBytes(LegacyTx(300))};
    // An empty input marker with flag 0: a transaction with no inputs and
    // no outputs, which only the stream reader takes.
    const std::vector<std::byte> no_io{MarkerTx(0x00, {0x00, 0x00, 0x00, 0x00})};
    // Flag 1 with one input whose witness stack is empty.
    std::vector<std::byte> superfluous{MarkerTx(0x01, {})};
    {
        // The legacy form after its version is inputs, outputs, lock time:
        // take its inputs and outputs, then an empty stack, then the lock time.
        const std::vector<std::byte> body{TxBytes(LegacyTx())};
        superfluous.insert(superfluous.end(), body.begin() + 4, body.end() - 4);
        Push(superfluous, {0x00});
        superfluous.insert(superfluous.end(), body.end() - 4, body.end());
    }
    const std::vector<std::byte> unknown_flag{MarkerTx(0x02, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00})};
    // An input count far beyond the data.
    const std::vector<std::byte> huge_count{MarkerTx(0x01, {0xfe, 0xff, 0xff, 0xff, 0x00})};

    struct Case
    {
        const char* name;
        std::vector<std::byte> bytes;
    };
    const std::vector<Case> cases{
        {"legacy, nothing after", test_bytes::Framed(legacy, legacy.size())},
        {"legacy, data after", test_bytes::Framed(legacy, legacy.size(), 40)},
        {"witness, nothing after", test_bytes::Framed(witness, witness.size())},
        {"witness, data after", test_bytes::Framed(witness, witness.size(), 40)},
        {"three-byte length", test_bytes::Framed(large, large.size(), 5, 0, true)},
        {"non-canonical length", test_bytes::Framed(legacy, legacy.size(), 5, 0, true)},
        {"length one short, data after", test_bytes::Framed(legacy, legacy.size() - 1, 40)},
        {"length one short, nothing after", test_bytes::Framed(legacy, legacy.size() - 1)},
        {"length one long, data after", test_bytes::Framed(legacy, legacy.size() + 1, 40)},
        {"length one long, nothing after", test_bytes::Framed(legacy, legacy.size() + 1)},
        {"length past the data", test_bytes::Framed(legacy, 250, 10)},
        {"witness length short of the witness", test_bytes::Framed(witness, witness.size() - 40, 60)},
        {"transaction cut short", test_bytes::Framed(legacy, legacy.size(), 0, 3)},
        {"length byte only", test_bytes::Framed({}, legacy.size())},
        {"no inputs or outputs, exact", test_bytes::Framed(no_io, no_io.size(), 8)},
        {"no inputs or outputs, length long", test_bytes::Framed(no_io, no_io.size() + 2, 8)},
        {"superfluous witness record", test_bytes::Framed(superfluous, superfluous.size(), 8)},
        {"unknown optional data", test_bytes::Framed(unknown_flag, unknown_flag.size(), 8)},
        {"input count past the data", test_bytes::Framed(huge_count, huge_count.size(), 8)},
    };
    size_t read_whole{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TxReadOutcome fast{TxOutcome(c.bytes, ReadFramedSharedTransaction)};
        const TxReadOutcome general{TxOutcome(c.bytes, GeneralFramedTx)};
        EXPECT_EQ(fast.error, general.error);
        if (!general.error) {
            ++read_whole;
            EXPECT_EQ(fast.txid, general.txid);
            EXPECT_EQ(fast.wtxid, general.wtxid);
            EXPECT_EQ(fast.encoded, general.encoded);
            EXPECT_EQ(fast.left, general.left);
        }
    }
    // The table reaches both outcomes: the well-formed cases and the rare
    // form read, the rest refused.
    EXPECT_EQ(read_whole, 6u);
}

// The values themselves, worked out apart from either reader: the ids of a
// transaction built in memory and the bytes left after its value.
TEST(PSBTFramedTransaction, ReadsTheTransaction)
{
    for (const CMutableTransaction& built : {LegacyTx(), WitnessTx(), LegacyTx(300)}) {
        const CTransaction expected{built};
        const std::vector<std::byte> tx{TxBytes(built)};
        const std::vector<std::byte> bytes{test_bytes::Framed(tx, tx.size(), 7, 0, tx.size() >= 253)};
        SpanReader s{std::span{bytes}};
        const CTransactionRef read{ReadFramedSharedTransaction(s)};
        EXPECT_EQ(read->GetHash(), expected.GetHash());
        EXPECT_EQ(read->GetWitnessHash(), expected.GetWitnessHash());
        EXPECT_EQ(read->HasWitness(), expected.HasWitness());
        EXPECT_EQ(s.size(), 7u);
    }
    test_stream::ExpectStreamFailure(
        [] {
            const std::vector<std::byte> tx{TxBytes(LegacyTx())};
            const std::vector<std::byte> bytes{test_bytes::Framed(tx, tx.size() + 1, 8)};
            SpanReader s{std::span{bytes}};
            (void)ReadFramedSharedTransaction(s);
        },
        "Size of value was not the stated size");
}
