// The transaction records of a real wallet file held by one walk of the
// table: whatever order the rows were written in, the held transactions
// and the variants given to each are what walks of the two key ranges in
// key order give.
#include <wallet/walletdb/txrecords.h>

#include <test/fixtures/wallet_object.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

using Bytes = std::vector<std::byte>;

//! One record: its key after the type string, and its value.
struct Row
{
    std::string type;
    Bytes key;
    Bytes value;
};

//! A transaction as held: its row and the rows of its variants.
struct HeldTx
{
    Bytes key;
    Bytes value;
    std::vector<std::pair<Bytes, Bytes>> variants;
    bool operator==(const HeldTx&) const = default;
};

Bytes ToBytes(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

class RowMaker
{
public:
    explicit RowMaker(uint32_t seed) : m_rng{seed} {}

    Bytes Random(size_t size)
    {
        Bytes out(size);
        for (std::byte& b : out)
            b = static_cast<std::byte>(m_rng() & 0xff);
        return out;
    }
    Bytes Txid() { return Random(32); }
    //! A "tx" row under `txid` (with `extra` bytes after it in the key).
    Row Tx(const Bytes& txid, const Bytes& extra = {})
    {
        Bytes key = txid;
        key.insert(key.end(), extra.begin(), extra.end());
        return Row{DBKeys::TX, key, Random(40 + m_rng() % 200)};
    }
    //! A "wtxvariant" row of `txid` under a random witness txid.
    Row Variant(const Bytes& txid)
    {
        Bytes key = txid;
        const Bytes wtxid = Random(32);
        key.insert(key.end(), wtxid.begin(), wtxid.end());
        return Row{DBKeys::WTXVARIANT, key, Random(30 + m_rng() % 150)};
    }
    /** `count` transactions as the wallet writes them: each one's variants
     *  (none to three, highest witness txid first), then its record, whose
     *  value mostly starts with the value of the variant written last (as
     *  a record starts with its leading transaction), or is just that. Of
     *  a size about `value_size`, when given. */
    std::vector<Row> AsWritten(int count, const std::function<Bytes()>& txid_of, size_t value_size = 0)
    {
        std::vector<Row> rows;
        for (int i = 0; i < count; ++i) {
            const Bytes txid = txid_of();
            std::vector<Row> variants;
            for (uint32_t v = 0, n = m_rng() % 4; v < n; ++v) {
                variants.push_back(Variant(txid));
                if (value_size > 0) variants.back().value = Random(value_size + m_rng() % 1000);
            }
            std::sort(variants.begin(), variants.end(), [](const Row& a, const Row& b) { return a.key > b.key; });
            rows.insert(rows.end(), variants.begin(), variants.end());
            Row tx = Tx(txid);
            if (value_size > 0) tx.value = Random(value_size + m_rng() % 1000);
            if (!variants.empty() && m_rng() % 4 != 0) {
                const Bytes& leading = variants.back().value;
                const Bytes rest = m_rng() % 5 == 0 ? Bytes{} : Random(1 + m_rng() % 80);
                tx.value = leading;
                tx.value.insert(tx.value.end(), rest.begin(), rest.end());
            }
            rows.push_back(std::move(tx));
        }
        return rows;
    }
    std::mt19937& Rng() { return m_rng; }

private:
    std::mt19937 m_rng;
};

void Write(WalletFile& file, const std::vector<Row>& rows)
{
    auto batch = file.Wallet().Database().NewBatch();
    ASSERT_TRUE(batch->TxnBegin());
    for (const Row& row : rows) {
        DataStream key, value;
        key << row.type;
        key.write(row.key);
        value.write(row.value);
        ASSERT_TRUE(batch->WriteRaw(std::move(key), std::move(value), /*overwrite=*/true));
    }
    ASSERT_TRUE(batch->TxnCommit());
}

//! The rows of one type in key order, through a walk of the type's range.
std::vector<std::pair<Bytes, Bytes>> RangeOf(DatabaseBatch& batch, const std::string& type)
{
    DataStream prefix;
    prefix << type;
    auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
    std::vector<std::pair<Bytes, Bytes>> rows;
    DataStream key, value;
    while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
        const Bytes whole = ToBytes({key.data(), key.size()});
        rows.emplace_back(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(prefix.size()), whole.end()),
                          ToBytes({value.data(), value.size()}));
    }
    return rows;
}

/** What the range walks give: the "tx" rows in key order; each txid's
 *  variants, in key order, with the first row of that txid. */
std::vector<HeldTx> Expected(DatabaseBatch& batch)
{
    const auto txs = RangeOf(batch, DBKeys::TX);
    const auto variants = RangeOf(batch, DBKeys::WTXVARIANT);
    std::vector<HeldTx> out;
    std::optional<Bytes> last_given;
    for (const auto& [key, value] : txs) {
        HeldTx tx{key, value, {}};
        if (key.size() >= 32) {
            const Bytes txid(key.begin(), key.begin() + 32);
            if (last_given != txid) {
                for (const auto& variant : variants) {
                    if (variant.first.size() >= 32 && std::equal(txid.begin(), txid.end(), variant.first.begin()))
                        tx.variants.push_back(variant);
                }
                last_given = txid;
            }
        }
        out.push_back(std::move(tx));
    }
    return out;
}

std::vector<HeldTx> Held(DatabaseBatch& batch)
{
    HeldTxRecords held;
    EXPECT_TRUE(held.Read(batch));
    std::vector<HeldTx> out;
    for (const HeldTxRecords::Tx& tx : held.Transactions()) {
        HeldTx copy{ToBytes(tx.row.key), ToBytes(tx.row.value), {}};
        for (const HeldRow& variant : tx.variants)
            copy.variants.emplace_back(ToBytes(variant.key), ToBytes(variant.value));
        out.push_back(std::move(copy));
    }
    return out;
}

TEST(HeldTxRecords, EveryWriteOrderHoldsWhatTheRangeWalksGive)
{
    struct Case
    {
        const char* name;
        int count;
        //! The rows in the order they are written.
        std::function<std::vector<Row>(RowMaker&, int)> rows;
    };
    const auto random_txid = [](RowMaker& m) { return [&m] { return m.Txid(); }; };
    const std::vector<Case> cases{
        {"as the wallet writes them, a few", 7,
         [&](RowMaker& m, int n) { return m.AsWritten(n, random_txid(m)); }},
        {"as the wallet writes them, many", 1500,
         [&](RowMaker& m, int n) { return m.AsWritten(n, random_txid(m)); }},
        {"values of many kilobytes, across the holding blocks", 300,
         [&](RowMaker& m, int n) { return m.AsWritten(n, random_txid(m), 40000); }},
        {"a record whose value is shorter than the variant before it", 1100,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const Bytes txid = m.Txid();
             rows.push_back(m.Variant(txid));
             Row tx = m.Tx(txid);
             tx.value.assign(rows.back().value.begin(), rows.back().value.begin() + 10);
             rows.push_back(std::move(tx));
             return rows;
         }},
        {"keys sharing their first eight bytes", 1300,
         [](RowMaker& m, int n) {
             return m.AsWritten(n, [&m] {
                 Bytes txid = m.Txid();
                 std::fill(txid.begin(), txid.begin() + 8, std::byte{0});
                 return txid;
             });
         }},
        {"a variant written after its transaction", 1200,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const Row& tx = rows[rows.size() / 2].type == DBKeys::TX ? rows[rows.size() / 2] : rows.back();
             rows.push_back(m.Variant(Bytes(tx.key.begin(), tx.key.begin() + 32)));
             return rows;
         }},
        {"a variant of no transaction", 1200,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 3), m.Variant(m.Txid()));
             return rows;
         }},
        {"a variant just before another transaction", 1200,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             // The variant is the one of a transaction written later.
             const Bytes later = m.Txid();
             rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 4), m.Variant(later));
             rows.push_back(m.Tx(later));
             return rows;
         }},
        {"a variant last, of no transaction", 20,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             rows.push_back(m.Variant(m.Txid()));
             return rows;
         }},
        {"two records of one txid, the longer key first", 1100,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const Bytes txid = m.Txid();
             rows.push_back(m.Variant(txid));
             rows.push_back(m.Tx(txid, m.Random(3)));
             rows.push_back(m.Variant(txid));
             rows.push_back(m.Tx(txid));
             return rows;
         }},
        {"only a longer key for a txid", 30,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const Bytes txid = m.Txid();
             rows.push_back(m.Variant(txid));
             rows.push_back(m.Tx(txid, m.Random(1)));
             return rows;
         }},
        {"a key too short for a txid after variants", 1100,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const Bytes txid = m.Txid();
             rows.push_back(m.Variant(txid));
             rows.push_back(Row{DBKeys::TX, m.Random(5), m.Random(50)});
             rows.push_back(m.Tx(txid));
             return rows;
         }},
        {"a variant key too short for a txid, other records between", 1100,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             const auto at = static_cast<std::ptrdiff_t>(rows.size() / 2);
             rows.insert(rows.begin() + at, Row{DBKeys::WTXVARIANT, m.Random(20), m.Random(40)});
             rows.insert(rows.begin() + at, Row{DBKeys::NAME, m.Random(34), m.Random(5)});
             return rows;
         }},
        {"every row in a random order", 1200,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             std::shuffle(rows.begin(), rows.end(), m.Rng());
             return rows;
         }},
        {"a transaction's record rewritten after later ones", 1200,
         [&](RowMaker& m, int n) {
             std::vector<Row> rows = m.AsWritten(n, random_txid(m));
             // A replaced record goes to the end of the walk, after the
             // rows of transactions written since.
             for (const Row& row : rows) {
                 if (row.type == DBKeys::TX) {
                     Row again = row;
                     again.value = m.Random(70);
                     rows.push_back(again);
                     break;
                 }
             }
             return rows;
         }},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletFile file;
        RowMaker maker{seed++};
        Write(file, c.rows(maker, c.count));
        auto batch = file.Wallet().Database().NewBatch();
        const std::vector<HeldTx> expected = Expected(*batch);
        ASSERT_GE(expected.size(), static_cast<size_t>(c.count));
        const std::vector<HeldTx> held = Held(*batch);
        ASSERT_EQ(held.size(), expected.size());
        for (size_t i = 0; i < held.size(); ++i) {
            ASSERT_EQ(held[i], expected[i]) << "transaction " << i;
        }
    }
}

} // namespace
