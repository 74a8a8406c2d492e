#include <node/rpc/mempool.h>

#include <common/textforms/core_io.h>
#include <consensus/primitives/transaction.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/mempool_commands.h>
#include <test/fixtures/transaction_builders.h>

#include <common/policy/policy.h>
#include <node/mempool/txmempool.h>

#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/private_key_texts.h>

#include <util/strings/strencodings.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace test_mempool;

namespace {

constexpr int64_t INT32_LIMIT{std::numeric_limits<int32_t>::max()};
constexpr CAmount AMOUNT_MAX{std::numeric_limits<CAmount>::max()};

//! A mempool whose cluster limits admit transactions of any adjusted size,
//! as a large -maxmempool with matching limits would.
kernel::MemPoolOptions RoomyOptions()
{
    kernel::MemPoolOptions opts{TestOptions()};
    opts.size_limit_bytes = std::numeric_limits<int64_t>::max() / 2;
    opts.cluster_limits.max_cluster_vsize = std::numeric_limits<int32_t>::max();
    return opts;
}

class HeavyMempool : public testing::Test
{
protected:
    HeavyMempool() : pool{RoomyOptions(), error}
    {
        // Each transaction's sigop cost times the bytes-per-sigop setting
        // (2e9 weight units) is far above its own weight; three of them
        // pass the signed 32-bit range together.
        for (uint32_t i = 0; i < 3; ++i) {
            const CTransactionRef tx{MakeTx({ConfirmedOutpoint(i + 1)}, 1, i)};
            entries.push_back(&*AddToPool(pool, tx, 1000 * (i + 1), 0, 1, HEAVY_SIGOPS));
        }
    }

    static constexpr int64_t HEAVY_SIGOPS{100'000'000};
    bilingual_str error;
    CTxMemPool pool;
    std::vector<const CTxMemPoolEntry*> entries;
};

TEST_F(HeavyMempool, ClusterWeightsAndDiagramHoldSumsPastTheInt32Range)
{
    ASSERT_TRUE(error.empty());
    ASSERT_EQ(g_bytes_per_sigop, DEFAULT_BYTES_PER_SIGOP);
    const int64_t heavy{HEAVY_SIGOPS * DEFAULT_BYTES_PER_SIGOP};
    EXPECT_EQ(SumAdjustedWeights(entries), 3 * heavy);
    EXPECT_GT(SumAdjustedWeights(entries), INT32_LIMIT);

    LockGuard lock{pool.m_mutex};
    const std::vector<DiagramPoint> diagram{MempoolFeerateDiagram(pool)};
    ASSERT_EQ(diagram.size(), 4u);
    EXPECT_EQ(diagram.front().weight, 0);
    EXPECT_EQ(diagram.front().fee, 0);
    // Chunks come best fee rate first: 3000, 2000, then 1000 pellions.
    const std::vector<std::pair<int64_t, CAmount>> expected{
        {0, 0}, {heavy, 3000}, {2 * heavy, 5000}, {3 * heavy, 6000}};
    for (size_t i = 0; i < diagram.size(); ++i) {
        EXPECT_EQ(diagram[i].weight, expected[i].first) << i;
        EXPECT_EQ(diagram[i].fee, expected[i].second) << i;
    }
}

TEST_F(HeavyMempool, ExtremeDeltasSaturateInDiagramAndEntry)
{
    for (const CTxMemPoolEntry* entry : entries)
        pool.PrioritiseTransaction(entry->GetTx().GetHash(), AMOUNT_MAX);
    LockGuard lock{pool.m_mutex};
    const std::vector<DiagramPoint> diagram{MempoolFeerateDiagram(pool)};
    EXPECT_EQ(diagram.back().fee, AMOUNT_MAX);
    EXPECT_EQ(diagram.back().weight, 3 * HEAVY_SIGOPS * DEFAULT_BYTES_PER_SIGOP);

    UniValue info{UniValue::JOBJ};
    MempoolEntryToJSON(pool, info, *entries[0]);
    const std::string max_text{"92233720368.54775807"};
    EXPECT_EQ(info["fees"]["modified"].text(), max_text);
    EXPECT_EQ(info["fees"]["ancestor"].text(), max_text);
    EXPECT_EQ(info["fees"]["descendant"].text(), max_text);
    EXPECT_EQ(info["fees"]["base"].text(), "0.00001000");
}

TEST(RPCMempool, EntryMembersOfAFamilyAndTheirReplacementInPlace)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(7)}, 2, 1)};
    const CTransactionRef child_a{
        MakeTx({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}}, 1, 2)};
    AddToPool(pool, parent, 500);
    AddToPool(pool, child_a, 700);
    LockGuard lock{pool.m_mutex};
    UniValue info{UniValue::JOBJ};
    info.append_pair("vsize", "stale");
    MempoolEntryToJSON(pool, info, *pool.GetEntry(child_a->GetHash()));
    // The stale member is replaced where it stood, so it comes first.
    EXPECT_EQ(info.member_names().front(), "vsize");
    EXPECT_TRUE(info["vsize"].is_number());
    // Two inputs from one parent name it once.
    ASSERT_EQ(info["depends"].size(), 1u);
    EXPECT_EQ(info["depends"][0].get_str(), parent->GetHash().HexText());
    EXPECT_EQ(info["ancestorcount"].text(), "2");
    EXPECT_EQ(info["fees"]["ancestor"].text(), "0.00001200");

    UniValue parent_info{UniValue::JOBJ};
    MempoolEntryToJSON(pool, parent_info, *pool.GetEntry(parent->GetHash()));
    ASSERT_EQ(parent_info["spentby"].size(), 1u);
    EXPECT_EQ(parent_info["descendantsize"].text(),
              std::to_string(pool.GetEntry(parent->GetHash())->GetTxSize() +
                             pool.GetEntry(child_a->GetHash())->GetTxSize()));
}

TEST(RPCMempool, ContentsRefuseVerboseWithSequence)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    try {
        DescribeMempoolContents(pool, true, true);
        FAIL() << "no error";
    } catch (const UniValue& e) {
        EXPECT_EQ(e["code"].text(), "-8");
        EXPECT_EQ(e["message"].get_str(), "Verbose results cannot contain mempool sequence values.");
    }
    EXPECT_EQ(DescribeMempoolContents(pool, false, true).to_json(), "{\"txids\":[],\"mempool_sequence\":1}");
    EXPECT_EQ(DescribeMempoolContents(pool, false, false).to_json(), "[]");
    EXPECT_EQ(DescribeMempoolContents(pool, true, false).to_json(), "{}");
}

//! The txids of the pool in its main order, as the mempool sorts them.
std::vector<std::string> SortedTxids(const CTxMemPool& pool)
{
    LockGuard lock{pool.m_mutex};
    std::vector<std::string> txids;
    for (const CTxMemPoolEntry& entry : pool.AllEntries())
        txids.push_back(entry.GetTx().GetHash().HexText());
    return txids;
}

// The contents are listed in the main order however the pool's chunks fall:
// lone transactions of equal and of different fee rates, a child paying for
// its parent (one chunk of two), a parent paying more than its child (two
// chunks of one cluster), a chain of three and a diamond; after a fee
// change and a removal the order still follows the pool's own sort.
TEST(RPCMempool, ContentsFollowTheMainOrder)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    uint32_t salt{0};
    const auto add{[&](std::vector<COutPoint> inputs, uint32_t outputs, CAmount fee) {
        const CTransactionRef tx{MakeTx(inputs, outputs, ++salt)};
        AddToPool(pool, tx, fee);
        return tx;
    }};
    for (uint32_t i = 0; i < 6; ++i)
        add({ConfirmedOutpoint(100 + i)}, 1, i < 3 ? 400 : 300 + 100 * i);
    const CTransactionRef poor_parent{add({ConfirmedOutpoint(200)}, 1, 100)};
    add({COutPoint{poor_parent->GetHash(), 0}}, 1, 5000);
    const CTransactionRef rich_parent{add({ConfirmedOutpoint(201)}, 1, 6000)};
    add({COutPoint{rich_parent->GetHash(), 0}}, 1, 150);
    const CTransactionRef first{add({ConfirmedOutpoint(202)}, 1, 700)};
    const CTransactionRef second{add({COutPoint{first->GetHash(), 0}}, 1, 200)};
    add({COutPoint{second->GetHash(), 0}}, 1, 2500);
    const CTransactionRef top{add({ConfirmedOutpoint(203)}, 2, 900)};
    const CTransactionRef left{add({COutPoint{top->GetHash(), 0}}, 1, 300)};
    const CTransactionRef right{add({COutPoint{top->GetHash(), 1}}, 1, 1300)};
    add({COutPoint{left->GetHash(), 0}, COutPoint{right->GetHash(), 0}}, 1, 400);

    const auto check{[&] {
        const std::vector<std::string> expected{SortedTxids(pool)};
        const UniValue verbose{DescribeMempoolContents(pool, true, false)};
        EXPECT_EQ(verbose.member_names(), expected);
        const UniValue ids{DescribeMempoolContents(pool, false, false)};
        ASSERT_EQ(ids.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(ids[i].get_str(), expected[i]) << i;
        // Each object of the listing, whose parents and children are worked
        // out for all entries at once, equals the object made for that
        // entry alone from its own inputs and children.
        LockGuard lock{pool.m_mutex};
        for (const CTxMemPoolEntry& entry : pool.AllEntries()) {
            UniValue alone{UniValue::JOBJ};
            MempoolEntryToJSON(pool, alone, entry);
            EXPECT_EQ(verbose[entry.GetTx().GetHash().HexText()].to_json(), alone.to_json());
        }
    }};
    check();
    pool.PrioritiseTransaction(poor_parent->GetHash(), 20000);
    check();
    {
        LockGuard lock{pool.m_mutex};
        pool.RemoveWithDescendants(*rich_parent, MemPoolRemovalReason::REPLACED);
    }
    check();
    EXPECT_EQ(SortedTxids(pool).size(), 15u);
}

// A package element that is a private key of any form, as is or after a
// stray character, is named by its length; a short text stays as written.
TEST(RPCMempool, APackageElementThatIsAPrivateKeyIsNamedByItsLength)
{
    const auto outcome = [](const std::string& text) {
        std::vector<unsigned char> scratch;
        try {
            DecodePackageElement(text, scratch);
            return std::string{"decoded"};
        } catch (const UniValue& e) {
            return e["code"].to_json() + " " + e["message"].get_str();
        }
    };
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string reply{outcome(pasted.text)};
        EXPECT_EQ(reply, "-22 TX decode failed: " + test::NamedByLength(pasted.text) +
                             " Make sure the tx has at least one input.");
        EXPECT_EQ(test::LeakedPiece(reply, pasted.key), "");
    }
    EXPECT_EQ(outcome("zz"), "-22 TX decode failed: zz Make sure the tx has at least one input.");
    EXPECT_EQ(outcome(""), "-22 TX decode failed:  Make sure the tx has at least one input.");
}

} // namespace

TEST(RPCMempool, DecodedTransactionsEqualTheWitnessReadingWithTheirIds)
{
    // Each text is judged as TransactionFromHex with only the witness
    // reading judges it; a transaction read has the ids of hashing it anew.
    std::mt19937_64 rng{11};
    std::vector<std::string> texts;
    for (const bool witness : {false, true, true, false}) {
        const std::string hex{
            BytesToHex(test_tx::SerializeWith(test_tx::RandomTransaction(rng, witness), TX_FORM_WITNESS))};
        texts.insert(texts.end(), {hex, hex + "00", hex.substr(2), " " + hex, hex.substr(0, hex.size() - 1),
                                   hex.substr(0, hex.size() - 2)});
        // Whitespace inside or after the digits, digits in upper case, and
        // a byte above 127 in place of a digit.
        const std::string upper{ToUpperAscii(hex)};
        std::string high_byte{hex};
        high_byte[hex.size() / 2] = '\xb0';
        texts.insert(texts.end(), {hex.substr(0, 10) + " " + hex.substr(10), hex + "\n", hex + " ", upper,
                                   high_byte, hex.substr(0, 9) + "\t" + hex.substr(10)});
    }
    // Legacy forms beyond what the ids are hashed from locally: a witness
    // transaction of 200 inputs, and the same without its witness.
    CMutableTransaction large{test_tx::RandomTransaction(rng, true)};
    for (size_t i = 0; large.vin.size() < 200; ++i)
        large.vin.push_back(large.vin[i % large.vin.size()]);
    const std::string large_hex{BytesToHex(test_tx::SerializeWith(large, TX_FORM_WITNESS))};
    texts.insert(texts.end(), {large_hex, large_hex + "00", large_hex.substr(0, large_hex.size() - 2)});
    for (CTxIn& in : large.vin)
        in.scriptWitness.stack.clear();
    texts.push_back(BytesToHex(test_tx::SerializeWith(large, TX_FORM_WITNESS)));
    // No inputs and no outputs: read in the witness form as the legacy one.
    texts.insert(texts.end(), {"0100000000004d000000", "", "zz", "0g"});
    size_t decoded{0};
    // One buffer for every text, as the package commands share one among
    // their elements: a text after a longer or a refused one reads the same.
    std::vector<unsigned char> scratch;
    for (const std::string& text : texts) {
        const CTransactionRef fresh{ReadRawTransaction(text)};
        const CTransactionRef reused{ReadRawTransaction(text, scratch)};
        ASSERT_EQ(fresh != nullptr, reused != nullptr) << text;
        if (fresh) {
            EXPECT_EQ(reused->GetWitnessHash(), fresh->GetWitnessHash()) << text;
            EXPECT_EQ(TransactionToHex(*reused), TransactionToHex(*fresh)) << text;
        }
        CMutableTransaction expected;
        const bool reads{TransactionFromHex(expected, text, /*try_no_witness=*/false, /*try_witness=*/true)};
        CTransactionRef tx;
        std::string error;
        try {
            tx = DecodeRawTransaction(text, "bad text");
        } catch (const UniValue& e) {
            error = e["code"].to_json() + " " + e["message"].get_str();
        }
        ASSERT_EQ(tx != nullptr, reads) << text;
        if (!tx) {
            EXPECT_EQ(error, "-22 bad text") << text;
            continue;
        }
        ++decoded;
        const CTransaction hashed{expected};
        EXPECT_EQ(tx->GetHash(), hashed.GetHash()) << text;
        EXPECT_EQ(tx->GetWitnessHash(), hashed.GetWitnessHash()) << text;
        EXPECT_EQ(tx->HasWitness(), hashed.HasWitness()) << text;
        EXPECT_EQ(TransactionToHex(*tx), TransactionToHex(hashed)) << text;
        // The VIP 141 size counted from the text's bytes and the stacks.
        EXPECT_EQ(Vip141VirtualSizeOfRead(*tx, text.size() / 2), TransactionVirtualSize(hashed, 0, 0)) << text;
    }
    // The four random transactions, their upper-case texts, the two large
    // ones and the empty one.
    EXPECT_EQ(decoded, 11u);
}
