/*
 * Builds blocks and mempools in memory and runs them through both ends of compact block relay.
 * CBlockHeaderAndShortTxIDs turns a block into a prefilled coinbase plus 48-bit ids, InitData lays
 * these out as slots and fills what it can from the mempool and the extra list, and FillBlock adds
 * the missing transactions and hands back the block. The order is fixed: one
 * PartiallyDownloadedBlock takes one laid-out compact block and then one FillBlock call. The
 * coinbase is position 0, so entry i of a test's transaction list sits at block position i + 1.
 */
#include <node/p2p/compact_block.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>
#include <crypto/hash/sha256.h>
#include <crypto/hash/siphash.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/check_failure.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

using test_mempool::AddToPool;
using test_mempool::ConfirmedOutpoint;
using test_mempool::MakeTx;
using test_mempool::TestOptions;

/** The short id computed the long way: SHA-256 over the serialized header
 *  and nonce, SipHash-2-4 over the 32 witness-hash bytes. */
uint64_t ReferenceShortId(const CBlockHeader& header, uint64_t nonce, const Wtxid& wtxid)
{
    std::vector<unsigned char> bytes;
    ByteVectorWriter writer{bytes, 0};
    writer << header;
    // The nonce goes in with its lowest byte first, whatever the byte order of the host. With the
    // 80-byte header this makes the 88 bytes checked below.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<unsigned char>(nonce >> (8 * i)));
    EXPECT_EQ(bytes.size(), 88u);
    unsigned char key[32];
    Sha256Hasher{}.Append(bytes.data(), bytes.size()).Digest(key);
    // The first 16 bytes of the digest are the two SipHash keys, each read as little-endian; the
    // other 16 bytes are not used.
    const uint64_t full{SipHasher{ReadLE64(key), ReadLE64(key + 8)}.Append({wtxid.data(), 32}).Digest()};
    // The mask keeps the low 48 bits, the width of a short id.
    return full & ((uint64_t{1} << 48) - 1);
}

/** The table hash the rebuild uses: a short id is its own hash. */
struct Identity
{
    // With no mixing, the ids themselves decide the bucket, which lets the crowded bucket case
    // below choose ids that land together.
    size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(v); }
};

class CompactBlockTest : public ::testing::Test
{
protected:
    CompactBlockTest() : m_chain{CChainParams::MakeRegTest(CChainParams::RegTestOptions{})} {}

    /** A mined block of the coinbase and `txs`. */
    CBlock MakeBlock(const std::vector<CTransactionRef>& txs) const
    {
        const auto& consensus{m_chain->GetConsensus()};
        return test_block::MakeBlock(consensus, m_chain->GenesisBlock().GetHash(), 1700000000, 0x207fffff,
                                     test_block::MakeCoinbaseTx(1, 50), txs, false);
    }

    // Transaction i spends its own outpoint, number first + i, so the entries of one list do not
    // conflict. Lists that must differ need number ranges that do not overlap, such as 1 to 5000
    // and 100000 to 100006.
    static std::vector<CTransactionRef> MakeTxs(uint32_t first, uint32_t count)
    {
        std::vector<CTransactionRef> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(MakeTx({ConfirmedOutpoint(first + i)}, 1, first + i));
        return out;
    }

    // The tests hand the pool to PartiallyDownloadedBlock as a raw pointer, so the returned owner
    // has to stay alive as long as that object is in use.
    std::unique_ptr<CTxMemPool> MakePool(const std::vector<CTransactionRef>& txs) const
    {
        bilingual_str error;
        auto pool{std::make_unique<CTxMemPool>(TestOptions(), error)};
        for (const auto& tx : txs)
            AddToPool(*pool, tx, 1000);
        return pool;
    }

    std::unique_ptr<const CChainParams> m_chain;
};

// Compares the ids with the separate computation in ReferenceShortId, so that a mistake in the key
// derivation cannot hide by being made on both sides.
TEST_F(CompactBlockTest, ShortIdsMatchTheKeyDerivation)
{
    const auto txs{MakeTxs(1, 20)};
    const CBlock block{MakeBlock(txs)};
    const uint64_t nonce{0x0123456789abcdefULL};
    const CBlockHeaderAndShortTxIDs cmpct{block, nonce};
    // The block holds 21 transactions: the coinbase travels in full, and the other 20 get one id
    // each.
    ASSERT_EQ(cmpct.short_ids.size(), txs.size());
    ASSERT_EQ(cmpct.prefilled_txs.size(), 1u);
    EXPECT_EQ(cmpct.prefilled_txs[0].index, 0);
    // This compares pointers: the compact block shares the coinbase object of the block.
    EXPECT_EQ(cmpct.prefilled_txs[0].tx, block.vtx[0]);
    for (size_t i = 0; i < txs.size(); ++i) {
        // The ids follow block order without the coinbase, so id i belongs to block.vtx[i + 1],
        // which is txs[i].
        EXPECT_EQ(cmpct.short_ids[i], ReferenceShortId(block, nonce, txs[i]->GetWitnessHash())) << i;
    }

    // A read compact block keys its own hasher, to the same values.
    std::vector<unsigned char> bytes;
    ByteVectorWriter{bytes, 0} << cmpct;
    EXPECT_EQ(MakeCompactBlockMessage("cmpctblock", cmpct).payload, bytes);
    DataStream stream{std::span<const unsigned char>{bytes}};
    CBlockHeaderAndShortTxIDs read;
    stream >> read;
    // The hasher is not part of the message. Reading has to derive it from the header and nonce,
    // or this call would end in the m_hasher error of the next test.
    EXPECT_EQ(read.GetShortID(txs[3]->GetWitnessHash()), cmpct.short_ids[3]);
    // Another nonce gives other ids.
    const CBlockHeaderAndShortTxIDs other{block, nonce + 1};
    EXPECT_NE(other.short_ids, cmpct.short_ids);
}

TEST_F(CompactBlockTest, ShortIdWithoutHasherIsANonFatalError)
{
    // A default-constructed object has seen neither header nor nonce, so there is no key to hash
    // with. The failure has to be an error that can be caught, not an abort.
    const CBlockHeaderAndShortTxIDs empty;
    EXPECT_EQ(NonFatalCheckLine([&] { (void)empty.GetShortID(Wtxid{}); }), "Internal bug detected: m_hasher");
}

// Rebuilds a block of realistic size where nearly everything comes from the mempool, and checks
// both the counters and the exact list of gaps.
TEST_F(CompactBlockTest, ReconstructionFromALargeMempool)
{
    // 5,000 transactions in the mempool; the block holds 3,000 of them,
    // shuffled, and 7 that the mempool does not know.
    const auto pooled{MakeTxs(1, 5000)};
    const auto unknown{MakeTxs(100000, 7)};
    const auto pool{MakePool(pooled)};
    std::vector<CTransactionRef> in_block;
    // 7919 shares no factor with 5000, so the index does not repeat within 5000 steps and no
    // transaction enters the block twice. For i = 0, 1, 2 it gives 0, 2919, 838.
    for (size_t i = 0; i < 3000; ++i)
        in_block.push_back(pooled[(i * 7919) % pooled.size()]);
    // These are block positions, with the coinbase at 0. They include a neighbouring pair, 2000
    // and 2001, and one next to the end. The set iterates in ascending order, the same order in
    // which `unknown` is used up.
    const std::set<size_t> unknown_at{5, 400, 1234, 2000, 2001, 2999, 3006};
    auto next_unknown{unknown.begin()};
    std::vector<CTransactionRef> body;
    // Position starts at 1 because MakeBlock puts the coinbase in front. The index i advances only
    // at known positions, so the 3007 steps use up exactly 3000 pooled and 7 unknown transactions.
    for (size_t pos = 1, i = 0; pos <= 3007; ++pos) {
        body.push_back(unknown_at.contains(pos) ? *next_unknown++ : in_block[i++]);
    }
    const CBlock block{MakeBlock(body)};
    const CBlockHeaderAndShortTxIDs cmpct{block, 77};

    PartiallyDownloadedBlock partial{pool.get()};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    EXPECT_EQ(partial.n_prefilled, 1u);
    EXPECT_EQ(partial.n_from_pool, 3000u);
    EXPECT_EQ(partial.n_from_extra, 0u);

    // Exactly the unknown positions are asked for.
    std::vector<size_t> missing;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        if (!partial.HasTx(i)) missing.push_back(i);
    }
    EXPECT_EQ(missing, std::vector<size_t>(unknown_at.begin(), unknown_at.end()));

    CBlock filled;
    // The answer carries no positions: its transactions go into the empty slots in block order,
    // which is how `unknown` was placed.
    ASSERT_EQ(partial.FillBlock(filled, unknown, true), ReadStatus::Ok);
    EXPECT_EQ(filled.GetHash(), block.GetHash());
    ASSERT_EQ(filled.vtx.size(), block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        // The block hash covers the header, whose merkle root is built from txids without witness
        // data. Comparing witness hashes covers the transactions in full.
        EXPECT_EQ(filled.vtx[i]->GetWitnessHash(), block.vtx[i]->GetWitnessHash());
    }
    // FillBlock has used the object up, so even the prefilled coinbase is gone.
    EXPECT_FALSE(partial.HasTx(0));
}

// With no gaps, an empty answer is the right one, and no further round trip is needed.
TEST_F(CompactBlockTest, BlockFullyInTheMempoolNeedsNothing)
{
    const auto txs{MakeTxs(1, 50)};
    const auto pool{MakePool(txs)};
    const CBlock block{MakeBlock(txs)};
    PartiallyDownloadedBlock partial{pool.get()};
    ASSERT_EQ(partial.InitData(CBlockHeaderAndShortTxIDs{block, 5}, {}), ReadStatus::Ok);
    for (size_t i = 0; i < block.vtx.size(); ++i)
        EXPECT_TRUE(partial.HasTx(i));
    CBlock filled;
    EXPECT_EQ(partial.FillBlock(filled, {}, false), ReadStatus::Ok);
    EXPECT_EQ(filled.hashMerkleRoot, block.hashMerkleRoot);
}

// A block without short ids is valid as long as the coinbase is prefilled; compare the "no
// transactions" case below, where both lists are empty.
TEST_F(CompactBlockTest, CoinbaseOnly)
{
    const auto pool{MakePool({})};
    const CBlock block{MakeBlock({})};
    PartiallyDownloadedBlock partial{pool.get()};
    ASSERT_EQ(partial.InitData(CBlockHeaderAndShortTxIDs{block, 1}, {}), ReadStatus::Ok);
    CBlock filled;
    EXPECT_EQ(partial.FillBlock(filled, {}, false), ReadStatus::Ok);
    EXPECT_EQ(filled.GetHash(), block.GetHash());
}

// Prefilled indexes are differential: each counts the slots skipped since the previous prefilled
// transaction. After the coinbase at 0, a second index of 0 therefore means position 0 + 0 + 1 =
// 1.
TEST_F(CompactBlockTest, PrefilledPositions)
{
    const auto pool{MakePool({})};
    const auto txs{MakeTxs(1, 3)};
    const CBlock block{MakeBlock(txs)};
    CBlockHeaderAndShortTxIDs cmpct{block, 9};
    // Coinbase at 0 and the first transaction at 1 (differential 0, 0).
    cmpct.prefilled_txs.push_back({0, txs[0]});
    // A transaction is sent either in full or as an id. Leaving the id in would make five
    // transactions out of four and move the ids behind it to wrong positions.
    cmpct.short_ids.erase(cmpct.short_ids.begin());
    PartiallyDownloadedBlock partial{pool.get()};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    EXPECT_TRUE(partial.HasTx(0));
    EXPECT_TRUE(partial.HasTx(1));
    EXPECT_FALSE(partial.HasTx(2));
    EXPECT_FALSE(partial.HasTx(3));
    CBlock filled;
    // Positions 2 and 3 are open, so the answer is the last two transactions in that order.
    EXPECT_EQ(partial.FillBlock(filled, {txs[1], txs[2]}, false), ReadStatus::Ok);
    EXPECT_EQ(filled.GetHash(), block.GetHash());
}

// Changes one thing at a time in a valid compact block of one prefilled transaction and three
// short ids. Invalid marks a malformed message; Failed marks one that is well formed but whose ids
// cannot be told apart or looked up within the limits.
TEST_F(CompactBlockTest, RefusedCompactBlocks)
{
    const auto pool{MakePool({})};
    const auto txs{MakeTxs(1, 3)};
    const CBlock block{MakeBlock(txs)};
    const CBlockHeaderAndShortTxIDs good{block, 3};

    struct Case
    {
        const char* name;
        CBlockHeaderAndShortTxIDs cmpct;
        ReadStatus expected;
        bool laid_out; //!< the header was taken before the verdict
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, ReadStatus expected, bool laid_out, auto&& change) {
        // Each case changes its own copy, so `good` stays intact for the second InitData call at
        // the end.
        CBlockHeaderAndShortTxIDs c{good};
        change(c);
        cases.push_back({name, std::move(c), expected, laid_out});
    };
    add("null header", ReadStatus::Invalid, false, [](auto& c) { c.header = CBlockHeader{}; });
    add("no transactions", ReadStatus::Invalid, false, [](auto& c) {
        c.short_ids.clear();
        c.prefilled_txs.clear();
    });
    // The limit counts both lists: 100000 ids and the coinbase make 100001 transactions.
    add("more than 100000", ReadStatus::Invalid, false, [](auto& c) { c.short_ids.resize(100000); });
    // Index 4 after the coinbase means position 0 + 4 + 1 = 5. Three ids and two prefilled
    // transactions fill only positions 0 to 4.
    add("prefilled beyond the short ids", ReadStatus::Invalid, true, [&](auto& c) {
        c.prefilled_txs.push_back({4, txs[0]});
    });
    // The boundary next to the case above: index 3 gives position 4, the last slot of five.
    add("prefilled right after the short ids", ReadStatus::Ok, true, [&](auto& c) {
        c.prefilled_txs.push_back({3, txs[0]});
    });
    add("prefilled transaction empty", ReadStatus::Invalid, true, [](auto& c) {
        c.prefilled_txs.push_back({0, MakeTransactionRef(CMutableTransaction{})});
    });
    add("prefilled transaction missing", ReadStatus::Invalid, true, [](auto& c) {
        c.prefilled_txs.push_back({0, nullptr});
    });
    // Index 65535 after the coinbase gives position 65536, one more than 16 bits can hold.
    add("prefilled beyond 16 bits", ReadStatus::Invalid, true, [&](auto& c) {
        // With 70000 ids the position lies inside the block and the total stays below 100000, so
        // neither of those checks can be the one that refuses it. The loop then makes the ids
        // distinct, which rules out the equal id verdict as well.
        c.short_ids.resize(70000, 1);
        for (size_t i = 0; i < c.short_ids.size(); ++i)
            c.short_ids[i] = i;
        c.prefilled_txs.push_back({65535, txs[0]});
    });
    // Two transactions can share an id by chance, so this is Failed and not Invalid.
    add("equal short ids", ReadStatus::Failed, true, [](auto& c) { c.short_ids[2] = c.short_ids[0]; });
    // Thirteen short ids in one bucket of a table sized as the rebuild sizes
    // its own.
    add("crowded bucket", ReadStatus::Failed, true, [](auto& c) {
        // The bucket is the hash modulo the bucket count, so ids one bucket count apart share a
        // bucket. With 13 buckets they would be 5, 18, 31 and so on, all with remainder 5. They
        // are distinct, so crowding alone causes the failure. The count is asked from the library
        // because it differs between implementations.
        const size_t buckets{std::unordered_map<uint64_t, uint32_t, Identity>(13).bucket_count()};
        c.short_ids.clear();
        for (uint64_t i = 0; i < 13; ++i)
            c.short_ids.push_back(5 + i * buckets);
    });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, since a layout leaves its mark on the object.
        PartiallyDownloadedBlock partial{pool.get()};
        EXPECT_EQ(partial.InitData(c.cmpct, {}), c.expected);
        // Once a compact block was laid out, even in part, the object takes
        // no second one.
        EXPECT_EQ(partial.InitData(good, {}), c.laid_out ? ReadStatus::Invalid : ReadStatus::Ok);
    }
}

// Covers the extra list, pairs of a witness hash and a transaction that are tried after the
// mempool. A slot with two different candidates has to end up empty and be asked for, because the
// id cannot say which one is right.
TEST_F(CompactBlockTest, ExtraListMatching)
{
    const auto txs{MakeTxs(1, 4)};
    // Stands in for a transaction whose short id collides with one of the block. Matching goes by
    // the hash given in the pair, so pairing it with a block transaction's hash has the effect of
    // a collision without having to find one.
    const auto stranger{MakeTxs(50, 1)[0]};
    const CBlock block{MakeBlock(txs)};
    const CBlockHeaderAndShortTxIDs cmpct{block, 11};
    // The argument indexes txs, while `missing` holds block positions: wtxid(0) belongs to
    // position 1.
    const auto wtxid = [&](size_t i) { return txs[i]->GetWitnessHash(); };

    struct Case
    {
        const char* name;
        std::vector<CTransactionRef> pool;
        std::vector<std::pair<Wtxid, CTransactionRef>> extra;
        size_t from_pool;
        size_t from_extra;
        std::vector<size_t> missing; // block positions
    };
    // from_pool counts all filled slots, those from the extra list included, hence 2 and 2 in the
    // first case. In the third, two mempool matches drop to 1 when the stranger empties position
    // 1. In the fourth, position 2 is filled, emptied by the stranger, and not filled again by the
    // third entry. In the last, the mempool has filled all four slots, so the extra entry no
    // longer displaces anything.
    const Case cases[]{
        {"extra only", {}, {{wtxid(0), txs[0]}, {wtxid(2), txs[2]}}, 2, 2, {2, 4}},
        {"same transaction in mempool and extra counts once",
         {txs[0]},
         {{wtxid(0), txs[0]}},
         1,
         0,
         {2, 3, 4}},
        {"a different extra transaction displaces a mempool match",
         {txs[0], txs[1]},
         {{wtxid(0), stranger}},
         1,
         0,
         {1, 3, 4}},
        {"two different extra transactions under one short id",
         {},
         {{wtxid(1), txs[1]}, {wtxid(1), stranger}, {wtxid(1), txs[1]}},
         0,
         0,
         {1, 2, 3, 4}},
        {"all matched", txs, {{wtxid(3), stranger}}, 4, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool{MakePool(c.pool)};
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, c.extra), ReadStatus::Ok);
        EXPECT_EQ(partial.n_from_pool, c.from_pool);
        EXPECT_EQ(partial.n_from_extra, c.from_extra);
        std::vector<size_t> missing;
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            if (!partial.HasTx(i)) missing.push_back(i);
        }
        EXPECT_EQ(missing, c.missing);
        std::vector<CTransactionRef> answer;
        for (size_t i : missing)
            answer.push_back(block.vtx[i]);
        CBlock filled;
        // An emptied slot costs a request but not the block: with the true transactions supplied,
        // the rebuild succeeds in each case.
        EXPECT_EQ(partial.FillBlock(filled, answer, false), ReadStatus::Ok);
        EXPECT_EQ(filled.GetHash(), block.GetHash());
    }
}

// A wrong number of transactions is Invalid. A right number with a wrong transaction is Failed,
// since a short id collision can also lead to a block that does not match its header.
TEST_F(CompactBlockTest, FillBlockChecksTheAnswer)
{
    const auto txs{MakeTxs(1, 3)};
    const CBlock block{MakeBlock(txs)};
    const CBlockHeaderAndShortTxIDs cmpct{block, 13};
    const auto pool{MakePool({})};
    const auto stranger{MakeTxs(50, 1)[0]};

    struct Case
    {
        const char* name;
        std::vector<CTransactionRef> answer;
        ReadStatus expected;
    };
    const Case cases[]{
        {"too few", {txs[0], txs[1]}, ReadStatus::Invalid},
        {"too many", {txs[0], txs[1], txs[2], txs[2]}, ReadStatus::Invalid},
        {"wrong transaction", {txs[0], stranger, txs[2]}, ReadStatus::Failed},
        {"right", txs, ReadStatus::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
        CBlock filled;
        EXPECT_EQ(partial.FillBlock(filled, c.answer, false), c.expected);
        // Used up either way.
        EXPECT_EQ(partial.FillBlock(filled, c.answer, false), ReadStatus::Invalid);
        EXPECT_FALSE(partial.HasTx(0));
    }

    // The replaceable mutation test decides, and gets the witness flag.
    PartiallyDownloadedBlock partial{pool.get()};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    bool seen_flag{false};
    // Returning true reports the block as mutated. The answer given is the right one, so Failed
    // can only come from this function.
    partial.m_mutation_check = [&](const CBlock&, bool witness) {
        seen_flag = witness;
        return true;
    };
    CBlock filled;
    EXPECT_EQ(partial.FillBlock(filled, txs, true), ReadStatus::Failed);
    EXPECT_TRUE(seen_flag);
}

// Checks the serialized form of the answer to a request for missing transactions, and that it
// reads back.
TEST(BlockTransactions, Form)
{
    BlockTransactionsRequest req;
    req.block_hash = uint256{std::vector<uint8_t>(32, 0x42)};
    req.tx_indexes = {0, 1, 5};
    BlockTransactions answer{req};
    // The slots follow the number of indexes, three, and not the highest index, 5. They are filled
    // in by hand below.
    ASSERT_EQ(answer.txs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        answer.txs[i] = MakeTx({ConfirmedOutpoint(i)}, 1, i);

    std::vector<unsigned char> bytes;
    ByteVectorWriter{bytes, 0} << answer;
    // 32 bytes of block hash and one byte of count, as a compact size below 253 takes a single
    // byte. The indexes are not repeated in the answer.
    size_t expected_size{32 + 1};
    for (const auto& tx : answer.txs)
        expected_size += GetSerializeSize(TX_FORM_WITNESS(*tx));
    EXPECT_EQ(bytes.size(), expected_size);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 32),
              std::vector<unsigned char>(32, 0x42));
    EXPECT_EQ(bytes[32], 3);

    DataStream stream{std::span<const unsigned char>{bytes}};
    BlockTransactions back;
    stream >> back;
    // Nothing may be left over, or the reader and the writer would disagree about the form.
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(back.block_hash, answer.block_hash);
    ASSERT_EQ(back.txs.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(back.txs[i]->GetWitnessHash(), answer.txs[i]->GetWitnessHash());
}

} // namespace
