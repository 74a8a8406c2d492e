#include <node/rpc/blockchain_commands.h>

#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chain_interface_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

namespace {

using test_chainiface::InterfaceNode;

/** Tips and statuses of index entries the test sets up by hand, beside a
 *  real active chain: the status rules read only the entry's own status
 *  word and chain transaction count. */
class ChainTipsTest : public ::testing::Test
{
protected:
    ChainTipsTest() { m_chain.Extend(6); }

    /** A header on `parent` with the given status word and chain
     *  transaction count; `nonce` tells siblings apart. */
    CBlockIndex* Entry(const CBlockIndex& parent, uint32_t status, uint64_t chain_txs, uint32_t nonce)
    {
        CBlockHeader header{parent.ToBlockHeader()};
        header.hashPrevBlock = parent.GetBlockHash();
        header.nNonce = nonce;
        MainLock lock{cs_main};
        CBlockIndex* best{m_chain.Context().chainman->m_best_header};
        CBlockIndex* entry{m_chain.BlockMan().InsertBlockHeader(header, best)};
        entry->nStatus = status;
        entry->m_chain_tx_count = chain_txs;
        return entry;
    }

    UniValue Tips()
    {
        JSONRPCRequest request;
        request.context = std::any{&m_chain.Context()};
        return getchaintips().HandleRequest(request);
    }

    /** (height, hash, branchlen, status) of every reported tip, in order. */
    std::vector<std::string> Rows()
    {
        std::vector<std::string> rows;
        const UniValue tips{Tips()};
        for (size_t i = 0; i < tips.size(); ++i) {
            const UniValue& tip{tips[i]};
            rows.push_back(tip["height"].to_json() + " " + tip["hash"].get_str() + " " +
                           tip["branchlen"].to_json() + " " + tip["status"].get_str());
        }
        return rows;
    }

    static std::string Row(const CBlockIndex& entry, int branchlen, const std::string& status)
    {
        return std::to_string(entry.nHeight) + " " + entry.GetBlockHash().HexText() + " " +
               std::to_string(branchlen) + " " + status;
    }

    CBlockIndex* Active(int height)
    {
        MainLock lock{cs_main};
        return m_chain.Current().m_chain[height];
    }

    InterfaceNode m_chain;
};

TEST_F(ChainTipsTest, StatusOfEachKindOfBranchTip)
{
    struct Case
    {
        uint32_t status;
        uint64_t chain_txs;
        const char* expected;
    };
    const Case cases[]{
        // Failure wins over every validity level and transaction count.
        {BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_FAILED_VALID, 10, "invalid"},
        {BLOCK_VALID_TREE | BLOCK_FAILED_VALID, 0, "invalid"},
        {BLOCK_VALID_TREE, 0, "headers-only"},
        {BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA, 0, "headers-only"},
        {BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA, 10, "valid-fork"},
        {BLOCK_VALID_CHAIN | BLOCK_HAVE_DATA, 10, "valid-headers"},
        {BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA, 10, "valid-headers"},
        {BLOCK_VALID_TREE, 10, "valid-headers"},
        // Counted transactions below the tree level: a state no help names.
        {0, 10, "unknown"},
    };
    uint32_t nonce{1000};
    for (const Case& c : cases) {
        CBlockIndex* tip{Entry(*Active(3), c.status, c.chain_txs, ++nonce)};
        const std::vector<std::string> rows{Rows()};
        // Each case's tip is a sibling of the earlier ones, which stay tips.
        EXPECT_NE(std::find(rows.begin(), rows.end(), Row(*tip, 1, c.expected)), rows.end()) << c.expected;
    }
}

TEST_F(ChainTipsTest, OrderBranchLengthsAndInnerEntries)
{
    // A three-entry branch off height 1 (only its end is a tip), a branch
    // above the active tip, and two siblings of equal height.
    CBlockIndex* inner{Entry(*Active(1), BLOCK_VALID_TREE, 0, 1)};
    CBlockIndex* inner2{Entry(*inner, BLOCK_VALID_TREE, 0, 2)};
    CBlockIndex* long_end{Entry(*inner2, BLOCK_VALID_TREE, 0, 3)};
    CBlockIndex* above{Entry(*Active(6), BLOCK_VALID_TREE, 0, 4)};
    CBlockIndex* sibling_a{Entry(*Active(4), BLOCK_VALID_TREE, 0, 5)};
    CBlockIndex* sibling_b{Entry(*Active(4), BLOCK_VALID_TREE, 0, 6)};
    const bool a_first{sibling_a < sibling_b};

    const std::vector<std::string> expected{
        Row(*above, 1, "headers-only"),
        Row(*Active(6), 0, "active"),
        Row(a_first ? *sibling_a : *sibling_b, 1, "headers-only"),
        Row(a_first ? *sibling_b : *sibling_a, 1, "headers-only"),
        Row(*long_end, 3, "headers-only"),
    };
    EXPECT_EQ(Rows(), expected);
}

TEST_F(ChainTipsTest, ActiveTipAloneWithoutBranches)
{
    EXPECT_EQ(Rows(), std::vector<std::string>{Row(*Active(6), 0, "active")});
    const UniValue tips{Tips()};
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].member_names(), (std::vector<std::string>{"height", "hash", "branchlen", "status"}));
}

} // namespace
