/*
 * Checks what interfaces::Chain answers about the mempool, fees, limits and node state. The
 * fixture builds a node, mines blocks and submits a parent and then its child; the tests query
 * through m_chain and compare with fees they chose themselves or sizes read from the pool. A
 * derived fixture runs the same setup with tighter options, so the same query can be seen to pass
 * under one configuration and fail under the other. Two further tests stand outside the fixture:
 * one asks a chain made from an empty context, the other changes clock, import and shutdown state
 * and watches the answers follow.
 */
#include <node/interfaces/chain.h>

#include <common/policy/feerate.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/rbf.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/chain_interface_node.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using test_chainiface::InterfaceNode;

namespace {

// Equals 0xfffffffd, the highest sequence number that still signals replaceability under BIP 125.
constexpr uint32_t SIGNAL_RBF{CTxIn::SEQUENCE_FINAL - 2};
// Equals 0xfffffffe, one above the signalling range, so an input carrying it does not opt in to
// replacement.
constexpr uint32_t NO_RBF{CTxIn::SEQUENCE_FINAL - 1};

/** A node of 110 blocks whose mempool holds a parent that signals
 *  replaceability and its child, which does not. */
class ChainMempoolTest : public ::testing::Test
{
protected:
    // The options callback is handed to the node's constructor, so a derived fixture can only
    // influence the mempool this way, not from its own constructor body.
    explicit ChainMempoolTest(const std::function<void(kernel::MemPoolOptions&)>& options = {})
        : m_node{options}
    {
        m_node.Extend(110);
        // Pays a fee of 200 and has two outputs: the child takes output 0, and output 1 stays
        // unspent for the bump fee test.
        m_parent = InterfaceNode::Spend({{m_node.ConfirmedSpend(104), 0}}, 200, SIGNAL_RBF, 2);
        m_child = InterfaceNode::Spend({{m_parent, 0}}, 30000, NO_RBF);
        // The order matters: the child spends an output of the parent, which has to be in the pool
        // before the child can be accepted.
        Add(m_parent);
        Add(m_child);
    }

    // ASSERT_EQ needs a function returning void, which a constructor is not. A failure here ends
    // only this helper; the caller carries on.
    void Add(const CTransactionRef& tx)
    {
        MainLock lock{cs_main};
        const MempoolAcceptResult result{SubmitTransaction(*m_node.Context().chainman, tx, false)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.Describe();
    }
    // The transaction must already be in the pool, because the entry is dereferenced straight
    // away.
    int64_t VSize(const CTransactionRef& tx)
    {
        LockGuard lock{m_node.Pool().m_mutex};
        return m_node.Pool().GetEntry(tx->GetHash())->GetTxSize();
    }

    InterfaceNode m_node;
    // Initialised from m_node, so it has to stay declared after it.
    interfaces::Chain& m_chain{m_node.Chain()};
    CTransactionRef m_parent;
    CTransactionRef m_child;
};

TEST_F(ChainMempoolTest, ReplaceabilityFollowsTheAncestry)
{
    EXPECT_EQ(m_chain.checkReplaceability(*m_parent), RBFTransactionState::REPLACEABLE);
    // The child does not signal, but its in-mempool parent does.
    EXPECT_EQ(m_chain.checkReplaceability(*m_child), RBFTransactionState::REPLACEABLE);
    const CTransactionRef lone{InterfaceNode::Spend({{m_node.ConfirmedSpend(106), 0}}, 300, NO_RBF)};
    // Not yet submitted and not signalling, so nothing can be concluded. Once it is in the pool,
    // its ancestry is known to hold no signal and the answer becomes FINAL.
    EXPECT_EQ(m_chain.checkReplaceability(*lone), RBFTransactionState::UNKNOWN);
    Add(lone);
    EXPECT_EQ(m_chain.checkReplaceability(*lone), RBFTransactionState::FINAL);
}

TEST_F(ChainMempoolTest, PresenceDescendantsAndAncestry)
{
    EXPECT_TRUE(m_chain.hasMempoolTransaction(m_parent->GetHash()));
    EXPECT_TRUE(m_chain.hasMempoolDescendants(m_parent->GetHash()));
    EXPECT_FALSE(m_chain.hasMempoolDescendants(m_child->GetHash()));
    // This is the transaction the parent spends. Being confirmed, it is not in the pool, and
    // having a spender there does not give it descendants.
    const Txid confirmed{m_node.ConfirmedSpend(104)->GetHash()};
    EXPECT_FALSE(m_chain.hasMempoolTransaction(confirmed));
    EXPECT_FALSE(m_chain.hasMempoolDescendants(confirmed));

    // The counts start at 9 so that a call which failed to write them would be noticed.
    size_t ancestors{9}, cluster{9}, size{0};
    CAmount fees{0};
    m_chain.getMempoolAncestry(m_child->GetHash(), ancestors, cluster, &size, &fees);
    // The count includes the transaction itself: the child plus its parent.
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 2u);
    EXPECT_EQ(size, static_cast<size_t>(VSize(m_parent) + VSize(m_child)));
    // The sum over both transactions: 200 from the parent and 30000 from the child.
    EXPECT_EQ(fees, 30200);

    // For a transaction outside the pool the two counts are set to zero, while size and fees keep
    // whatever the caller had put there.
    size = 77;
    fees = 88;
    m_chain.getMempoolAncestry(confirmed, ancestors, cluster, &size, &fees);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(fees, 88);
}

TEST_F(ChainMempoolTest, BumpFeesOfUnconfirmedOutputs)
{
    // A rate per 1000 virtual bytes, so 5 per byte. The 30200 paid by parent and child together
    // would cover 6040 bytes at this rate.
    const CFeeRate target{5000};
    const COutPoint parent_out{m_parent->GetHash(), 1};
    const COutPoint confirmed_out{m_node.ConfirmedSpend(107)->GetHash(), 0};
    // The child pays enough for both at the target, so the parent is mined
    // with it and its other output needs no bump.
    auto bumps{m_chain.computeOutpointBumpFees({parent_out, confirmed_out, parent_out}, target)};
    // Three outpoints were passed but parent_out occurs twice, and the result is keyed by
    // outpoint.
    ASSERT_EQ(bumps.size(), 2u);
    EXPECT_EQ(bumps.at(parent_out), 0);
    EXPECT_EQ(bumps.at(confirmed_out), 0);

    // A parent alone below the target must be lifted to it.
    const CTransactionRef low{InterfaceNode::Spend({{m_node.ConfirmedSpend(108), 0}}, 150)};
    Add(low);
    const COutPoint low_out{low->GetHash(), 0};
    bumps = m_chain.computeOutpointBumpFees({low_out}, target);
    // The bump is the fee due at the target less the 150 already paid. A size of 110, for
    // instance, would give 550 - 150 = 400.
    EXPECT_EQ(bumps.at(low_out), target.FeeForSize(static_cast<int32_t>(VSize(low))) - 150);
    // The parent's output adds nothing, as its bump is zero, so the combined fee equals the one
    // for low_out alone.
    EXPECT_EQ(m_chain.computeCombinedBumpFee({low_out, parent_out}, target),
              target.FeeForSize(static_cast<int32_t>(VSize(low))) - 150);
}

TEST_F(ChainMempoolTest, RelayRatesAndLimitsComeFromTheMempoolOptions)
{
    uint32_t ancestors{0}, descendants{0};
    m_chain.getMempoolChainLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25u);
    EXPECT_EQ(descendants, 25u);
    EXPECT_EQ(m_chain.getMinRelayFeeRate(), CFeeRate{100});
    EXPECT_EQ(m_chain.getDustRelayFeeRate(), CFeeRate{3000});
    // The pool's own minimum is reported separately from the relay minimum: it is zero here
    // although the latter is 100.
    EXPECT_EQ(m_chain.getMempoolMinFeeRate(), CFeeRate{});
    // The candidate would make a cluster of three. It is only checked, not submitted, so the pool
    // stays as it was.
    EXPECT_TRUE(m_chain.checkClusterLimits(InterfaceNode::Spend({{m_child, 0}}, 500)));
}

class SmallClusterTest : public ChainMempoolTest
{
protected:
    SmallClusterTest()
        : ChainMempoolTest{[](kernel::MemPoolOptions& opts) {
              // Exactly filled by the fixture's parent and child: the base constructor can still
              // add both, and a third member is one too many.
              opts.cluster_limits.max_cluster_count = 2;
              // Differs from the descendant limit below, so that swapped outputs of
              // getMempoolChainLimits would show up.
              opts.cluster_limits.max_ancestor_count = 7;
              opts.cluster_limits.max_descendant_count = 9;
              opts.min_relay_fee_rate = CFeeRate{250};
              opts.incremental_relay_fee_rate = CFeeRate{150};
              opts.dust_relay_fee_rate = CFeeRate{4000};
          }}
    {}
};

TEST_F(SmallClusterTest, ClusterLimitAndConfiguredRates)
{
    const auto result{m_chain.checkClusterLimits(InterfaceNode::Spend({{m_child, 0}}, 500))};
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorMessage(result).untranslated, "too many unconfirmed transactions in cluster");
    // Spending a confirmed output starts a new cluster of one, so the full cluster next to it does
    // not count.
    EXPECT_TRUE(m_chain.checkClusterLimits(InterfaceNode::Spend({{m_node.ConfirmedSpend(109), 0}}, 500)));
    uint32_t ancestors{0}, descendants{0};
    m_chain.getMempoolChainLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 7u);
    EXPECT_EQ(descendants, 9u);
    EXPECT_EQ(m_chain.getMinRelayFeeRate(), CFeeRate{250});
    EXPECT_EQ(m_chain.getIncrementalRelayFeeRate(), CFeeRate{150});
    EXPECT_EQ(m_chain.getDustRelayFeeRate(), CFeeRate{4000});
}

TEST(ChainWithoutMempool, NeutralAnswers)
{
    node::NodeContext context;
    // The chain hands back a pointer to this very context at the end of the test, so the context
    // is declared first and outlives it.
    const auto chain{interfaces::MakeChain(context)};
    CMutableTransaction signalling;
    signalling.vin.emplace_back(COutPoint{}, CScript{}, SIGNAL_RBF);
    CMutableTransaction final_tx;
    final_tx.vin.emplace_back(COutPoint{}, CScript{}, NO_RBF);
    // Without a pool only the transaction's own sequence numbers can decide. A signal is
    // conclusive; its absence is not, since ancestors cannot be examined.
    EXPECT_EQ(chain->checkReplaceability(CTransaction{signalling}), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(chain->checkReplaceability(CTransaction{final_tx}), RBFTransactionState::UNKNOWN);
    EXPECT_FALSE(chain->hasMempoolTransaction(Txid{}));
    EXPECT_FALSE(chain->hasMempoolDescendants(Txid{}));
    size_t ancestors{5}, cluster{5}, size{3};
    // The fees pointer may be null, and the size keeps its 3 because there is no entry to take it
    // from.
    chain->getMempoolAncestry(Txid{}, ancestors, cluster, &size, nullptr);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(size, 3u);

    const COutPoint out{Txid{}, 3};
    const auto bumps{chain->computeOutpointBumpFees({out, out}, CFeeRate{1000})};
    // The repeated outpoint collapses into one entry, with a bump of zero.
    EXPECT_EQ(bumps, (std::map<COutPoint, CAmount>{{out, 0}}));
    EXPECT_EQ(chain->computeCombinedBumpFee({out}, CFeeRate{1000}), CAmount{0});
    uint32_t ancestor_limit{0}, descendant_limit{0};
    chain->getMempoolChainLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);
    EXPECT_TRUE(chain->checkClusterLimits(MakeTransactionRef(final_tx)));
    EXPECT_EQ(chain->getMempoolMinFeeRate(), CFeeRate{});
    EXPECT_EQ(chain->getMinRelayFeeRate(), CFeeRate{100});
    EXPECT_EQ(chain->getIncrementalRelayFeeRate(), CFeeRate{100});
    EXPECT_EQ(chain->getDustRelayFeeRate(), CFeeRate{3000});

    // No fee estimator: an empty failure.
    const auto estimate{chain->estimateFeeRate(6, true)};
    ASSERT_FALSE(estimate.has_value());
    EXPECT_EQ(estimate.error().feerate, CFeeRate{0});
    EXPECT_EQ(estimate.error().target, 0);
    EXPECT_TRUE(estimate.error().message.empty());
    EXPECT_EQ(chain->getFeeEstimateMaxTarget(), 0u);
    EXPECT_EQ(chain->getNodeContext(), &context);
}

TEST(ChainNodeState, BroadcastReadinessShutdownAndMessages)
{
    InterfaceNode node;
    node.Extend(3);
    interfaces::Chain& chain{node.Chain()};
    // An old regtest tip keeps the node in initial block download.
    EXPECT_TRUE(chain.inInitialBlockDownload());
    EXPECT_FALSE(chain.canBroadcastTransactions());
    // Puts the clock one minute after the tip's time, which makes the tip recent enough to leave
    // initial block download.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 60});
    {
        MainLock lock{cs_main};
        node.Context().chainman->UpdateIBDStatus();
    }
    EXPECT_FALSE(chain.inInitialBlockDownload());
    EXPECT_TRUE(chain.canBroadcastTransactions());
    // Importing and unindexed block files are tried one at a time, each put back before the next,
    // so each is shown to block broadcasting by itself.
    node.BlockMan().m_importing = true;
    EXPECT_FALSE(chain.canBroadcastTransactions());
    node.BlockMan().m_importing = false;
    node.BlockMan().m_files_indexed = false;
    EXPECT_FALSE(chain.canBroadcastTransactions());
    node.BlockMan().m_files_indexed = true;
    // Zero returns to the real clock. The mock time is global and would otherwise carry over into
    // later tests.
    SetMockTime(std::chrono::seconds{0});

    EXPECT_FALSE(chain.currentChainIsFromSnapshot());
    EXPECT_FALSE(chain.isShutdownRequested());
    node.Context().shutdown_signal->Raise();
    EXPECT_TRUE(chain.isShutdownRequested());

    std::vector<std::string> seen;
    auto message_slot{g_ui_signals.InitMessage.attach_slot([&](const std::string& m) { seen.push_back(m); })};
    auto progress_slot{
        g_ui_signals.ShowProgress.attach_slot([&](const std::string& title, int percent, bool resume) {
            seen.push_back(title + " " + std::to_string(percent) + (resume ? " resumable" : ""));
        })};
    chain.showInitMessage("Loading wallet…");
    chain.showProgressUpdate("Rescanning", 40, true);
    EXPECT_EQ(seen, (std::vector<std::string>{"Loading wallet…", "Rescanning 40 resumable"}));
    // The slots hold a reference to the local vector but hang on global signals, so they must be
    // detached before it goes out of scope.
    message_slot.disconnect();
    progress_slot.disconnect();
}

} // namespace
