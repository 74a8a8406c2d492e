/*
 * Builds block templates on a regtest node and checks which transactions are chosen, what the
 * coinbase claims and which errors are thrown. The fixture loads a node, attaches a mempool to its
 * chainstate, and runs a new BlockAssembler for each template. Selection tests fill the pool with
 * made-up transactions and switch the final validity check off, while the recycling test connects
 * a real chain and keeps it on. The clock is mocked so that block times are predictable. The last
 * tests call the block time functions directly on a bare chain of index entries.
 */
#include <node/mining/block_assembler.h>

#include <common/chainparams/chainparams.h>
#include <consensus/rules/merkle.h>
#include <crypto/bytes/hex_base.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/transaction_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_chainstate::AnyoneScript;
using test_chainstate::Node;
using test_tx::Bytes;

// Templates take their block time from this mocked clock, so nTime can be compared exactly.
constexpr int64_t MOCK_TIME{1900000000};

/** Whether some captured line, without its line feed, passes `test`. */
bool AnyLine(const LogCapture& log, const std::function<bool(const std::string&)>& test)
{
    // Lines are copied, because the line feed is cut off before the test sees them; ends_with
    // would otherwise fail on complete lines.
    for (std::string line : log.Lines()) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (test(line)) return true;
    }
    return false;
}

bool AnyLineEndsWith(const LogCapture& log, const std::string& tail)
{
    return AnyLine(log, [&](const std::string& line) { return line.ends_with(tail); });
}

bool AnyLineContains(const LogCapture& log, const std::string& text)
{
    return AnyLine(log, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Joins the pieces in order, so a serialized transaction can be written down field by field.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class BlockAssemblerTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(std::chrono::seconds{MOCK_TIME}); }
    void TearDown() override
    {
        // The chainstate holds a plain pointer to the pool, so it is cleared before the pool is
        // destroyed. m_node is still null if a test ends before creating one. The mock time is
        // reset last so that it does not carry over into later tests.
        if (m_node) m_node->Current().m_mempool = nullptr;
        m_pool.reset();
        m_node.reset();
        SetMockTime(std::chrono::seconds{0});
    }

    // Loads the node first and only then makes the pool, because MakePool needs a current
    // chainstate to attach it to.
    void StartNode(const CChainParams& params, RecycleMode mode = RecycleMode::INDEX)
    {
        test_chainstate::NodeSettings settings;
        settings.recycle_mode = mode;
        settings.check_block_index = 0;
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", params, settings);
        const auto [status, message]{m_node->Load()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        MakePool();
    }

    // Replaces the pool with an empty one. The chainstate is detached first and attached again at
    // the end, so it does not point to a destroyed pool in between. References returned by Add
    // must not be used after this.
    void MakePool()
    {
        m_node->Current().m_mempool = nullptr;
        m_pool.reset();
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(test_mempool::TestOptions(&m_signals), error);
        ASSERT_TRUE(error.empty());
        m_node->Current().m_mempool = m_pool.get();
    }

    // Each call runs a new assembler on the pool as it stands, so a test can build repeatedly with
    // different options. Failures arrive as exceptions.
    std::unique_ptr<node::CBlockTemplate> Build(const BlockAssemblyOptions& options)
    {
        return node::BlockAssembler{m_node->Current(), m_pool.get(), options}.CreateNewBlock();
    }

    //! Options for selection tests over made-up transactions.
    static BlockAssemblyOptions Unchecked()
    {
        // Made-up transactions spend outputs that are not in the chain. With the validity test on,
        // such a block would be refused as having missing inputs, as FailuresAreThrown shows.
        BlockAssemblyOptions options;
        options.test_block_validity = false;
        return options;
    }

    // Hands back the pool's own entry, from which tests read the weight the assembler will count.
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int64_t sigops = 0)
    {
        return *test_mempool::AddToPool(*m_pool, tx, fee, 0, 1, sigops);
    }

    static std::vector<Txid> BlockTxids(const node::CBlockTemplate& tmpl)
    {
        std::vector<Txid> out;
        // Starts at 1 to skip the coinbase, so a template with no chosen transactions gives an
        // empty list.
        for (size_t i = 1; i < tmpl.block.vtx.size(); ++i)
            out.push_back(tmpl.block.vtx[i]->GetHash());
        return out;
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    // Declared before m_pool, which is given its address, so it is destroyed after the pool.
    ValidationSignals m_signals{std::make_unique<test_mempool::ManualTaskRunner>()};
    std::unique_ptr<Node> m_node;
    std::unique_ptr<CTxMemPool> m_pool;
};

TEST_F(BlockAssemblerTest, HeightOneTemplateHasTheExactCoinbase)
{
    StartNode(*m_params);
    LogCapture log;
    // Both categories are enabled before the build, since the lines checked at the end are written
    // while it runs.
    GetGlobalLogger().EnableCategory(KzLog::MINING);
    GetGlobalLogger().EnableCategory(KzLog::BENCH);
    const auto tmpl{Build(BlockAssemblyOptions{})};
    ASSERT_NE(tmpl, nullptr);

    // The commitment over a block holding only the coinbase: the witness
    // root (the coinbase counts as zero) and the reserved value, all zero.
    const uint256 commitment{test_tx::DoubleSha256(Bytes(64, 0x00))};
    // Six leading bytes and the 32-byte commitment make 38, which is the 0x26 length byte placed
    // before this script in the body.
    const Bytes commitment_script{
        Concat({{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}, Bytes(commitment.begin(), commitment.end())})};
    const Bytes head{Concat({{0x02, 0x00, 0x00, 0x00}})};
    // The shared middle part of both serializations. It comes to 102 bytes.
    const Bytes body{Concat({{0x01},                                           // one input
                             Bytes(32, 0x00),                                  // null previous output
                             {0xff, 0xff, 0xff, 0xff},                         //
                             {0x02, 0x51, 0x00},                               // height 1 (OP_1), then OP_0
                             {0xfe, 0xff, 0xff, 0xff},                         // sequence
                             {0x02},                                           // two outputs
                             {0x00, 0xf2, 0x05, 0x2a, 0x01, 0x00, 0x00, 0x00}, // 50 coins
                             {0x01, 0x51},                                     // OP_TRUE
                             Bytes(8, 0x00), // the commitment carries nothing
                             {0x26},
                             commitment_script})};
    // One witness item of 0x20 = 32 bytes, the reserved value that also went into the commitment.
    const Bytes witness{Concat({{0x01, 0x20}, Bytes(32, 0x00)})};
    const Bytes lock_time(4, 0x00);
    // The same pieces give two forms. The legacy one, 4 + 102 + 4 = 110 bytes, is hashed for the
    // txid. The extended one adds the two marker bytes and the 34 witness bytes, 146 in all, and
    // is hashed for the witness hash.
    const Bytes legacy{Concat({head, body, lock_time})};
    const Bytes extended{Concat({head, {0x00, 0x01}, body, witness, lock_time})};

    const CTransaction& coinbase{*tmpl->block.vtx.at(0)};
    ASSERT_EQ(tmpl->block.vtx.size(), 1u);
    EXPECT_EQ(BytesToHex(test_tx::SerializeWith(coinbase, TX_FORM_WITNESS)), BytesToHex(extended));
    EXPECT_EQ(coinbase.GetHash().ToUint256(), test_tx::DoubleSha256(legacy));
    EXPECT_EQ(coinbase.GetWitnessHash().ToUint256(), test_tx::DoubleSha256(extended));

    const node::CoinbaseTemplate& fields{tmpl->coinbase};
    EXPECT_EQ(fields.version, 2u);
    EXPECT_EQ(fields.sequence, 0xfffffffeu);
    // The prefix holds just the height. The OP_0 that follows it in the finished coinbase is not
    // part of it; consensus asks for a coinbase script of at least two bytes, which OP_1 alone
    // does not reach.
    EXPECT_EQ(fields.script_sig_prefix, CScript{} << OP_1);
    EXPECT_EQ(fields.witness, uint256{});
    EXPECT_EQ(fields.reward, 50 * COIN);
    // Only the commitment is required. The output paying the reward is left out of this list.
    ASSERT_EQ(fields.required_outputs.size(), 1u);
    EXPECT_EQ(fields.required_outputs[0].nValue, 0);
    EXPECT_EQ(fields.required_outputs[0].scriptPubKey,
              CScript(commitment_script.begin(), commitment_script.end()));
    EXPECT_EQ(fields.lock_time, 0u);
    // These lists have no slot for the coinbase, so they are empty when no transaction is chosen.
    EXPECT_TRUE(tmpl->tx_fees.empty() && tmpl->tx_sigops_costs.empty() && tmpl->chunk_feerates.empty());

    const CBlock& block{tmpl->block};
    EXPECT_EQ(block.hashPrevBlock, m_params->GenesisBlock().GetHash());
    EXPECT_EQ(block.nTime, static_cast<uint32_t>(MOCK_TIME));
    EXPECT_EQ(block.nBits, m_params->GenesisBlock().nBits);
    EXPECT_EQ(block.nNonce, 0u);
    // The template leaves the merkle root at zero, like the nonce above, so whoever uses it has to
    // fill both in.
    EXPECT_EQ(block.hashMerkleRoot, uint256{});
    // The count leaves out the coinbase. The weight beside it is the fixed reserve of 8000 and not
    // the real weight of this block, which the log line reports.
    EXPECT_EQ(node::BlockAssembler::last_block_tx_count, 0u);
    EXPECT_EQ(node::BlockAssembler::last_block_weight, 8000u);

    // Weight: three times the size without witness plus the size with it,
    // over the 80-byte header, the transaction count and the coinbase.
    const size_t weight{3 * (80 + 1 + legacy.size()) + (80 + 1 + extended.size())};
    // The sigops figure is 400 although nothing was chosen, because counting starts from a reserve
    // for the coinbase outputs.
    EXPECT_TRUE(AnyLineEndsWith(log, "CreateNewBlock(): block weight: " + std::to_string(weight) +
                                         " txs: 0 fees: 0 sigops 400"));
    EXPECT_TRUE(AnyLineContains(log, "CreateNewBlock() chunks: "));
    EXPECT_TRUE(AnyLineContains(log, "ms (total "));
}

TEST_F(BlockAssemblerTest, WithoutTheMempoolOnlyTheCoinbaseIsBuilt)
{
    StartNode(*m_params);
    Add(test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(1)}, 1), 5000);
    BlockAssemblyOptions options{Unchecked()};
    options.use_mempool = false;
    const auto tmpl{Build(options)};
    EXPECT_EQ(tmpl->block.vtx.size(), 1u);
    // The fee of 5000 is not claimed, since the transaction paying it was left out.
    EXPECT_EQ(tmpl->coinbase.reward, 50 * COIN);
    EXPECT_TRUE(tmpl->chunk_feerates.empty());
}

TEST_F(BlockAssemblerTest, ChunksAreTakenInOrderDownToTheFloorInclusive)
{
    StartNode(*m_params);
    using test_mempool::ConfirmedOutpoint;
    using test_mempool::MakeTx;
    const CTransactionRef a{MakeTx({ConfirmedOutpoint(1)}, 1, 1)};
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(2)}, 1, 2)};
    const CTransactionRef child{MakeTx({COutPoint{parent->GetHash(), 0}}, 1, 3)};
    const CTransactionRef floor_tx{MakeTx({ConfirmedOutpoint(4)}, 1, 4)};
    const CTransactionRef below{MakeTx({ConfirmedOutpoint(5)}, 1, 5)};
    const CTransactionRef lowest{MakeTx({ConfirmedOutpoint(6)}, 1, 6)};
    const CTxMemPoolEntry& ea{Add(a, 50000)};
    // Alone this parent pays 100 and would fall below the floor. Together with its child it forms
    // a chunk paying 20100, so both are taken, parent first.
    const CTxMemPoolEntry& ep{Add(parent, 100)};
    const CTxMemPoolEntry& ec{Add(child, 20000)};
    const CTxMemPoolEntry& ef{Add(floor_tx, 5000)};
    // One unit of fee below the floor transaction, to show that the cut is exact.
    Add(below, 4999);
    Add(lowest, 10);
    // Rounds up, so a weight of 401 gives 101. For a chunk the weights are added first and rounded
    // once, which can differ from adding rounded sizes.
    const auto vsize{[](int64_t weight) { return static_cast<int32_t>((weight + 3) / 4); }};
    const int32_t floor_vsize{vsize(ef.GetTxWeight())};

    BlockAssemblyOptions options{Unchecked()};
    // The floor is the floor transaction's own rate, as an unreduced pair.
    options.block_min_fee_rate = CFeeRate{2 * 5000, 2 * floor_vsize};
    // Turns on the line with fee rate and txid that is looked for in the log below.
    options.print_modified_fee = true;
    LogCapture log;
    const auto tmpl{Build(options)};

    EXPECT_EQ(BlockTxids(*tmpl),
              (std::vector<Txid>{a->GetHash(), parent->GetHash(), child->GetHash(), floor_tx->GetHash()}));
    // Fees are listed per transaction and feerates per chunk, so four entries here stand against
    // three there.
    EXPECT_EQ(tmpl->tx_fees, (std::vector<CAmount>{50000, 100, 20000, 5000}));
    EXPECT_EQ(tmpl->tx_sigops_costs, (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(tmpl->chunk_feerates,
              (std::vector<node::ChunkFeerate>{{50000, vsize(ea.GetTxWeight())},
                                               {20100, vsize(ep.GetTxWeight() + ec.GetTxWeight())},
                                               {5000, floor_vsize}}));
    // The fees add up to 50000 + 100 + 20000 + 5000 = 75100.
    EXPECT_EQ(tmpl->coinbase.reward, 50 * COIN + 75100);
    EXPECT_EQ(tmpl->block.vtx[0]->GetValueOut(), 50 * COIN + 75100);
    EXPECT_EQ(node::BlockAssembler::last_block_tx_count, 4u);
    EXPECT_EQ(node::BlockAssembler::last_block_weight,
              8000u + ea.GetTxWeight() + ep.GetTxWeight() + ec.GetTxWeight() + ef.GetTxWeight());
    EXPECT_TRUE(AnyLineEndsWith(log, "fee rate " + CFeeRate{5000, floor_vsize}.FormatText() + " txid " +
                                         floor_tx->GetHash().HexText()));

    // One pellion less than the floor rate ends the selection before it.
    options.block_min_fee_rate = CFeeRate{5001, floor_vsize};
    // Four transactions are the coinbase, a, parent and child; the floor transaction is now left
    // out.
    EXPECT_EQ(Build(options)->block.vtx.size(), 4u);
}

TEST_F(BlockAssemblerTest, WeightAndSigopsLimitsAreExclusive)
{
    StartNode(*m_params);
    const CTransactionRef heavy{test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef sigops{test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(2)}, 1)};
    // The heavy transaction pays more and carries no sigops, so it is considered before the other
    // one.
    const int64_t weight{Add(heavy, 900000).GetTxWeight()};
    Add(sigops, 800000, 4000);

    // Each case sets the two limits and lists the transactions expected, in block order and
    // without the coinbase.
    struct Case
    {
        uint64_t max_weight;
        uint64_t extra_sigops;
        std::vector<Txid> expected;
    };
    // The weight set aside before any transaction is counted, so a maximum of reserved plus the
    // transaction's weight is reached exactly and refuses it.
    const uint64_t reserved{8000};
    const std::vector<Case> cases{
        // The heavy one alone fits only below the maximum.
        {reserved + weight, 400, {}},
        {reserved + weight + 1, 400, {heavy->GetHash()}},
        // 76000 reserved plus 4000 reaches the limit of 80000.
        {4000000, 76000, {heavy->GetHash()}},
        {4000000, 75999, {heavy->GetHash(), sigops->GetHash()}},
    };
    // All cases share one pool, because building a template does not take anything out of it.
    for (const Case& c : cases) {
        BlockAssemblyOptions options{Unchecked()};
        options.block_max_weight = c.max_weight;
        options.coinbase_output_max_additional_sigops = c.extra_sigops;
        EXPECT_EQ(BlockTxids(*Build(options)), c.expected) << c.max_weight << " " << c.extra_sigops;
    }
}

TEST_F(BlockAssemblerTest, LongRunsOfMisfitsStopOnlyWhenTheBlockIsNearlyFull)
{
    StartNode(*m_params);
    using test_mempool::ConfirmedOutpoint;
    using test_mempool::MakeTx;
    // Describes a run of transactions in falling fee order: misfits, perhaps one that fits, more
    // misfits, then a final good one. left is the weight still free when that last one is reached.
    struct Case
    {
        int failures_before;
        bool accepted_between;
        int failures_after;
        uint64_t left;
        bool last_taken;
    };
    // The search gives up only when more than 1000 misfits follow each other and less than 4000
    // weight is left. 1001 misfits with 4000 left go on, with 3999 left they stop, and 1000
    // misfits go on even then. In the last case 600 + 401 is also 1001, but neither run alone
    // passes 1000.
    const std::vector<Case> cases{
        {1001, false, 0, 4000, true},
        {1001, false, 0, 3999, false},
        {1000, false, 0, 3999, true},
        // A chunk taken in the middle starts the count again.
        {600, true, 401, 3999, true},
    };
    for (const Case& c : cases) {
        // A new pool per case keeps the misfits of one case from counting in the next, and lets
        // the ids start again at 1.
        MakePool();
        uint32_t id{0};
        CAmount fee{100'000'000};
        // Each transaction pays 100 less than the one before, so the order of adding is also the
        // order in which they are tried.
        const auto next_fee{[&] { return fee -= 100; }};
        const int64_t first_weight{Add(MakeTx({ConfirmedOutpoint(++id)}, 1), fee).GetTxWeight()};
        // Not final at height 1: each fails alone.
        const auto add_misfits{[&](int count) {
            for (int i = 0; i < count; ++i) {
                // A lock time has no effect when all inputs carry SEQUENCE_FINAL, so the misfits
                // use one less. Each spends its own outpoint and is therefore tried separately.
                Add(MakeTx({ConfirmedOutpoint(++id)}, 1, 1000 + id, CTxIn::SEQUENCE_FINAL - 1), next_fee());
            }
        }};
        add_misfits(c.failures_before);
        int64_t middle_weight{0};
        if (c.accepted_between)
            middle_weight = Add(MakeTx({ConfirmedOutpoint(++id)}, 1), next_fee()).GetTxWeight();
        add_misfits(c.failures_after);
        const CTransactionRef last{MakeTx({ConfirmedOutpoint(++id)}, 1)};
        Add(last, next_fee());

        BlockAssemblyOptions options{Unchecked()};
        // Sized so that exactly c.left remains once the reserve and the accepted transactions are
        // counted.
        options.block_max_weight = 8000 + first_weight + middle_weight + c.left;
        const auto txids{BlockTxids(*Build(options))};
        // The first transaction is expected in every case. Asserting the size also ends the test
        // before back() could be called on an empty list.
        ASSERT_EQ(txids.size(), 1u + (c.accepted_between ? 1 : 0) + (c.last_taken ? 1 : 0))
            << c.failures_before << " " << c.left;
        EXPECT_EQ(txids.back() == last->GetHash(), c.last_taken);
    }
}

TEST_F(BlockAssemblerTest, FailuresAreThrown)
{
    StartNode(*m_params);
    BlockAssemblyOptions bad;
    bad.block_max_weight = 4000001;
    try {
        // The options are checked in the constructor, so the error comes before any template is
        // requested. The maximum of 4000000 is passed by just one.
        node::BlockAssembler{m_node->Current(), m_pool.get(), bad};
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_max_weight (4000001) exceeds consensus maximum block weight (4000000)");
    }

    // A transaction whose input does not exist fails the validity test.
    Add(test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(7)}, 1), 1000);
    try {
        // Default options keep the validity test on. Selection itself accepts this transaction,
        // and the finished block is what gets refused.
        Build(BlockAssemblyOptions{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(
            std::string{e.what()}.starts_with("TestBlockValidity failed: bad-txns-inputs-missingorspent"))
            << e.what();
    }

    m_node->chainman->m_recycle_corrupted = true;
    // The second round shows that the failure lasts: the first attempt does not clear the flag.
    // The validity test is off, so it cannot be the source of the error.
    for (int i = 0; i < 2; ++i) {
        try {
            Build(Unchecked());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Recycle index corruption; mining stopped");
        }
    }
}

//! A small amount left unspent in the coinbase of each height.
CAmount Leftover(int height) { return 10000 + height; }

// Runs the same test once per recycle mode, with the mode passed on to StartNode.
class RecycleRewardTest : public BlockAssemblerTest, public ::testing::WithParamInterface<RecycleMode>
{
};

TEST_P(RecycleRewardTest, CoinbaseClaimsThePoolAndTheUnspentExpiringCoins)
{
    // Recycling is switched on for this chain, so outputs left unspent for 200 blocks expire and
    // their value can be claimed again by later coinbases.
    CChainParams::RegTestOptions regtest;
    regtest.recycle = true;
    const auto params{CChainParams::MakeRegTest(regtest)};
    StartNode(*params, GetParam());
    const int lifetime{params->GetConsensus().expiry_blocks};
    ASSERT_EQ(lifetime, 200);
    const int tip_height{205};
    // Every coinbase leaves a small output that nobody spends; the large
    // one is spent 100 blocks later, so only the small ones ever expire.
    std::vector<CTransactionRef> coinbases{nullptr};
    for (int h = 1; h <= tip_height; ++h) {
        CBlock block{m_node->Make(*m_node->Tip(), Leftover(h))};
        CMutableTransaction coinbase{*block.vtx[0]};
        // Inserted at index 1, which is where the spending transaction further down looks for it.
        coinbase.vout.insert(coinbase.vout.begin() + 1, CTxOut{Leftover(h), AnyoneScript()});
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // The order matters here. The commitment is redone after the coinbase was changed, and
        // finalizing comes last because it has to cover the block's final contents.
        test_block::AddWitnessCommitment(block);
        test_block::Finalize(block, params->GetConsensus());
        // Stored only now, since the commitment is part of the coinbase and changes its txid.
        coinbases.push_back(block.vtx[0]);
        BlockValidationState state;
        CBlockIndex* index{m_node->Accept(block, state)};
        ASSERT_NE(index, nullptr) << state.Describe();
        ASSERT_TRUE(m_node->ConnectTip(index));
    }
    const int height{tip_height + 1};
    // With the tip at 205 the next height is 206, and the outputs expiring there come from height
    // 206 - 200 = 6.
    const int origin{height - lifetime};
    CAmount pool{0};
    // Adds the outputs that had expired by the tip, from heights 1 to 5: 10001 + 10002 + 10003 +
    // 10004 + 10005 = 50015. Amounts differ by height, so counting the wrong block changes the
    // sum.
    for (int c = 1; c + lifetime <= tip_height; ++c)
        pool += Leftover(c);
    const CAmount subsidy{test_chainstate::Subsidy(height)};

    // Empty mempool: the pool plus the output expiring now.
    BlockAssemblyOptions no_pool;
    no_pool.use_mempool = false;
    const auto alone{Build(no_pool)};
    // That is the subsidy plus 50015 plus the 10006 expiring at this very height.
    EXPECT_EQ(alone->coinbase.reward, subsidy + pool + Leftover(origin));
    EXPECT_EQ(alone->block.vtx[0]->GetValueOut(), subsidy + pool + Leftover(origin));

    // A transaction that spends the expiring output takes it out of the
    // claim and pays its fee instead.
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{coinbases[origin]->GetHash(), 1});
    // Pays out 10006 - 3000 = 7006, which leaves the fee of 3000 given to Add below.
    spend.vout.emplace_back(Leftover(origin) - 3000, AnyoneScript());
    const CTransactionRef spend_tx{MakeTransactionRef(std::move(spend))};
    Add(spend_tx, 3000);
    const auto with_spend{Build(BlockAssemblyOptions{})};
    EXPECT_EQ(BlockTxids(*with_spend), std::vector<Txid>{spend_tx->GetHash()});
    // The 10006 is no longer claimed and just the 3000 fee comes in, so the total above the
    // subsidy is 53015. Counting the output as expired as well would claim its value twice.
    EXPECT_EQ(with_spend->coinbase.reward, subsidy + 3000 + pool);

    // A damaged origin block stops block mode; index mode never reads it.
    const CBlockIndex* origin_index{m_node->Current().m_chain[origin]};
    char name[16];
    std::snprintf(name, sizeof(name), "blk%05d.dat", origin_index->nFile);
    {
        std::fstream file{fs::path{m_dir.Path()} / "node" / "blocks" / name,
                          std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(file.good());
        // A byte inside the coinbase, past the 80-byte header.
        file.seekg(origin_index->nDataPos + 100);
        const char byte{static_cast<char>(file.get())};
        // Reading moved the position on by one, so it is set back to overwrite the same byte. A
        // file stream also needs a seek between reading and writing.
        file.seekp(origin_index->nDataPos + 100);
        // XOR with a nonzero value is sure to change the byte, whatever it was. The stream closes
        // at the end of this scope, so the change is written out before the next build.
        file.put(static_cast<char>(byte ^ 0x5a));
    }
    if (GetParam() == RecycleMode::BLOCK) {
        try {
            // The same options worked before the damage, so the exception comes from reading the
            // origin block.
            Build(no_pool);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot read recycle expiry origin block");
        }
    } else {
        EXPECT_EQ(Build(no_pool)->coinbase.reward, subsidy + pool + Leftover(origin));
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, RecycleRewardTest,
                         ::testing::Values(RecycleMode::INDEX, RecycleMode::BLOCK));

TEST(BlockTime, MinimumTimeFollowsTheRetargetWindow)
{
    // Entries 600 seconds apart; the retarget window is 10 blocks.
    test::BlockIndexChain chain;
    // Gives heights 0 to 19, so the entry at index h is the parent of a block at height h + 1.
    chain.Extend(20, [](int h) { return static_cast<uint32_t>(1000000 + 600 * h); });
    // Parents far ahead of their median time past.
    chain[18].nTime += 5000;
    chain[19].nTime += 5000;
    // The first block of the window is set to 1014800, later than the median time past at height
    // 18. Otherwise the median would hide the rule for the window's last block.
    chain[10].nTime = 1000000 + 600 * 18 + 4000;
    // Height 12 is inside a window: the median time past + 1.
    EXPECT_EQ(node::GetMinimumTime(&chain[11], 10), chain[11].MedianTimeOfLast11() + 1);
    // Height 20 opens a window: not more than 600 seconds before its parent.
    EXPECT_EQ(node::GetMinimumTime(&chain[19], 10), int64_t{chain[19].nTime} - 600);
    // Height 19 closes the window that began at height 10.
    EXPECT_EQ(node::GetMinimumTime(&chain[18], 10), int64_t{chain[10].nTime});
}

TEST(BlockTime, UpdateNeverMovesTheTimeBackwards)
{
    const auto params{CChainParams::MakeRegTest({})};
    test::BlockIndexChain chain;
    chain.Extend(5, [](int h) { return static_cast<uint32_t>(1000000 + 600 * h); });
    chain.Tip().nBits = params->GenesisBlock().nBits;
    // The clock stands at 1002500, which is 100 seconds after the tip.
    SetMockTime(std::chrono::seconds{1000000 + 600 * 4 + 100});
    CBlockHeader header;
    header.nTime = 5;
    // The return value is the new time minus the old one: 1002500 - 5 = 1002495.
    EXPECT_EQ(node::UpdateBlockTime(&header, params->GetConsensus(), &chain.Tip()),
              1000000 + 600 * 4 + 100 - 5);
    EXPECT_EQ(header.nTime, 1000000u + 600 * 4 + 100);
    header.nTime = 1000000 + 600 * 4 + 700;
    // The header is already at 1003100, ahead of the clock. The difference of -600 is still
    // returned, but the header keeps its time.
    EXPECT_EQ(node::UpdateBlockTime(&header, params->GetConsensus(), &chain.Tip()), -600);
    EXPECT_EQ(header.nTime, 1000000u + 600 * 4 + 700);
    // This test has no fixture to reset the clock, so it does so itself.
    SetMockTime(std::chrono::seconds{0});
}

} // namespace
