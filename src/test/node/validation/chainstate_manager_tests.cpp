#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate_load.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;

class ChainstateManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NodeSettings settings;
        // The cases below point the best header at entries the block tree's
        // own check would not pick.
        settings.check_block_index = 0;
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", *m_params, settings);
        const auto [status, message]{m_node->Load()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    }

    //! Stores `count` blocks on `prev` without connecting them; `extra`
    //! tells them apart from other blocks at the same heights.
    std::vector<CBlockIndex*> StoreOn(const CBlockIndex& prev, int count, CAmount extra)
    {
        std::vector<CBlockIndex*> out;
        const CBlockIndex* parent{&prev};
        for (int i = 0; i < count; ++i) {
            BlockValidationState state;
            CBlockIndex* index{m_node->Accept(m_node->Make(*parent, extra), state)};
            EXPECT_NE(index, nullptr) << state.Describe();
            if (index == nullptr) break;
            out.push_back(index);
            parent = index;
        }
        return out;
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    std::unique_ptr<Node> m_node;
};

TEST_F(ChainstateManagerTest, BlocksAheadOfTipCountsOnlyAHeaderThatExtendsTheTip)
{
    m_node->Extend(3);
    CBlockIndex* tip{m_node->Tip()};
    ASSERT_EQ(tip->nHeight, 3);
    const std::vector<CBlockIndex*> ahead{StoreOn(*tip, 2, 0)};
    ASSERT_EQ(ahead.size(), 2u);
    // A stored extension of the tip became the best header by itself.
    EXPECT_EQ(m_node->chainman->BlocksAheadOfTip(), 2);

    // A branch from height 2 that outweighs the tip and the extension.
    const std::vector<CBlockIndex*> fork{StoreOn(*tip->GetAncestor(2), 4, 1)};
    ASSERT_EQ(fork.size(), 4u);
    {
        MainLock lock{cs_main};
        EXPECT_EQ(m_node->chainman->m_best_header, fork.back());
    }
    EXPECT_EQ(m_node->chainman->BlocksAheadOfTip(), std::nullopt);

    // A branch from height 1 that stays below the tip's work.
    const std::vector<CBlockIndex*> light{StoreOn(*tip->GetAncestor(1), 1, 2)};
    ASSERT_EQ(light.size(), 1u);
    ASSERT_LT(light[0]->nChainWork, tip->nChainWork);

    struct Case
    {
        std::string name;
        CBlockIndex* best_header;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        {"no best header", nullptr, std::nullopt},
        {"the tip itself", tip, std::nullopt},
        {"one ahead on the tip's chain", ahead[0], 1},
        {"two ahead on the tip's chain", ahead[1], 2},
        {"ahead with more work on a fork", fork.back(), std::nullopt},
        {"as much work as the tip on a fork", fork[0], std::nullopt},
        {"one ahead of the tip's height on a fork", fork[1], std::nullopt},
        {"less work on a fork", light[0], std::nullopt},
        {"less work below the tip", tip->pprev, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            MainLock lock{cs_main};
            m_node->chainman->m_best_header = c.best_header;
        }
        EXPECT_EQ(m_node->chainman->BlocksAheadOfTip(), c.expected);
        // The block-template wait reads the same count.
        EXPECT_EQ(m_node->chainman->BestHeaderLead(), c.expected);
    }
    MainLock lock{cs_main};
    m_node->chainman->m_best_header = fork.back();
}

} // namespace
