/*
 * Checks the transaction index against chains mined by an IndexNode, both through lookups and
 * through the raw records on disk. An index is constructed, then Initialize, StartBackgroundSync
 * and WaitSynced run in that order, after which FindTx is compared with the blocks read back from
 * the node. Blocks mined later reach the index through notifications, so
 * BlockUntilSyncedToCurrentChain has to return before results are read. Some tests write or read
 * records with their own database handle on the same directory. The index and such a handle take
 * turns, one being destroyed before the other opens. The txid hash is compared with a separate
 * implementation written out below.
 */
#include <node/index/txindex.h>

#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/kvstore/dbwrapper.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/index_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_index::IndexNode;

/** Every transaction of the active chain above the genesis block, by txid,
 *  with the hash of its block. */
std::map<Txid, std::pair<uint256, CTransactionRef>> ActiveTransactions(IndexNode& node)
{
    std::map<Txid, std::pair<uint256, CTransactionRef>> txs;
    for (const CBlockIndex* entry : node.ActiveEntries()) {
        if (entry->nHeight == 0) continue;
        const CBlock block{node.ReadBlock(*entry)};
        // Entries run upwards from genesis, so a txid that occurred in two blocks would keep the
        // higher one.
        for (const CTransactionRef& tx : block.vtx) txs[tx->GetHash()] = {block.GetHash(), tx};
    }
    return txs;
}

// The lookup must name the active block and return the transaction with the same witness, which a
// comparison of txids alone would not show. A failed ASSERT leaves only this helper; the calling
// test goes on.
void ExpectAllFound(IndexNode& node, const TxIndex& index)
{
    const auto txs{ActiveTransactions(node)};
    // An empty map would let the loop below pass without one lookup.
    ASSERT_FALSE(txs.empty());
    for (const auto& [txid, expected] : txs) {
        const auto found{index.FindTx(txid)};
        ASSERT_TRUE(found.has_value()) << txid.HexText();
        EXPECT_EQ(found->block_hash, expected.first);
        EXPECT_EQ(found->tx->GetWitnessHash(), expected.second->GetWitnessHash());
    }
}

/** The raw keys of the database under the transaction index directory, by
 *  their first byte. The index must be destroyed. */
std::map<uint8_t, std::vector<std::vector<std::byte>>> RawKeys()
{
    std::map<uint8_t, std::vector<std::vector<std::byte>>> keys;
    // LevelDB lets one handle at a time hold a database directory, so an index that is still alive
    // would make this open fail.
    CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
    auto it{db.CreateIterator()};
    for (it->SeekToFirst(); it->IsValid(); it->Advance()) {
        const auto key{it->RawKey()};
        keys[std::to_integer<uint8_t>(key[0])].emplace_back(key.begin(), key.end());
    }
    return keys;
}

TEST(TxIndexTest, KeyLayout)
{
    // The entry of a transaction at offset 81 of the block numbered 300.
    DataStream stream;
    stream << TxLocationKey{.txid_hash = 0x0102030405, .block_seq = 300, .tx_offset = 81};
    // The prefix byte 'x' is followed by five hash bytes, highest first, then the block number as
    // a variable-length integer and three offset bytes, highest first. For 300 the low seven bits
    // are 44 (0x2c), and the rest is stored less one with the top bit set: 300 / 128 = 2, so 0x81.
    // Reading back gives (1 + 1) * 128 + 44 = 300. The offset 81 is 0x51.
    const std::vector<std::byte> expected{std::byte{0x78}, std::byte{0x01}, std::byte{0x02}, std::byte{0x03},
                                          std::byte{0x04}, std::byte{0x05}, std::byte{0x81}, std::byte{0x2c},
                                          std::byte{0x00}, std::byte{0x00}, std::byte{0x51}};
    EXPECT_EQ(std::vector<std::byte>(stream.begin(), stream.end()), expected);

    TxLocationKey read;
    stream >> read;
    EXPECT_EQ(read.txid_hash, 0x0102030405u);
    EXPECT_EQ(read.block_seq, 300u);
    EXPECT_EQ(read.tx_offset, 81u);

    DataStream out_of_range;
    try {
        // Three bytes hold at most 2^24 - 1 = 16777215, so this is the smallest offset that does
        // not fit. The write must throw, since a truncated offset would point at another place in
        // the block.
        out_of_range << TxLocationKey{.txid_hash = 0, .block_seq = 0, .tx_offset = 1u << 24};
        ADD_FAILURE() << "an offset of 2^24 was written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("CustomUintFormatter value out of range"), std::string::npos);
    }

    // Eleven bytes are enough for a whole key, so the failure comes from the first byte and not
    // from running out of data. The byte 0x74 is 't', the prefix of the older records.
    DataStream wrong_prefix{std::vector<std::byte>(11, std::byte{0x74})};
    EXPECT_THROW(wrong_prefix >> read, std::ios_base::failure);
}

TEST(TxIndexTest, StartBeforeInitializeIsRefused)
{
    IndexNode node;
    TxIndex index{node.NewChain(), 1 << 20};
    try {
        index.StartBackgroundSync();
        ADD_FAILURE() << "started without Initialize";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Error: Cannot start a non-initialized index");
    }
}

TEST(TxIndexTest, SyncsInBackgroundThenFollowsNotifications)
{
    IndexNode node;
    node.Extend(110);
    TxIndex index{node.NewChain(), 1 << 20};
    ASSERT_TRUE(index.Initialize());
    EXPECT_FALSE(index.GetSyncSummary().synced);
    // Without a finished sync the call reports false instead of waiting; nothing has been started
    // yet that could complete it.
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);

    const IndexSyncSummary summary{index.GetSyncSummary()};
    EXPECT_EQ(summary.name, "txindex");
    EXPECT_EQ(summary.best_block_height, 110);
    EXPECT_EQ(summary.best_block_hash, node.Tip()->GetBlockHash());
    ExpectAllFound(node, index);
    {
        // An index that cannot run on a pruned node holds no prune lock.
        MainLock lock{cs_main};
        EXPECT_FALSE(node.BlockMan().m_named_prune_locks.contains("txindex"));
    }

    // The genesis block is not indexed.
    const CBlock genesis{node.ReadBlock(*node.ActiveEntries().front())};
    EXPECT_FALSE(index.FindTx(genesis.vtx[0]->GetHash()).has_value());
    // Nor is an unknown transaction.
    EXPECT_FALSE(index.FindTx(Txid::FromUint256(uint256::ONE)).has_value());

    // From now on the notifications drive it.
    node.Extend(5);
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index.GetSyncSummary().best_block_height, 115);
    ExpectAllFound(node, index);
}

TEST(TxIndexTest, FollowsReorganisations)
{
    IndexNode node;
    node.Extend(110);
    TxIndex index{node.NewChain(), 1 << 20};
    ASSERT_TRUE(index.Initialize());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);

    // Two blocks on top, then a longer branch from below them: the spends
    // of the branch's blocks are the same transactions (they spend the same
    // coinbases), the coinbases differ.
    CBlockIndex* fork{node.Tip()};
    // The fork is at height 110, so these are blocks 111 and 112, which the index takes in before
    // they go stale.
    CBlockIndex* old_tip{node.Extend(2)};
    const CBlock stale_block{node.ReadBlock(*old_tip)};
    // Three blocks against two make the branch the active chain, with its tip at 113. The extra
    // amount changes what the coinbases claim, so their txids differ from those of the stale
    // blocks at the same heights.
    CBlockIndex* new_tip{node.Branch(fork, 3, /*extra=*/7)};
    node.SyncQueue();
    ASSERT_EQ(node.Tip(), new_tip);
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index.GetSyncSummary().best_block_hash, new_tip->GetBlockHash());

    ExpectAllFound(node, index);
    // The stale coinbase is found in its stale block; the spend that both
    // branches hold at that height comes from the active block.
    const auto stale_coinbase{index.FindTx(stale_block.vtx[0]->GetHash())};
    ASSERT_TRUE(stale_coinbase.has_value());
    EXPECT_EQ(stale_coinbase->block_hash, stale_block.GetHash());
    ASSERT_EQ(stale_block.vtx.size(), 2u);
    const auto spend{index.FindTx(stale_block.vtx[1]->GetHash())};
    ASSERT_TRUE(spend.has_value());
    // The new tip is at 113, so its parent is the active block at 112, the height of the stale
    // block that holds the same spend.
    EXPECT_EQ(spend->block_hash, new_tip->pprev->GetBlockHash());
}

TEST(TxIndexTest, ResumesFromTheCommittedBlockAfterRestart)
{
    IndexNode node;
    node.Extend(105);
    {
        TxIndex index{node.NewChain(), 1 << 20};
        ASSERT_TRUE(index.Initialize());
        ASSERT_TRUE(index.StartBackgroundSync());
        IndexNode::WaitSynced(index);
        node.Extend(3);
        // Committed at 108; the next blocks are indexed but not committed.
        node.FlushAndNotify();
        node.Extend(2);
        ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
        EXPECT_EQ(index.GetSyncSummary().best_block_height, 110);
        index.Interrupt();
        index.Stop();
    }
    // Each indexed block has its number once.
    const auto before{RawKeys()};
    // Heights 1 to 110 give 110 records, as genesis gets none. Blocks 109 and 110 are included
    // although the best block was last committed at 108.
    EXPECT_EQ(before.at('h').size(), 110u);

    // No index exists while these blocks are mined, so 111 to 114 can only come in through the
    // background sync after the restart.
    node.Extend(4);
    {
        TxIndex index{node.NewChain(), 1 << 20};
        ASSERT_TRUE(index.Initialize());
        EXPECT_EQ(index.GetSyncSummary().best_block_height, 108);
        EXPECT_FALSE(index.GetSyncSummary().synced);
        ASSERT_TRUE(index.StartBackgroundSync());
        IndexNode::WaitSynced(index);
        EXPECT_EQ(index.GetSyncSummary().best_block_height, 114);
        ExpectAllFound(node, index);
    }
    // Blocks 109 and 110 were appended again without new numbers.
    const auto after{RawKeys()};
    // The 110 blocks numbered before the restart and the four new ones make 114. A second number
    // for 109 and 110 would push a count to 116.
    EXPECT_EQ(after.at('h').size(), 114u);
    EXPECT_EQ(after.at('s').size(), 114u);
}

TEST(TxIndexTest, FreshDatabasesGetTheirOwnSalt)
{
    IndexNode node;
    node.Extend(3);
    std::vector<std::vector<std::vector<std::byte>>> entries;
    for (int run = 0; run < 2; ++run) {
        {
            // The wipe makes the second run start from an empty database; otherwise it would find
            // the first run's salt and entries.
            TxIndex index{node.NewChain(), 1 << 20, /*f_memory=*/false, /*f_wipe=*/true};
            ASSERT_TRUE(index.Initialize());
            ASSERT_TRUE(index.StartBackgroundSync());
            IndexNode::WaitSynced(index);
            ExpectAllFound(node, index);
        }
        entries.push_back(RawKeys().at('x'));
        EXPECT_EQ(entries.back().size(), 3u);
    }
    // Both runs index the same three blocks, one transaction in each, and the keys are listed in
    // database order. With a shared salt the two lists would be equal, so the difference has to
    // come from the hash part of the keys.
    EXPECT_NE(entries[0], entries[1]);
}

TEST(TxIndexTest, ReadsADatabaseOfTheOlderLayout)
{
    IndexNode node;
    node.Extend(4);
    const std::vector<const CBlockIndex*> entries{node.ActiveEntries()};
    // The list starts at genesis, so index 2 is height 2. Block 1 is given no record on purpose:
    // its coinbase staying unknown later shows that the sync went on from the locator and did not
    // start over.
    const CBlockIndex* legacy_tip{entries[2]};
    const CBlock legacy_block{node.ReadBlock(*legacy_tip)};
    {
        // A database written in the older layout: a 'B' locator and one
        // position record per txid, counted from the end of the header.
        CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
        CDBBatch batch{db};
        batch.Write(uint8_t{'B'}, StoredLocator{.hashes = {legacy_tip->GetBlockHash()}});
        // The first transaction follows the transaction count, so the offset starts at the size of
        // that count, one byte for a block of fewer than 253 transactions.
        uint32_t offset{static_cast<uint32_t>(CompactSizeLength(legacy_block.vtx.size()))};
        for (const CTransactionRef& tx : legacy_block.vtx) {
            batch.Write(std::make_pair(uint8_t{'t'}, tx->GetHash().ToUint256()),
                        LegacyTxPosition{.file = legacy_tip->nFile,
                                         .block_pos = static_cast<uint32_t>(legacy_tip->nDataPos),
                                         .tx_offset = offset});
            // The total size includes the witness, as the stored block does; a size without it
            // would misplace the transactions that follow.
            offset += tx->ComputeTotalSize();
        }
        db.WriteBatch(batch);
    }

    {
        // The capture has to exist before the index, because the message is expected from the
        // constructor, ahead of Initialize.
        LogCapture log;
        TxIndex index{node.NewChain(), 1 << 20};
        EXPECT_TRUE(test_index::LogHas(log, "txindex contains entries in the legacy format"));
        ASSERT_TRUE(index.Initialize());
        // It resumes from the older locator.
        EXPECT_EQ(index.GetSyncSummary().best_block_height, 2);
        ASSERT_TRUE(index.StartBackgroundSync());
        IndexNode::WaitSynced(index);
        // This makes the index commit, which the check of the new locator at the end of the test
        // depends on.
        node.FlushAndNotify();

        // Block 2 comes only from the older records, the others from the new.
        const auto found{index.FindTx(legacy_block.vtx[0]->GetHash())};
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->block_hash, legacy_block.GetHash());
        const CBlock newer{node.ReadBlock(*entries[4])};
        const auto found_newer{index.FindTx(newer.vtx[0]->GetHash())};
        ASSERT_TRUE(found_newer.has_value());
        EXPECT_EQ(found_newer->block_hash, newer.GetHash());
        EXPECT_FALSE(index.FindTx(node.ReadBlock(*entries[1]).vtx[0]->GetHash()).has_value());
    }
    // The commit wrote the new locator; the old one stays as it was.
    CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
    StoredLocator v2;
    ASSERT_TRUE(db.ReadOrThrow(std::string{"best_block_v2"}, v2));
    EXPECT_EQ(v2.hashes.front(), node.Tip()->GetBlockHash());
    StoredLocator old;
    ASSERT_TRUE(db.ReadOrThrow(uint8_t{'B'}, old));
    EXPECT_EQ(old.hashes.front(), legacy_tip->GetBlockHash());
}

} // namespace

namespace {

TEST(TxIndexTest, ASaltThatDoesNotDecodeIsReplaced)
{
    IndexNode node;
    node.Extend(2);
    {
        CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
        // A salt is two 64-bit numbers, 16 bytes; this value has 8, so decoding it runs out of
        // data.
        db.Write(std::string{"txid_hash_salt"}, uint64_t{7});
    }
    {
        TxIndex index{node.NewChain(), 1 << 20};
        ASSERT_TRUE(index.Initialize());
        ASSERT_TRUE(index.StartBackgroundSync());
        IndexNode::WaitSynced(index);
        ExpectAllFound(node, index);
    }
    CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
    // The stored bytes are read without decoding, so their length tells the replacement (16) from
    // the value written above (8).
    const auto raw{db.ReadImpl(DataStream{} << std::string{"txid_hash_salt"})};
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 16u);
}

} // namespace

namespace {

// The count b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined
// for a 64-bit value.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round on the four state words, changed in place. The order of the arguments and of
// the steps matters, since each step uses the results of those before it.
void SipRound(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d)
{
    a += b, b = Rotl(b, 13), b ^= a, a = Rotl(a, 32);
    c += d, d = Rotl(d, 16), d ^= c;
    a += d, d = Rotl(d, 21), d ^= a;
    c += b, b = Rotl(b, 17), b ^= c, c = Rotl(c, 32);
}

/** The 40-bit txid hash written out from its definition. */
uint64_t ReferenceTxidKeyHash(uint64_t k0, uint64_t k1, const uint256& txid)
{
    uint64_t m[4];
    for (int i = 0; i < 4; ++i) {
        m[i] = 0;
        // Going from the last byte down reads each word as little-endian whatever the host's byte
        // order: bytes 01 00 00 00 00 00 00 00 give 1.
        for (int j = 7; j >= 0; --j) m[i] = (m[i] << 8) | txid.data()[8 * i + j];
    }
    uint64_t a{k0 ^ 0x736f6d6570736575ULL}, b{k1 ^ 0x646f72616e646f6dULL};
    uint64_t c{k0 ^ 0x6c7967656e657261ULL}, d{k1 ^ 0x7465646279746573ULL};
    // All four words enter the state at once and, after a single round, enter it again in another
    // arrangement. Three closing rounds follow. The index's hash must match this order exactly, or
    // its keys would differ.
    a ^= m[1], b ^= m[2], c ^= m[3], d ^= m[0];
    SipRound(a, b, c, d);
    a ^= m[0], b ^= m[1], c ^= m[2] ^ 0x6465646461706e75ULL, d ^= m[3];
    SipRound(a, b, c, d);
    SipRound(a, b, c, d);
    SipRound(a, b, c, d);
    // Dropping the low 24 bits of 64 leaves 40, which fill the five hash bytes of a key.
    return (a ^ b ^ c ^ d) >> 24;
}

TEST(TxIndexTest, TxidHashUnderAStoredSalt)
{
    IndexNode node;
    const uint64_t k0{0x0706050403020100}, k1{0x0f0e0d0c0b0a0908};
    {
        CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
        // The pair is stored with k0 first. It has to be in place before the index database opens
        // below, which would otherwise hash under a salt of its own.
        db.Write(std::string{"txid_hash_salt"}, std::make_pair(k0, k1));
    }
    TxIndex::DB db{1 << 20};
    for (const uint256& txid : {uint256{}, uint256::ONE, node.Tip()->GetBlockHash()}) {
        const uint64_t h{db.TxidKeyHash(Txid::FromUint256(txid))};
        EXPECT_EQ(h, ReferenceTxidKeyHash(k0, k1, txid));
        EXPECT_LT(h, uint64_t{1} << 40);
    }
}

} // namespace
