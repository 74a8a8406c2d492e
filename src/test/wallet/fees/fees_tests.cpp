#include <wallet/fees/fees.h>

#include <common/texts/messages.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/fee_estimator_node.h>
#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/coincontrol/coincontrol.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

using wallet::CCoinControl;
using wallet::FeeReason;
using wallet::ResolvedFeeRate;

namespace {

// The node's rates in these tests: the required rate is the relay rate
// (above the wallet's default minimum), the dust rate sits between.
constexpr CAmount RELAY_RATE{2000};
constexpr CAmount DUST_RATE{3000};

/** A wallet on a regtest node whose relay and dust rates are the ones above;
 *  the node has no fee estimator until a test gives it one. */
class WalletFeeRates : public ::testing::Test
{
protected:
    WalletFeeRates()
        : m_node{[](kernel::MemPoolOptions& opts) {
              opts.min_relay_fee_rate = CFeeRate{RELAY_RATE};
              opts.dust_relay_fee_rate = CFeeRate{DUST_RATE};
          }},
          m_file{"", &m_node.Chain()}
    {
        m_node.Extend(110);
    }
    ~WalletFeeRates() override { m_node.Context().fee_estimator_man.reset(); }

    wallet::CWallet& Wallet() { return m_file.Wallet(); }
    interfaces::Chain& Chain() { return m_node.Chain(); }

    /** Gives the node a fee estimator manager with no data yet. */
    FeeRateEstimatorManager& AddEstimator()
    {
        node::NodeContext& context{m_node.Context()};
        context.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
            m_node.Dir() / "fees" / "block_policy_estimates.dat", false,
            m_node.Dir() / "fees" / "mempool_policy_estimator.dat", context.mempool.get(),
            context.chainman.get());
        context.mempool->SetInitialLoadFinished(true);
        return *context.fee_estimator_man;
    }

    /** Feeds the manager `blocks` made-up blocks in which every transaction
     *  pays `fee_per_kvb` and confirms in the block after it entered. */
    void FeedEstimator(FeeRateEstimatorManager& manager, CAmount fee_per_kvb, unsigned int blocks)
    {
        const CAmount fee{fee_per_kvb * test_fees::SIM_VSIZE / 1000};
        std::vector<RemovedMempoolTransactionInfo> waiting;
        for (unsigned int i = 0; i < blocks; ++i) {
            ++m_sim_height;
            std::vector<CTransactionRef> txs;
            for (const auto& r : waiting)
                txs.push_back(r.m_tx);
            manager.MempoolTransactionsRemovedForBlock(test_fees::MadeUpBlock(txs, m_sim_height), waiting,
                                                       m_sim_height);
            waiting.clear();
            for (int n = 0; n < 4; ++n) {
                const CTransactionRef tx{test_fees::MakeUniqueTx(m_next_id++)};
                manager.TransactionAddedToMempool(test_fees::TrackableInfo(tx, fee, m_sim_height), 0);
                waiting.push_back({tx, fee, test_fees::SIM_VSIZE, m_sim_height});
            }
        }
    }

    /** Raises the mempool's rolling minimum by evicting a paying transaction;
     *  returns the new minimum. */
    CFeeRate RaiseMempoolMinimum(CAmount fee)
    {
        const CTransactionRef spend{
            test_chainiface::InterfaceNode::Spend({{m_node.ConfirmedSpend(104), 0}}, fee)};
        {
            MainLock lock{cs_main};
            const MempoolAcceptResult accepted{SubmitTransaction(*m_node.Context().chainman, spend, false)};
            EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::VALID)
                << accepted.m_state.Describe();
            m_node.Pool().TrimToSize(0);
        }
        return Chain().getMempoolMinFeeRate();
    }

    test_chainiface::InterfaceNode m_node;
    wallet_test::WalletFile m_file;
    unsigned int m_sim_height{110};
    uint32_t m_next_id{1};
};

void ExpectResolved(const ResolvedFeeRate& got, const CFeeRate& rate, FeeReason reason,
                    std::optional<int> target = std::nullopt)
{
    EXPECT_EQ(got.feerate, rate) << got.feerate.FormatText() << " vs " << rate.FormatText();
    EXPECT_EQ(FeeSourceDescription(got.reason), FeeSourceDescription(reason));
    EXPECT_EQ(got.returned_target, target);
}

TEST_F(WalletFeeRates, RequiredRateIsTheHigherOfMinimumAndRelay)
{
    // The default minimum (1000) is below the relay rate.
    EXPECT_EQ(wallet::RequiredWalletFeeRate(Wallet()), CFeeRate{RELAY_RATE});
    EXPECT_EQ(wallet::RequiredWalletFee(Wallet(), 250), 500);
    Wallet().m_min_tx_fee = CFeeRate{3000};
    EXPECT_EQ(wallet::RequiredWalletFeeRate(Wallet()), CFeeRate{3000});
    // Equal rates: the wallet's own pair is returned, not the relay's.
    Wallet().m_min_tx_fee = CFeeRate{2, 1};
    const CFeeRate equal{wallet::RequiredWalletFeeRate(Wallet())};
    EXPECT_EQ(equal.GetFee(), 2);
    EXPECT_EQ(equal.GetSize(), 1);
    // The fee is rounded up: 3.001 pellions for one vbyte ask for 4.
    Wallet().m_min_tx_fee = CFeeRate{3001};
    EXPECT_EQ(wallet::RequiredWalletFee(Wallet(), 1), 4);
}

TEST_F(WalletFeeRates, ExplicitRates)
{
    struct Case
    {
        CFeeRate explicit_rate;
        bool forced;
        CFeeRate expected;
        FeeReason reason;
    };
    const std::vector<Case> cases{
        {CFeeRate{1000}, false, CFeeRate{RELAY_RATE}, FeeReason::RequiredMinimum},
        {CFeeRate{1000}, true, CFeeRate{1000}, FeeReason::UserSpecified},
        {CFeeRate{0}, true, CFeeRate{0}, FeeReason::UserSpecified},
        {CFeeRate{RELAY_RATE}, false, CFeeRate{RELAY_RATE}, FeeReason::UserSpecified},
        {CFeeRate{4, 2}, false, CFeeRate{4, 2}, FeeReason::UserSpecified},
        {CFeeRate{1999, 1000}, false, CFeeRate{RELAY_RATE}, FeeReason::RequiredMinimum},
        {CFeeRate{25000}, false, CFeeRate{25000}, FeeReason::UserSpecified},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        CCoinControl cc;
        cc.m_fee_rate = cases[i].explicit_rate;
        cc.m_fee_rate_forced = cases[i].forced;
        cc.m_conf_target = 3; // ignored with an explicit rate
        ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), cases[i].expected, cases[i].reason);
    }
}

TEST_F(WalletFeeRates, WithoutEstimatorTheFallbackDecides)
{
    CCoinControl cc;
    // The default fallback is disabled: a zero rate with the setting's size.
    const ResolvedFeeRate disabled{wallet::ResolveWalletFeeRate(Wallet(), cc)};
    ExpectResolved(disabled, CFeeRate{0}, FeeReason::Fallback);
    EXPECT_EQ(disabled.feerate.GetSize(), 1000);
    EXPECT_EQ(disabled.GetFee(500), 0);

    Wallet().m_fallback_fee = CFeeRate{5000};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), CFeeRate{5000}, FeeReason::Fallback);
    Wallet().m_fallback_fee = CFeeRate{1500};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), CFeeRate{RELAY_RATE},
                   FeeReason::RequiredMinimum);

    // The discard rate: the setting when it is above the dust rate, else the
    // dust rate.
    EXPECT_EQ(wallet::ResolveDiscardFeeRate(Wallet()), CFeeRate{10000});
    Wallet().m_discard_fee = CFeeRate{1000};
    EXPECT_EQ(wallet::ResolveDiscardFeeRate(Wallet()), CFeeRate{DUST_RATE});
}

TEST_F(WalletFeeRates, EstimatorWithoutDataFallsBack)
{
    AddEstimator();
    const auto answer{Chain().estimateFeeRate(6, true)};
    ASSERT_FALSE(answer.has_value());
    CCoinControl cc;
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), CFeeRate{0}, FeeReason::Fallback);
    Wallet().m_fallback_fee = CFeeRate{7000};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), CFeeRate{7000}, FeeReason::Fallback);
    Wallet().m_discard_fee = CFeeRate{2500};
    EXPECT_EQ(wallet::ResolveDiscardFeeRate(Wallet()), CFeeRate{DUST_RATE});
}

TEST_F(WalletFeeRates, EstimatesAndTheirFloors)
{
    FeedEstimator(AddEstimator(), 8000, 40);
    Wallet().m_fallback_fee = CFeeRate{5000};

    struct Case
    {
        std::optional<uint32_t> target;
        FeeEstimateMode mode;
        std::optional<bool> replaceable;
        bool wallet_rbf;
        bool conservative; //!< the estimate the wallet should ask for
    };
    const std::vector<Case> cases{
        {std::nullopt, FeeEstimateMode::Unset, std::nullopt, true, false},
        {std::nullopt, FeeEstimateMode::Unset, std::nullopt, false, true},
        {3, FeeEstimateMode::Unset, true, false, false},
        {3, FeeEstimateMode::Unset, false, true, true},
        {1, FeeEstimateMode::Economical, false, false, false},
        {12, FeeEstimateMode::Conservative, true, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c{cases[i]};
        CCoinControl cc;
        cc.m_conf_target = c.target;
        cc.m_estimate_mode = c.mode;
        cc.m_replaceable = c.replaceable;
        Wallet().m_wallet_rbf = c.wallet_rbf;
        const auto answer{
            Chain().estimateFeeRate(c.target.value_or(Wallet().m_tx_confirm_target), c.conservative)};
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        ASSERT_GE(answer->feerate, CFeeRate{RELAY_RATE});
        ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), answer->feerate, FeeReason::Estimator,
                       answer->target);
    }
    // The target reported is the estimator's, which need not be the one asked.
    CCoinControl one;
    one.m_conf_target = 1;
    const auto reported{Chain().estimateFeeRate(1, false)};
    ASSERT_TRUE(reported.has_value());
    EXPECT_NE(reported->target, 1);
    EXPECT_EQ(wallet::ResolveWalletFeeRate(Wallet(), one).returned_target, reported->target);

    // An estimate below the required rate is raised to it.
    Wallet().m_min_tx_fee = CFeeRate{9000};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), one), CFeeRate{9000}, FeeReason::RequiredMinimum);
    Wallet().m_min_tx_fee = CFeeRate{1000};

    // Discard: an estimate below the setting replaces it (then raised to the
    // dust rate); a setting below the estimate stays.
    const auto longest{Chain().estimateFeeRate(Chain().getFeeEstimateMaxTarget(), false)};
    ASSERT_TRUE(longest.has_value()) << longest.error().message;
    const CFeeRate estimate{longest->feerate};
    ASSERT_LT(estimate, CFeeRate{10000});
    const CFeeRate dust{DUST_RATE};
    EXPECT_EQ(wallet::ResolveDiscardFeeRate(Wallet()), estimate > dust ? estimate : dust);
    // A setting below both: the dust rate still holds.
    Wallet().m_discard_fee = CFeeRate{estimate.GetFee() - 1, estimate.GetSize()};
    EXPECT_EQ(wallet::ResolveDiscardFeeRate(Wallet()), dust);
}

TEST_F(WalletFeeRates, MempoolMinimum)
{
    FeedEstimator(AddEstimator(), 8000, 40);
    const CFeeRate mempool_min{RaiseMempoolMinimum(100000)};
    ASSERT_GT(mempool_min, CFeeRate{8000});
    CCoinControl cc;
    cc.m_conf_target = 2;
    // The estimate is below the mempool minimum: raised, target dropped.
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), mempool_min, FeeReason::MempoolMinimum);
    // ...and then still raised to a higher required rate.
    Wallet().m_min_tx_fee = CFeeRate{mempool_min.GetFee() * 1000 / mempool_min.GetSize() + 1000};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), Wallet().m_min_tx_fee,
                   FeeReason::RequiredMinimum);
    Wallet().m_min_tx_fee = CFeeRate{1000};

    // A forced explicit rate ignores the mempool minimum.
    CCoinControl forced;
    forced.m_fee_rate = CFeeRate{3000};
    forced.m_fee_rate_forced = true;
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), forced), CFeeRate{3000}, FeeReason::UserSpecified);
}

TEST_F(WalletFeeRates, DisabledFallbackIgnoresTheMempoolMinimum)
{
    const CFeeRate mempool_min{RaiseMempoolMinimum(100000)};
    ASSERT_GT(mempool_min, CFeeRate{0});
    CCoinControl cc;
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), CFeeRate{0}, FeeReason::Fallback);
    Wallet().m_fallback_fee = CFeeRate{2500};
    ExpectResolved(wallet::ResolveWalletFeeRate(Wallet(), cc), mempool_min, FeeReason::MempoolMinimum);
}

TEST(ResolvedFeeRateFee, RoundsUp)
{
    const ResolvedFeeRate rate{CFeeRate{1500}, FeeReason::Fallback, std::nullopt};
    EXPECT_EQ(rate.GetFee(1), 2);
    EXPECT_EQ(rate.GetFee(2), 3);
    EXPECT_EQ(rate.GetFee(0), 0);
    const ResolvedFeeRate empty{CFeeRate{5, 0}, FeeReason::Fallback, std::nullopt};
    EXPECT_EQ(empty.GetFee(1), 0);
    EXPECT_EQ(empty.GetFee(100000), 0);
}

} // namespace
