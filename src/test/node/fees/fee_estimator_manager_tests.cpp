/*
 * Exercises a fee rate manager that feeds two estimators, one learning from block confirmations
 * and one from the mempool and recent block weights, and picks between their answers. Most tests
 * build an EstimatorNode, attach a manager with MakeManager, and let ManagerSim push mempool and
 * block events into it before asking for estimates. The manager holds pointers into the node and
 * the simulation holds a reference to the manager, so they are declared in that order and
 * destroyed in reverse. The last test instead registers a manager with a node's validation
 * signals, so real mined blocks drive it and the chain interface queries it.
 */
#include <node/fees/fee_estimator_manager.h>

#include <common/chainparams/chainparams.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/fee_estimator_node.h>
#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using test_fees::AnyLineContains;
using test_fees::EstimatorNode;
using test_fees::MadeUpBlock;
using test_fees::SameRecords;
using test_fees::StatsRecord;
using test_fees::TxGroup;
using test_fees::WeightOf;

namespace {

// Compared for equality with the error message and also searched for as part of a log line, so it
// must match the estimator's wording exactly.
const std::string NO_BLOCK_ESTIMATE{"Insufficient data or no feerate found"};

// Both paths depend only on env, so a second manager made for the same env finds the files the
// first one wrote. The flush test relies on this to imitate a restart. The raw pool and chainman
// pointers require env to outlive the manager.
std::unique_ptr<FeeRateEstimatorManager> MakeManager(EstimatorNode& env)
{
    return std::make_unique<FeeRateEstimatorManager>(env.Dir() / "fees" / "block_policy_estimates.dat", false,
                                                     env.StatsFile(), &env.Pool(), &env.Chainman());
}

/** Feeds a manager the events of a made-up chain: every block confirms the
 *  transactions that are due at its height, then the groups' new
 *  transactions enter the mempool at that height. */
class ManagerSim
{
public:
    explicit ManagerSim(FeeRateEstimatorManager& manager) : m_manager{manager} {}

    // Advances the chain by one block. The block is reported before the new transactions, so these
    // enter at the height the manager has just seen and can confirm in the next block at the
    // earliest.
    void Step(const std::vector<TxGroup>& groups)
    {
        ++m_height;
        // extract takes the entry out of the map, so its vector can be moved from and nothing is
        // confirmed twice. A height with nothing due gives an empty node handle, on which mapped()
        // must not be called; hence the empty() check below.
        auto due{m_due.extract(m_height)};
        std::vector<RemovedMempoolTransactionInfo> removed{
            due.empty() ? std::vector<RemovedMempoolTransactionInfo>{} : std::move(due.mapped())};
        std::vector<CTransactionRef> txs;
        uint64_t weight{0};
        for (const auto& r : removed) {
            txs.push_back(r.m_tx);
            weight += WeightOf(*r.m_tx);
        }
        const auto block{MadeUpBlock(txs, m_height)};
        m_manager.MempoolTransactionsRemovedForBlock(block, removed, m_height);
        // Block weight and mempool weight are equal because each transaction in a simulated block
        // came through the mempool.
        m_records.push_back({m_height, weight, weight});
        m_last_hash = block->GetHash();
        for (const TxGroup& group : groups) {
            // The product is divided last and truncated to whole pellions, so the transaction pays
            // the group's rate exactly only when rate times size is a multiple of 1000.
            const CAmount fee{group.fee_per_kvb * test_fees::SIM_VSIZE / 1000};
            for (unsigned int i = 0; i < group.per_block; ++i) {
                const CTransactionRef tx{test_fees::MakeUniqueTx(m_next_id++)};
                m_manager.TransactionAddedToMempool(test_fees::TrackableInfo(tx, fee, m_height), 0);
                // The delay must be at least 1. The entry for the current height was already
                // extracted above, so a delay of 0 would file the transaction under a height that
                // is never looked up again.
                m_due[m_height + group.delay].push_back({tx, fee, test_fees::SIM_VSIZE, m_height});
            }
        }
    }
    // Repeats the same groups for each block and continues from the current height, so successive
    // calls extend one chain.
    void Run(const std::vector<TxGroup>& groups, unsigned int blocks)
    {
        for (unsigned int i = 0; i < blocks; ++i)
            Step(groups);
    }

    /** The records of the last six blocks, as the mempool estimator should
     *  hold them. */
    std::vector<StatsRecord> LastSix() const
    {
        // The min keeps the start iterator inside the vector when fewer than six blocks exist.
        // After 10 blocks this returns heights 5 to 10; after 3 blocks it returns all three.
        return {m_records.end() - std::min<size_t>(6, m_records.size()), m_records.end()};
    }
    const uint256& LastHash() const { return m_last_hash; }

private:
    FeeRateEstimatorManager& m_manager;
    // Starts at 0, so the first Step reports block 1.
    unsigned int m_height{0};
    // Gives each transaction of a simulation its own id, so that no two are the same transaction.
    uint32_t m_next_id{1};
    // Transactions waiting for confirmation, keyed by the height of the block that will contain
    // them.
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> m_due;
    // One record per simulated block since the start, empty blocks included; LastSix cuts it down.
    std::vector<StatsRecord> m_records;
    uint256 m_last_hash;
};

//! The block-confirmation rate of the simulations: every transaction pays
//! it and confirms in the next block, so every candidate answers it.
constexpr CAmount BLOCK_RATE{2000};
// In a 60-block run, block 1 is empty, blocks 2 to 60 confirm four transactions each, 236 in
// total, and the four added after block 60 stay pending.
const std::vector<TxGroup> ONE_RATE{{BLOCK_RATE, 1, 4}};

std::vector<StatsRecord> Records(const FeeRateEstimatorManager& manager)
{
    return test_fees::AsRecords(manager.GetMinedBlockStats());
}

// One row of the combined estimate test: the first fields set up the mempool and the question, and
// the last three are the expected answer. The expected target also tells the estimators apart, as
// the block estimate reports the requested 6 and the mempool estimate reports 2.
struct CombinedCase
{
    const char* name;
    CAmount min_relay;                             //!< the mempool's floor, per 1000 vB
    std::vector<std::pair<int32_t, CAmount>> pool; //!< (vsize, fee) in the mempool
    bool conservative;
    FeeSource source;
    CFeeRate feerate;
    int32_t target;
};

// The block estimate is 2000 in each case, so only the mempool side varies. The mempool answer
// wins only when strictly lower: a floor of 1999 gives MempoolPolicy, while 2000 or 5000 leaves
// BlockPolicy.
TEST(FeeEstimatorManager, CombinedEstimateIsTheLowerOfTheTwo)
{
    // The parentheses select the count constructor, giving five equal entries. Together they are
    // 500,000 vB, or 2,000,000 weight units, which is under the 3,000,000 mark mentioned below.
    const std::vector<std::pair<int32_t, CAmount>> five_at_block_rate(5, {100'000, 200'000});
    const std::vector<CombinedCase> cases{
        {"mempool one pellion per kvB lower",
         BLOCK_RATE - 1,
         {},
         true,
         FeeSource::MempoolPolicy,
         CFeeRate{BLOCK_RATE - 1},
         2},
        {"equal floor keeps the block estimate",
         BLOCK_RATE,
         {},
         true,
         FeeSource::BlockPolicy,
         CFeeRate{BLOCK_RATE},
         6},
        // 200,000 per 100,000 vB equals 2000 per 1000 vB as a fraction.
        {"equal fraction of another size", 100, five_at_block_rate, true, FeeSource::BlockPolicy,
         CFeeRate{BLOCK_RATE}, 6},
        // The same mempool without the conservative flag: its 3,000,000
        // mark is never reached, so it answers the floor.
        {"economical falls to the floor", 100, five_at_block_rate, false, FeeSource::MempoolPolicy,
         CFeeRate{100}, 2},
        {"mempool higher", 5000, {}, true, FeeSource::BlockPolicy, CFeeRate{BLOCK_RATE}, 6},
    };
    for (const CombinedCase& c : cases) {
        // A fresh node, manager and simulation per case keeps one case's mempool and learned
        // history from affecting the next.
        EstimatorNode env{8,
                          [&](kernel::MemPoolOptions& o) { o.min_relay_fee_rate = CFeeRate{c.min_relay}; }};
        for (const auto& [vsize, fee] : c.pool)
            env.AddTx(vsize, fee);
        auto manager{MakeManager(env)};
        ManagerSim sim{*manager};
        sim.Run(ONE_RATE, 60);
        LogCapture log;
        GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
        const auto result{manager->GetFeeRateEstimate(6, c.conservative)};
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->source, c.source) << c.name;
        EXPECT_EQ(result->feerate, c.feerate) << c.name;
        EXPECT_EQ(result->target, c.target) << c.name;
        EXPECT_TRUE(
            AnyLineContains(log, "Fee rate estimated using " + std::string{FeeSourceToString(c.source)} +
                                     ": target=" + std::to_string(c.target) +
                                     " feerate=" + std::to_string(c.feerate.FeePerKvb()) + " pel/kvB."))
            << c.name;
        // Auto asks the same question.
        const auto by_auto{manager->GetFeeRateEstimateBySource(FeeSource::Auto, 6, c.conservative)};
        ASSERT_TRUE(by_auto.has_value()) << c.name;
        EXPECT_EQ(by_auto->source, result->source) << c.name;
        EXPECT_EQ(by_auto->feerate, result->feerate) << c.name;
        EXPECT_EQ(by_auto->target, result->target) << c.name;
    }
}

// With an empty mempool the mempool estimator answers its floor of 300, well under the block
// estimate of 2000. A combined query would therefore return 300, so getting 2000 for BlockPolicy
// shows that naming a source bypasses the comparison.
TEST(FeeEstimatorManager, EachSourceAnswersAlone)
{
    EstimatorNode env{8, [](kernel::MemPoolOptions& o) { o.min_relay_fee_rate = CFeeRate{300}; }};
    auto manager{MakeManager(env)};
    ManagerSim sim{*manager};
    sim.Run(ONE_RATE, 60);

    const auto block{manager->GetFeeRateEstimateBySource(FeeSource::BlockPolicy, 6, true)};
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->source, FeeSource::BlockPolicy);
    EXPECT_EQ(block->feerate, CFeeRate{BLOCK_RATE});
    EXPECT_EQ(block->target, 6);

    // The mempool estimator ignores the target.
    const auto mempool{manager->GetFeeRateEstimateBySource(FeeSource::MempoolPolicy, 1008, true)};
    ASSERT_TRUE(mempool.has_value());
    EXPECT_EQ(mempool->source, FeeSource::MempoolPolicy);
    EXPECT_EQ(mempool->feerate, CFeeRate{300});
    EXPECT_EQ(mempool->target, 2);

    EXPECT_EQ(manager->GetMaxTarget(), 1008u);
    EXPECT_EQ(manager->MaxTrackedTarget(EstimateHorizon::SHORT), 12u);
    EXPECT_EQ(manager->MaxTrackedTarget(EstimateHorizon::MEDIUM), 48u);
    EXPECT_EQ(manager->MaxTrackedTarget(EstimateHorizon::LONG), 1008u);
    EstimationResult raw;
    // The result pointer is optional: this call fills raw with the pass range behind the estimate,
    // while the one below passes nullptr.
    EXPECT_EQ(manager->EstimateRawFee(2, 0.95, EstimateHorizon::SHORT, &raw), CFeeRate{BLOCK_RATE});
    EXPECT_GT(raw.passRange.confirmedTotal, 0);
    // Target 13 is one past the short horizon's maximum of 12, and the raw query reports that as a
    // zero rate.
    EXPECT_EQ(manager->EstimateRawFee(13, 0.95, EstimateHorizon::SHORT, nullptr).GetFee(), 0);
}

TEST(FeeEstimatorManager, MempoolFailureFallsBackToTheBlockEstimate)
{
    EstimatorNode env;
    auto manager{MakeManager(env)};
    ManagerSim sim{*manager};
    sim.Run(ONE_RATE, 60);
    // Done after the simulation, so the block estimator already has its data and only the mempool
    // side fails. The failure is logged, and the caller still gets the block estimate.
    env.Pool().SetInitialLoadFinished(false);
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    const auto result{manager->GetFeeRateEstimate(6, true)};
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->source, FeeSource::BlockPolicy);
    EXPECT_EQ(result->feerate, CFeeRate{BLOCK_RATE});
    EXPECT_EQ(result->target, 6);
    EXPECT_TRUE(
        AnyLineContains(log, "mempool_policy: Mempool not loaded yet, no fee rate estimate available"));
}

// The counterpart of the previous test: a mempool failure is covered by the block estimate, but a
// block failure is returned as the error even though the mempool estimator could answer.
TEST(FeeEstimatorManager, BlockEstimateFailureIsTheAnswer)
{
    EstimatorNode env;
    auto manager{MakeManager(env)};
    ManagerSim sim{*manager};
    // Six blocks without transactions: the mempool estimator is healthy,
    // the block-confirmation estimator has learned nothing.
    sim.Run({}, 6);
    ASSERT_TRUE(manager->GetFeeRateEstimateBySource(FeeSource::MempoolPolicy, 6, true).has_value());

    // Declared after the direct mempool query above, because the last check requires that the
    // captured lines do not mention mempool_policy.
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    for (const FeeSource source : {FeeSource::Auto, FeeSource::BlockPolicy}) {
        const auto result{manager->GetFeeRateEstimateBySource(source, 6, true)};
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().source, FeeSource::BlockPolicy);
        EXPECT_EQ(result.error().feerate.GetFee(), 0);
        EXPECT_EQ(result.error().message, NO_BLOCK_ESTIMATE);
    }
    EXPECT_TRUE(AnyLineContains(log, NO_BLOCK_ESTIMATE));
    // The mempool estimator was not asked.
    EXPECT_FALSE(AnyLineContains(log, "mempool_policy"));
}

// Sends each kind of event by hand and checks its effect. Additions, removals and confirmations
// show in the block estimator's log line, and the per-block weights and their clearing show in the
// mined block statistics.
TEST(FeeEstimatorManager, EventsReachTheirEstimators)
{
    EstimatorNode env;
    auto manager{MakeManager(env)};
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    // Reports block 1 first, so that the transactions below, whose entry height is 1, enter at the
    // estimator's current height.
    manager->MempoolTransactionsRemovedForBlock(MadeUpBlock({}, 1), {}, 1);
    std::vector<CTransactionRef> txs;
    for (uint32_t id = 1; id <= 3; ++id) {
        txs.push_back(test_fees::MakeUniqueTx(id));
        manager->TransactionAddedToMempool(test_fees::TrackableInfo(txs.back(), 500, 1), 7);
    }
    // Of the three tracked transactions, txs[1] leaves here and txs[0] is confirmed in block 2, so
    // txs[2] alone remains. That is the map size of 1 in the expected log line, while "3 of 3"
    // still counts all three additions since the last block.
    manager->TransactionRemovedFromMempool(txs[1], MemPoolRemovalReason::EXPIRY, 8);
    const auto block{MadeUpBlock({txs[0]}, 2)};
    const std::vector<RemovedMempoolTransactionInfo> removed{{txs[0], 500, test_fees::SIM_VSIZE, 1}};
    manager->MempoolTransactionsRemovedForBlock(block, removed, 2);
    // The block confirmed one of the three tracked; one had left before.
    EXPECT_TRUE(AnyLineContains(log,
                                "Blockpolicy estimates updated by 1 of 1 block txs, since last block 3 of 3 "
                                "tracked, mempool map size 1,"));
    EXPECT_TRUE(SameRecords(Records(*manager), {{1, 0, 0}, {2, WeightOf(*txs[0]), WeightOf(*txs[0])}}));

    // A failed mempool load discards the recorded block statistics, here both records.
    manager->MempoolLoadFailed();
    EXPECT_TRUE(manager->GetMinedBlockStats().empty());
}

TEST(FeeEstimatorManager, FlushesWriteBothFiles)
{
    EstimatorNode env;
    const std::filesystem::path block_file{env.Dir() / "fees" / "block_policy_estimates.dat"};
    auto manager{MakeManager(env)};
    ManagerSim sim{*manager};
    sim.Run(ONE_RATE, 10);
    for (const bool at_shutdown : {false, true}) {
        // Both files are removed before each pass, so their presence afterwards proves that this
        // flush wrote them and not the previous one.
        std::filesystem::remove(block_file);
        std::filesystem::remove(env.StatsFile());
        if (at_shutdown) {
            manager->Flush();
        } else {
            manager->FlushEstimates();
        }
        EXPECT_TRUE(std::filesystem::exists(block_file)) << at_shutdown;
        // A byte-for-byte comparison, so it fixes the file layout as well as the contents: the
        // records of blocks 5 to 10 and the hash of block 10.
        EXPECT_EQ(test_fees::ReadBytes(env.StatsFile()),
                  test_fees::StatsFileBytes(1, sim.LastSix(), sim.LastHash()))
            << at_shutdown;
    }
    // A restart reads the block estimates back; the mempool statistics end
    // on a made-up block, not on the tip, so they are ignored.
    manager.reset();
    // From here on sim refers to a destroyed manager and must not be used again.
    auto again{MakeManager(env)};
    EXPECT_TRUE(again->GetMinedBlockStats().empty());
    EXPECT_EQ(again->EstimateRawFee(2, 0.95, EstimateHorizon::SHORT, nullptr), CFeeRate{BLOCK_RATE});
}

// ---- The manager behind the node's chain interface ------------------------

TEST(FeeEstimatorManagerInNode, ChainInterfaceAnswersFromTheManager)
{
    // Declared first because the manager, created later inside its context, points at the mempool
    // and chainman that the node owns.
    test_chainiface::InterfaceNode node;
    node.Extend(110);
    node::NodeContext& context{node.Context()};
    interfaces::Chain& chain{node.Chain()};

    // Without a manager the interface has nothing to say.
    EXPECT_FALSE(chain.estimateFeeRate(6, true).has_value());
    EXPECT_EQ(chain.getFeeEstimateMaxTarget(), 0u);

    context.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
        node.Dir() / "fees" / "block_policy_estimates.dat", false,
        node.Dir() / "fees" / "mempool_policy_estimator.dat", context.mempool.get(), context.chainman.get());
    // The manager learns of mempool and block events only through this registration, so the 110
    // blocks mined earlier leave no records.
    context.validation_signals->RegisterValidationInterface(context.fee_estimator_man.get());
    // Without this the mempool estimator would refuse to answer because the mempool is not loaded.
    context.mempool->SetInitialLoadFinished(true);
    EXPECT_EQ(chain.getFeeEstimateMaxTarget(), 1008u);
    const auto none{chain.estimateFeeRate(6, true)};
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().source, FeeSource::BlockPolicy);
    EXPECT_EQ(none.error().message, NO_BLOCK_ESTIMATE);

    // Leave initial block download so that connected blocks are reported.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 60});
    {
        // Sets the clock 60 seconds past the tip, so the tip counts as recent when the status is
        // recomputed. The lock is confined to this scope and released before the query below.
        MainLock lock{cs_main};
        context.chainman->UpdateIBDStatus();
    }
    ASSERT_FALSE(chain.inInitialBlockDownload());

    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    // Mines one block from the current mempool and returns it. cs_main is held only while the
    // template is built, not during ProcessNewBlock. SyncQueue then waits for queued
    // notifications, so the manager has seen the block when the lambda returns.
    const auto mine_template = [&] {
        std::unique_ptr<node::CBlockTemplate> tmpl;
        {
            MainLock lock{cs_main};
            tmpl = node::BlockAssembler{node.Current(), context.mempool.get(), BlockAssemblyOptions{}}
                       .CreateNewBlock();
        }
        EXPECT_NE(tmpl, nullptr);
        CBlock block{tmpl->block};
        test_block::Finalize(block, CChainParams::MakeRegTest({})->GetConsensus());
        const auto shared{std::make_shared<const CBlock>(block)};
        EXPECT_TRUE(context.chainman->ProcessNewBlock(shared, true, true, nullptr));
        node.SyncQueue();
        return shared;
    };
    // An empty block first: the estimator then tracks what enters at the tip.
    mine_template();
    const CTransactionRef spend{test_chainiface::InterfaceNode::Spend({{node.ConfirmedSpend(104), 0}}, 5000)};
    {
        MainLock lock{cs_main};
        const MempoolAcceptResult accepted{SubmitTransaction(*context.chainman, spend, false)};
        ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::VALID)
            << accepted.m_state.Describe();
    }
    const auto block{mine_template()};
    // The coinbase and the spend.
    ASSERT_EQ(block->vtx.size(), 2u);
    EXPECT_EQ(block->vtx[1]->GetHash(), spend->GetHash());
    EXPECT_TRUE(AnyLineContains(log, "Blockpolicy estimates updated by 1 of 1 block txs"));

    const auto records{context.fee_estimator_man->GetMinedBlockStats()};
    // The chain stood at height 110, so the two mined blocks are 111 and 112. Block 111 holds only
    // a coinbase and has weight 0, which shows that the coinbase is left out of the recorded
    // weight.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].block_height, 111u);
    EXPECT_EQ(records[0].block_weight, 0u);
    EXPECT_EQ(records[1].block_height, 112u);
    EXPECT_EQ(records[1].block_weight, WeightOf(*spend));
    EXPECT_EQ(records[1].mempool_txs_weight, WeightOf(*spend));

    // The interface's answer is the manager's.
    const auto direct{context.fee_estimator_man->GetFeeRateEstimate(2, false)};
    const auto through{chain.estimateFeeRate(2, false)};
    // Two blocks may be too little data for an estimate, so the test does not demand one. It
    // requires only that both paths agree on success or failure and, on failure, give the same
    // message.
    ASSERT_EQ(direct.has_value(), through.has_value());
    if (!direct.has_value()) {
        EXPECT_EQ(direct.error().message, through.error().message);
    }

    // The order matters: unregister so no new events are sent to the manager, drain the queue so
    // pending callbacks finish, and only then destroy it.
    context.validation_signals->RemoveValidationInterface(context.fee_estimator_man.get());
    node.SyncQueue();
    context.fee_estimator_man.reset();
    // The mock time is process-wide state, so it is cleared for tests that run later.
    SetMockTime(std::chrono::seconds{0});
}

} // namespace
