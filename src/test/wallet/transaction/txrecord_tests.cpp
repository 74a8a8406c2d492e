/*
 * Checks the stored byte form of wallet transactions against records assembled by hand as hex, so
 * matching mistakes in writer and reader still show. Small hex builders feed RecordHex, which lays
 * out a whole record; Read turns such text into a CWalletTx and Written turns one back into text.
 * The tests cover round trips, value-map rules, legacy lists, input origins and variant merging,
 * then compare reading from memory with reading from a stream, and end with the rows a batch
 * leaves in a database. Hex takes two characters per byte, which the offsets and cuts depend on.
 */
#include <wallet/transaction/transaction.h>

#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Hex of the low `bytes` bytes of v, least significant byte first: Le(300, 2) gives "2c01". Signed
// fields are cast to uint32_t by the callers, so -1 over four bytes becomes "ffffffff". More than
// 8 bytes would shift past the width of v.
std::string Le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += tinyformat::FormatToString("%02x", (v >> (8 * i)) & 0xff);
    return out;
}
// Hex of a serialized string, length first: 300 characters start with "fd2c01". The two-byte form
// holds lengths up to 65535; a longer text would lose its high bits here.
std::string Str(const std::string& s)
{
    // The length as a compact size: one byte below 253, else 0xfd and two bytes.
    const std::string length = s.size() < 253 ? Le(s.size(), 1) : "fd" + Le(s.size(), 2);
    return length + BytesToHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
// The 32 bytes in memory order, 64 characters. Txids kept as text in the value map use
// ToReversedHex instead, so the two are not interchangeable.
std::string Raw(const uint256& h) { return BytesToHex(std::span{h.data(), 32}); }
std::string TxHex(const CTransaction& tx)
{
    DataStream s;
    s << TX_FORM_WITNESS(tx);
    return Hex(s);
}
// The count goes out as one byte, which is a valid compact size only below 253 entries. Entries is
// a vector and not a map, so a test can write repeated or unsorted names exactly as listed.
std::string MapHex(const Entries& entries)
{
    std::string out = tinyformat::FormatToString("%02x", entries.size());
    for (const auto& [k, v] : entries)
        out += Str(k) + Str(v);
    return out;
}

/** A "tx" record value built field by field. */
std::string RecordHex(const CTransaction& tx, const uint256& hash, int32_t index, const Entries& values,
                      const Entries& order_form = {}, uint32_t time_received = 0,
                      const std::string& legacy_txs = "00")
{
    // Field order of the record: transaction, block hash, an empty legacy hash list, index, legacy
    // transactions, value map, order form, four zero bytes, time received and two single zero
    // bytes. The state is carried by the hash and index together, for example a hash of one for an
    // abandoned transaction.
    return TxHex(tx) + Raw(hash) + "00" + Le(static_cast<uint32_t>(index), 4) + legacy_txs + MapHex(values) +
           MapHex(order_form) + Le(0, 4) + Le(time_received, 4) + "00" + "00";
}

// Reads with no stored variants, so the result holds just the transaction in the record.
// Exceptions from the constructor pass through to the caller, which the failure tests rely on.
CWalletTx Read(const std::string& hex)
{
    DataStream s{Stream(hex)};
    return CWalletTx{deserialize, s, {}};
}
std::string Written(const CWalletTx& wtx)
{
    DataStream s;
    s << wtx;
    return Hex(s);
}
TEST(WalletTxRecord, PlainTransactionHoldsOnlyFromAccount)
{
    // Position and smart time are left unset. The expected value map has no "n" or "timesmart", so
    // the -1 and 0 read back below are what absence of those names means.
    const auto tx = VariantTx({{0x01}});
    CWalletTx wtx{tx, TxStateInMempool{}};
    wtx.m_time_received = 1234;
    // A mempool transaction is stored as inactive: zero hash, index 0.
    EXPECT_EQ(Written(wtx), RecordHex(*tx, uint256::ZERO, 0, {{"fromaccount", ""}}, {}, 1234));
    const CWalletTx back = Read(Written(wtx));
    EXPECT_TRUE(back.isInactive());
    EXPECT_FALSE(back.isAbandoned());
    EXPECT_EQ(back.m_order_pos, -1);
    EXPECT_EQ(back.m_time_smart, 0u);
    EXPECT_EQ(back.m_time_received, 1234u);
    EXPECT_EQ(back.GetWitnessHash(), tx->GetWitnessHash());
}

TEST(WalletTxRecord, EveryAnnotationInKeyOrder)
{
    const auto tx = VariantTx({{0x01}}, 1, 2);
    // Of the confirmed state, the block hash and the position 4 appear in the expected record; the
    // height 20 has no field there.
    CWalletTx wtx{tx, TxStateConfirmed{Filled(0x31), 20, 4}};
    wtx.EditExtras().m_from = "alice";
    wtx.EditExtras().m_message = "hi";
    wtx.EditExtras().m_comment = "c";
    wtx.EditExtras().m_to = "bob";
    wtx.EditExtras().m_replaces_txid = Txid::FromUint256(Filled(0x0a));
    wtx.EditExtras().m_replaced_by_txid = Txid::FromUint256(Filled(0x0b));
    // A negative position and a smart time above 2147483647 show that the first is written as
    // signed text and the second as unsigned.
    wtx.m_order_pos = -5;
    wtx.m_time_smart = 4000000000u;
    wtx.EditExtras().m_messages = {"m1", "m2"};
    wtx.EditExtras().m_payment_requests = {"p1"};
    // The outpoint has to be one that tx spends: a list naming any other outpoint is discarded on
    // reading, as the InputOrigins test shows.
    const COutPoint spent = tx->vin[1].prevout;
    wtx.EditExtras().m_recycle_input_origins[spent] = RecycleInputOrigin{77, Filled(0x22)};

    // One count byte, then outpoint hash, output index, height and block hash: 2 + 64 + 8 + 8 + 64
    // = 146 characters. The map stores this hex as text, so MapHex encodes it as hex a second
    // time.
    const std::string origins = "01" + Raw(spent.hash.ToUint256()) + Le(1, 4) + Le(77, 4) + Raw(Filled(0x22));
    // Sorted by name, because the bytes are compared exactly and the writer emits names in that
    // order. "fromaccount" is present with an empty text although nothing sets it.
    const Entries values{
        {"comment", "c"},
        {"from", "alice"},
        {"fromaccount", ""},
        {"message", "hi"},
        {"n", "-5"},
        {"recycle_input_origins", origins},
        {"replaced_by_txid", Filled(0x0b).ToReversedHex()},
        {"replaces_txid", Filled(0x0a).ToReversedHex()},
        {"timesmart", "4000000000"},
        {"to", "bob"},
    };
    // The order form repeats a name once per item, messages before payment requests, and keeps the
    // order within each list.
    const Entries order{{"Message", "m1"}, {"Message", "m2"}, {"PaymentRequest", "p1"}};
    EXPECT_EQ(Written(wtx), RecordHex(*tx, Filled(0x31), 4, values, order));

    const CWalletTx back = Read(Written(wtx));
    EXPECT_EQ(back.Extras().m_from, "alice");
    EXPECT_EQ(back.Extras().m_message, "hi");
    EXPECT_EQ(back.Extras().m_comment, "c");
    EXPECT_EQ(back.Extras().m_to, "bob");
    EXPECT_EQ(back.Extras().m_replaces_txid, wtx.Extras().m_replaces_txid);
    EXPECT_EQ(back.Extras().m_replaced_by_txid, wtx.Extras().m_replaced_by_txid);
    EXPECT_EQ(back.m_order_pos, -5);
    EXPECT_EQ(back.m_time_smart, 4000000000u);
    EXPECT_EQ(back.Extras().m_messages, wtx.Extras().m_messages);
    EXPECT_EQ(back.Extras().m_payment_requests, wtx.Extras().m_payment_requests);
    EXPECT_EQ(back.Extras().m_recycle_input_origins, wtx.Extras().m_recycle_input_origins);
    // Stops the test here if the state is wrong, since the next line dereferences the pointer that
    // state() returns.
    ASSERT_TRUE(back.isConfirmed());
    EXPECT_EQ(back.state<TxStateConfirmed>()->position_in_block, 4);
    EXPECT_EQ(Written(back), Written(wtx));
}

TEST(WalletTxRecord, ValueMapReading)
{
    const auto tx = VariantTx({{0x01}});
    const std::string letters_only = "abc";
    // Dropped keys.
    const CWalletTx dropped =
        Read(RecordHex(*tx, uint256::ZERO, 0, {{"fromaccount", "x"}, {"spent", "0101"}}));
    // Compared through a second write: "spent" is gone, and "fromaccount" comes out empty whatever
    // text was read.
    EXPECT_EQ(Written(dropped), RecordHex(*tx, uint256::ZERO, 0, {{"fromaccount", ""}}));
    // Numbers: letters give 0; the smart time keeps its low 32 bits.
    const CWalletTx numbers =
        Read(RecordHex(*tx, uint256::ZERO, 0, {{"n", letters_only}, {"timesmart", "4294967297"}}));
    // Distinct from an absent "n", which leaves -1: a name that is present but has no digits still
    // sets the position.
    EXPECT_EQ(numbers.m_order_pos, 0);
    // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
    EXPECT_EQ(numbers.m_time_smart, 1u);
    // A txid text one digit short is dropped silently.
    const CWalletTx short_txid =
        Read(RecordHex(*tx, uint256::ZERO, 0, {{"replaces_txid", std::string(63, 'a')}}));
    EXPECT_FALSE(short_txid.Extras().m_replaces_txid.has_value());
    // Upper-case digits are accepted: 64 times 'A' gives 32 bytes of 0xaa.
    const CWalletTx upper = Read(RecordHex(*tx, uint256::ZERO, 0, {{"replaces_txid", std::string(64, 'A')}}));
    EXPECT_EQ(upper.Extras().m_replaces_txid, Txid::FromUint256(Filled(0xaa)));

    try {
        // An unknown name is an error, unlike the known but dropped names above, so data that
        // would be lost on the next write is not discarded silently.
        Read(RecordHex(*tx, uint256::ZERO, 0, {{"foo", "1"}}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected value in CWalletTx strings value map");
    }
    try {
        Read(RecordHex(*tx, uint256::ZERO, 0, {}, {{"Note", "x"}}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown type in CWalletTx messages and requests vector");
    }
    // A record cut short.
    const std::string whole = RecordHex(*tx, uint256::ZERO, 0, {});
    try {
        // Two characters are one byte, here the last of the record. The reader must consume the
        // closing bytes too, or this cut would go unnoticed.
        Read(whole.substr(0, whole.size() - 2));
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        // Searches for the message instead of comparing it whole, because the standard library may
        // append its own error text to what() of ios_base::failure.
        EXPECT_NE(std::string{e.what()}.find("DataStream::read(): end of data"), std::string::npos);
    }
}

TEST(WalletTxRecord, ValueMapOfRepeatedAndUnknownNames)
{
    // The text map reads as a map of texts would: the first of equal names
    // holds, the order of the names changes nothing, and any unknown name
    // discards the record once the whole value is read.
    const auto tx = VariantTx({{0x01}});
    const std::string txid_a(64, 'a');
    const std::string txid_b(64, 'b');
    struct Case
    {
        const char* name;
        Entries values;
        // A list with unique names that must read to the same wallet transaction as `values`.
        Entries same_as;
    };
    const std::vector<Case> cases{
        {"repeated comment", {{"comment", "first"}, {"comment", "second"}}, {{"comment", "first"}}},
        {"repeated position", {{"n", "5"}, {"n", "7"}, {"timesmart", "9"}, {"timesmart", "1"}},
         {{"n", "5"}, {"timesmart", "9"}}},
        {"repeated txid texts", {{"replaces_txid", txid_a}, {"replaces_txid", txid_b}}, {{"replaces_txid", txid_a}}},
        {"a repeated name first given empty", {{"to", ""}, {"to", "shop"}}, {{"to", ""}}},
        {"names out of order",
         {{"to", "shop"}, {"n", "3"}, {"from", "me"}, {"message", "hi"}, {"comment", "c"}},
         {{"comment", "c"}, {"from", "me"}, {"message", "hi"}, {"n", "3"}, {"to", "shop"}}},
        {"dropped names repeated", {{"spent", "01"}, {"fromaccount", "x"}, {"spent", "02"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through the same reader and are then compared as written records. That
        // catches differences in names without a member check below, such as "n" and "timesmart".
        const CWalletTx read = Read(RecordHex(*tx, uint256::ZERO, 0, c.values));
        const CWalletTx expected = Read(RecordHex(*tx, uint256::ZERO, 0, c.same_as));
        EXPECT_EQ(Written(read), Written(expected));
        EXPECT_EQ(read.Extras().m_comment, expected.Extras().m_comment);
        EXPECT_EQ(read.Extras().m_to, expected.Extras().m_to);
        EXPECT_EQ(read.Extras().m_replaces_txid, expected.Extras().m_replaces_txid);
    }
    // The unknown name comes first, last, differs from a known one by case alone, or extends a
    // known one ("commentary"). Matching must therefore be on the whole name and respect case, and
    // repeats before it must not hide it.
    const std::vector<Entries> unknown{
        {{"zzz", "1"}, {"comment", "x"}},
        {{"comment", "x"}, {"aaa", "1"}},
        {{"n", "1"}, {"N", "2"}},
        {{"comment", "x"}, {"comment", "y"}, {"commentary", "z"}},
    };
    for (const Entries& values : unknown) {
        try {
            Read(RecordHex(*tx, uint256::ZERO, 0, values));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unexpected value in CWalletTx strings value map");
        }
    }
    // A value cut short fails as a short read even with an unknown name:
    // the name is judged only once everything is read.
    const std::string cut = RecordHex(*tx, uint256::ZERO, 0, {{"foo", "1"}});
    // The record has two faults at once, and the exception type tells which one was reported.
    // ios_base::failure is itself a runtime_error in current standard libraries, so the narrower
    // catch is needed to tell them apart.
    try {
        Read(cut.substr(0, cut.size() - 2));
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("DataStream::read(): end of data"), std::string::npos);
    }
}

TEST(WalletTxRecord, LegacyTransactionListIsSkipped)
{
    // The legacy entries carry a transaction with another txid, so taking one of them for the
    // wallet transaction would show in GetHash().
    const auto tx = VariantTx({{0x01}});
    const auto old = VariantTx({}, 9);
    // Two legacy entries: a transaction, a hash, a hash list of one, an index.
    const std::string entry = TxHex(*old) + Raw(Filled(0x12)) + "01" + Raw(Filled(0x13)) + Le(3, 4);
    // Reading "n" as 8 proves the skip consumed exactly both entries: one byte too many or too few
    // would shift the value map that follows.
    const CWalletTx wtx = Read(RecordHex(*tx, uint256::ZERO, 0, {{"n", "8"}}, {}, 0, "02" + entry + entry));
    EXPECT_EQ(wtx.m_order_pos, 8);
    EXPECT_EQ(wtx.GetHash(), tx->GetHash());
}

TEST(WalletTxRecord, InputOrigins)
{
    const auto tx = VariantTx({{0x01}}, 1, 2);
    const COutPoint a = tx->vin[0].prevout;
    const COutPoint b = tx->vin[1].prevout;
    // One entry is 64 + 8 + 8 + 64 = 144 characters. The height is cast so that negative values
    // can be written as well.
    const auto entry = [](const COutPoint& p, int32_t height, const uint256& block) {
        return Raw(p.hash.ToUint256()) + Le(p.n, 4) + Le(static_cast<uint32_t>(height), 4) + Raw(block);
    };
    // Returns a copy of the map, since `read` is destroyed when the lambda ends.
    const auto load = [&tx](const std::string& text) {
        const CWalletTx read = Read(RecordHex(*tx, uint256::ZERO, 0, {{"recycle_input_origins", text}}));
        return read.Extras().m_recycle_input_origins;
    };
    const std::string good = "02" + entry(a, 5, Filled(0x21)) + entry(b, 6, Filled(0x22));
    // 2 characters of count and two entries of 144.
    ASSERT_EQ(good.size(), 290u);
    EXPECT_EQ(load(good).size(), 2u);
    // A repeated outpoint keeps its first entry.
    const auto twice = load("02" + entry(a, 5, Filled(0x21)) + entry(a, 9, Filled(0x29)));
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.begin()->second.height, 5);

    // An outpoint that tx does not spend.
    const COutPoint foreign{Txid::FromUint256(Filled(0x77)), 0};
    // In order: a foreign outpoint beside a good one, height zero, a negative height, a zero block
    // hash, a byte left over, a count above the entries present, an odd number of digits, and text
    // that is not hex. One bad entry discards the whole list, yet the record itself still reads
    // without an exception.
    const std::vector<std::string> bad{
        "02" + entry(a, 5, Filled(0x21)) + entry(foreign, 6, Filled(0x22)),
        "01" + entry(a, 0, Filled(0x21)),
        "01" + entry(a, -3, Filled(0x21)),
        "01" + entry(a, 5, uint256::ZERO),
        "01" + entry(a, 5, Filled(0x21)) + "00",
        "02" + entry(a, 5, Filled(0x21)),
        "0" + entry(a, 5, Filled(0x21)),
        "zz",
    };
    for (const std::string& text : bad)
        EXPECT_TRUE(load(text).empty()) << text;

    // The length limit is 144 characters per input plus 18: three entries
    // (434 characters, one repeated) pass it for three inputs, and are
    // refused for two inputs although every entry names a spent outpoint.
    const std::string three =
        "03" + entry(a, 5, Filled(0x21)) + entry(b, 6, Filled(0x22)) + entry(a, 7, Filled(0x23));
    // For two inputs the limit is 2 * 144 + 18 = 306. The assertion keeps the case meaningful: a
    // shorter text would not reach the length check.
    ASSERT_GT(three.size(), 306u);
    EXPECT_TRUE(load(three).empty());
    // Three inputs raise the limit to 3 * 144 + 18 = 450, above the 434 characters. This needs the
    // first two inputs to be the same outpoints as those of tx, or the entries would count as
    // foreign.
    const auto wide = VariantTx({{0x01}}, 1, 3);
    const CWalletTx wide_read = Read(RecordHex(*wide, uint256::ZERO, 0, {{"recycle_input_origins", three}}));
    const auto wide_origins = wide_read.Extras().m_recycle_input_origins;
    // Three entries give two origins, as outpoint `a` occurs twice.
    EXPECT_EQ(wide_origins.size(), 2u);
}

TEST(WalletTxRecord, DeserializingWithVariants)
{
    const auto tx = VariantTx({{0x01}});
    const auto other = VariantTx({{0x02, 0x03}});
    const std::string hex = RecordHex(*tx, uint256::ZERO, 0, {});
    // The stored variants include the record's own transaction. It must merge with the one read,
    // giving two held transactions and not three.
    std::map<Wtxid, CTransactionRef> variants{{other->GetWitnessHash(), other}, {tx->GetWitnessHash(), tx}};
    DataStream s{Stream(hex)};
    const CWalletTx wtx{deserialize, s, variants};
    EXPECT_EQ(wtx.m_txs.size(), 2u);
    EXPECT_EQ(wtx.GetWitnessHash(), tx->GetWitnessHash());
    // The read variant is the one served, not a stored one that sorts first.
    EXPECT_EQ(wtx.GetTx(), wtx.m_txs.at(tx->GetWitnessHash()));

    // Reading into an object that held another transaction replaces what it
    // serves.
    CWalletTx reused{other, TxStateInMempool{}};
    DataStream third{Stream(hex)};
    // The stream operator reads into an existing object. `other` shares the txid but must still be
    // gone afterwards, hence one variant held and not two.
    third >> reused;
    EXPECT_EQ(reused.GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_EQ(reused.GetTx()->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_EQ(reused.m_txs.size(), 1u);

    // A different second argument changes the txid, not just the witness, so this transaction
    // cannot be a variant of the record.
    const auto foreign = VariantTx({{0x01}}, 5);
    variants.emplace(foreign->GetWitnessHash(), foreign);
    // Each read consumes its stream, so another attempt needs a fresh one over the same hex.
    DataStream again{Stream(hex)};
    try {
        CWalletTx bad{deserialize, again, variants};
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "variant txid does not match wallet txid");
    }
}

/** What a read of a record value gives: the record written back and the
 *  members the stored form does not show in full, or the error text. */
struct ReadOutcome
{
    // Set once the read has returned. When it throws, this stays false and the members below keep
    // their defaults, so two failures are equal exactly when their error texts are.
    bool ok{false};
    std::string error;
    std::string written;
    std::string wtxid;
    size_t variants{0};
    uint32_t time_received{0};
    int64_t order_pos{0};
    uint32_t time_smart{0};
    // Index of the alternative held in m_state. The record alone cannot show this, as a mempool
    // and an inactive transaction are stored alike.
    size_t state_kind{0};
    bool has_extras{false};

    // Defaulted, so a member added later is compared without further change.
    friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
};

// Takes the read as a callable so that the construction happens inside the try block; a CWalletTx
// argument would throw before the function was entered.
ReadOutcome OutcomeOf(const std::function<CWalletTx()>& read)
{
    ReadOutcome out;
    try {
        const CWalletTx wtx = read();
        out.ok = true;
        out.written = Written(wtx);
        out.wtxid = wtx.GetWitnessHash().ToReversedHex();
        out.variants = wtx.m_txs.size();
        out.time_received = wtx.m_time_received;
        out.order_pos = wtx.m_order_pos;
        out.time_smart = wtx.m_time_smart;
        out.state_kind = wtx.m_state.index();
        out.has_extras = wtx.HasExtras();
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

TEST(WalletTxRecord, MemoryReadOfTheRestMatchesTheStreamRead)
{
    // Each record value is read twice: through a stream over its bytes, and by the
    // constructor that takes the whole value in memory with its leading
    // transaction already read. Both give the same wallet transaction or
    // the same error; the plain records are read straight from memory.
    const auto tx = VariantTx({{0x01}}, 1, 2);
    const std::string tx_hex = TxHex(*tx);
    const std::string origins =
        "01" + Raw(tx->vin[1].prevout.hash.ToUint256()) + Le(tx->vin[1].prevout.n, 4) + Le(77, 4) + Raw(Filled(0x22));
    const std::string plain = RecordHex(*tx, uint256::ZERO, 0, {{"fromaccount", ""}}, {}, 1234);
    // The part after the transaction and the block hash: the legacy hash
    // list's count comes first.
    const std::string after_hash = plain.substr(tx_hex.size() + 64);
    struct Case
    {
        std::string name;
        std::string hex;
        // The answer expected from ReadPlainRecordRest. False does not mean the record is invalid:
        // one with an order form or a legacy list is still a good record, and both reads must
        // agree on it.
        bool plain;
    };
    // The malformed counts are chosen by form: "fd0100" spells 1 in three bytes where one is
    // enough, "fe00000001" claims 16777216 entries with nothing behind it, and "fd0010" a text of
    // 4096 bytes that is not there. The cuts added below start right after the transaction,
    // because the memory read is given that part as already read.
    std::vector<Case> cases{
        {"plain", plain, true},
        {"confirmed", RecordHex(*tx, Filled(0x31), 4, {{"n", "7"}, {"timesmart", "9"}}, {}, 5), true},
        {"abandoned", RecordHex(*tx, uint256::ONE, -1, {{"fromaccount", ""}}), true},
        {"conflicted", RecordHex(*tx, Filled(0x32), -1, {}), true},
        {"unrecognized", RecordHex(*tx, uint256::ZERO, 3, {}), true},
        {"annotations",
         RecordHex(*tx, uint256::ZERO, 0,
                   {{"comment", "c"}, {"from", "alice"}, {"message", "hi"}, {"to", "bob"},
                    {"replaces_txid", Filled(0x0a).ToReversedHex()}, {"replaced_by_txid", std::string(63, 'b')},
                    {"recycle_input_origins", origins}}),
         true},
        {"repeated names", RecordHex(*tx, uint256::ZERO, 0, {{"n", "5"}, {"n", "6"}, {"to", ""}, {"to", "x"}}), true},
        {"dropped names", RecordHex(*tx, uint256::ZERO, 0, {{"spent", "01"}, {"fromaccount", "x"}}), true},
        {"a long text", RecordHex(*tx, uint256::ZERO, 0, {{"comment", std::string(300, 'q')}}), true},
        {"unknown name", RecordHex(*tx, uint256::ZERO, 0, {{"foo", "1"}}), false},
        {"unknown name after known ones", RecordHex(*tx, uint256::ZERO, 0, {{"n", "1"}, {"N", "2"}}), false},
        {"order form", RecordHex(*tx, uint256::ZERO, 0, {}, {{"Message", "m"}, {"PaymentRequest", "p"}}), false},
        {"unknown order-form type", RecordHex(*tx, uint256::ZERO, 0, {}, {{"Note", "x"}}), false},
        {"legacy transaction list",
         RecordHex(*tx, uint256::ZERO, 0, {}, {}, 0,
                   "01" + TxHex(*VariantTx({}, 9)) + Raw(Filled(0x12)) + "00" + Le(3, 4)),
         false},
        {"legacy hash list", tx_hex + Raw(uint256::ZERO) + "01" + Raw(Filled(0x44)) + after_hash.substr(2), false},
        {"trailing bytes", plain + "0102", true},
        {"non-canonical map count", tx_hex + Raw(uint256::ZERO) + "00" + Le(0, 4) + "00" + "fd0100" + "00" +
                                        Le(0, 4) + Le(0, 4) + "0000",
         false},
        {"map count beyond the bytes", tx_hex + Raw(uint256::ZERO) + "00" + Le(0, 4) + "00" + "fe00000001", false},
        {"text length beyond the bytes", tx_hex + Raw(uint256::ZERO) + "00" + Le(0, 4) + "00" + "01" + "fd0010",
         false},
        {"oversize hash list count", tx_hex + Raw(uint256::ZERO) + "ffffffffffffffffff", false},
    };
    // The plain record cut at every byte after its transaction.
    for (size_t cut = tx_hex.size(); cut < plain.size(); cut += 2)
        cases.push_back({tinyformat::FormatToString("cut at %u", cut / 2), plain.substr(0, cut), false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataStream bytes{Stream(c.hex)};
        // A view into `bytes`, which must outlive both reads. Neither read advances it, so they
        // start from the same data.
        const std::span<const std::byte> value{bytes.data(), bytes.size()};
        const ReadOutcome by_stream = OutcomeOf([&] {
            SpanReader stream{value};
            return CWalletTx{deserialize, stream, {}};
        });
        // The offset is in bytes, hence the halved character count. Each case begins with the
        // whole transaction, so the offset never passes the end of the value, which subspan()
        // below requires as well.
        const ReadOutcome in_memory =
            OutcomeOf([&] { return CWalletTx{deserialize, value, tx, tx_hex.size() / 2, {}}; });
        EXPECT_EQ(in_memory, by_stream) << in_memory.error << " / " << by_stream.error;
        // Fresh for each case, so nothing from an earlier record carries over.
        detail::PlainRecordRest rest;
        EXPECT_EQ(detail::ReadPlainRecordRest(value.subspan(tx_hex.size() / 2), rest), c.plain);
    }

    // Stored variants are merged after the memory read as after the stream's.
    const auto other = VariantTx({{0x02, 0x03}}, 1, 2);
    const DataStream bytes{Stream(plain)};
    const std::vector<CTransactionRef> variants{other};
    // `other` differs from tx in its witness alone and so passes the txid check. The transaction
    // handed in stays the one served, and the received time shows that the rest of the record was
    // read too.
    const CWalletTx merged{deserialize, std::span<const std::byte>{bytes.data(), bytes.size()}, tx,
                           tx_hex.size() / 2, variants};
    EXPECT_EQ(merged.m_txs.size(), 2u);
    EXPECT_EQ(merged.GetTx(), tx);
    EXPECT_EQ(merged.m_time_received, 1234u);
}

TEST(WalletTxRecord, BatchWritesVariantsThenTheRecord)
{
    SelectNetwork();
    // Locals are destroyed in reverse order: the batch before the database it refers to, and the
    // database before the directory object.
    TempLogDir dir;
    SQLiteDatabase db{dir.Path(), dir.Path() / "wallet.dat", DatabaseOptions{}};
    const auto tx = VariantTx({{0x01}});
    const auto other = VariantTx({{0x02, 0x03}});
    // Inactive with the abandoned flag set, which the record stores as a block hash of one.
    CWalletTx wtx{tx, TxStateInactive{true}};
    wtx.m_txs.emplace(other->GetWitnessHash(), other);
    WalletBatch batch{db};
    ASSERT_TRUE(batch.WriteTxWithVariants(wtx));
    const auto records = AllRecords(db);
    DataStream key;
    // The key is the length-prefixed text "tx" followed by the txid, so one row serves all witness
    // variants.
    key << std::string{"tx"} << tx->GetHash();
    ASSERT_TRUE(records.contains(Hex(key)));
    EXPECT_EQ(records.at(Hex(key)), Written(wtx));
    // Skipping the leading transaction, the next 64 characters are the block hash.
    EXPECT_EQ(records.at(Hex(key)).substr(TxHex(*tx).size(), 64), Raw(uint256::ONE));
    // The served transaction has a variant row of its own besides the copy in the "tx" record.
    // These keys add the wtxid after the txid to keep variants apart, and the value is the bare
    // transaction with witness, without wallet fields.
    for (const auto& variant : {tx, other}) {
        DataStream vkey;
        vkey << std::string{"wtxvariant"} << variant->GetHash() << variant->GetWitnessHash();
        ASSERT_TRUE(records.contains(Hex(vkey)));
        EXPECT_EQ(records.at(Hex(vkey)), TxHex(*variant));
    }
}

} // namespace
