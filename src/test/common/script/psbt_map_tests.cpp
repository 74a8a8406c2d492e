#include <common/script/psbt_map.h>

#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {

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

void Push(std::vector<std::byte>& bytes, std::initializer_list<unsigned> values)
{
    for (unsigned v : values) bytes.push_back(static_cast<std::byte>(v));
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
