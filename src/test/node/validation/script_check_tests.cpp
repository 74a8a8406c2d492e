#include <node/validation/script_check.h>

#include <consensus/script/script_error.h>
#include <node/coins/coinscache.h>
#include <test/fixtures/chain_builder.h>
#include <test/fixtures/coins_test_util.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using coins_test::OutpointOf;

constexpr script_verify_flags BLOCK_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
constexpr CAmount VALUE{5 * COIN};

class ScriptCheckTest : public ::testing::Test
{
protected:
    test_chain::WpkhKey m_key{3};
    ValidationCache m_cache{1 << 20, 1 << 20};
    coins_test::CoinsViewMap m_base;
    CCoinsViewCache m_view{&m_base};
    //! Spends output 1 of transaction 5, worth VALUE, locked to the key.
    CTransaction m_tx{*test_chain::SpendWpkh({OutpointOf(5, 1)}, VALUE, 1, VALUE - 1000, m_key)};

    void SetUp() override
    {
        m_view.InsertCoin(OutpointOf(5, 1), Coin{CTxOut{VALUE, m_key.script}, 1, false}, false);
    }

    bool Check(const CTransaction& tx, CCoinsViewCache& view, script_verify_flags flags, bool full_store,
               TxValidationState& state, std::vector<CScriptCheck>* checks = nullptr)
    {
        PrecomputedTransactionData txdata;
        return CheckInputScripts(tx, state, view, flags, true, full_store, txdata, m_cache, checks);
    }
    /** A view in which the spent coin has another value: its signature fails. */
    void Tamper(CCoinsViewCache& view) const
    {
        view.InsertCoin(OutpointOf(5, 1), Coin{CTxOut{VALUE + 1, m_key.script}, 1, false}, true);
    }
};

TEST_F(ScriptCheckTest, FailuresNameTheInputAndTheRule)
{
    Tamper(m_view);
    TxValidationState consensus;
    EXPECT_FALSE(Check(m_tx, m_view, BLOCK_FLAGS, true, consensus));
    EXPECT_EQ(consensus.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(consensus.GetRejectReason(),
              "block-script-verify-flag-failed (" + ScriptErrorMessage(SERR_FALSE_RESULT) + ")");
    EXPECT_EQ(consensus.GetDebugMessage(), "input 0 of " + m_tx.GetHash().HexText() + " (wtxid " +
                                               m_tx.GetWitnessHash().HexText() + "), spending " +
                                               OutpointOf(5, 1).hash.HexText() + ":1");
    TxValidationState policy;
    EXPECT_FALSE(Check(m_tx, m_view, BLOCK_FLAGS | SCRIPT_VERIFY_LOW_S, true, policy));
    EXPECT_EQ(policy.GetResult(), TxValidationResult::TX_NONSTANDARD);
    EXPECT_EQ(policy.GetRejectReason(),
              "mempool-script-verify-flag-failed (" + ScriptErrorMessage(SERR_FALSE_RESULT) + ")");
}

TEST_F(ScriptCheckTest, ExecutionCacheRemembersFullPassesPerFlags)
{
    TxValidationState state;
    // Without storing, a pass is not remembered.
    ASSERT_TRUE(Check(m_tx, m_view, BLOCK_FLAGS, false, state));
    CCoinsViewCache tampered{&m_base};
    Tamper(tampered);
    EXPECT_FALSE(Check(m_tx, tampered, BLOCK_FLAGS, false, state));

    // Stored: the same transaction under the same flags passes at once, even
    // over a view whose coin changed, and hands no checks to a queue.
    state = {};
    ASSERT_TRUE(Check(m_tx, m_view, BLOCK_FLAGS, true, state));
    std::vector<CScriptCheck> checks;
    EXPECT_TRUE(Check(m_tx, tampered, BLOCK_FLAGS, true, state, &checks));
    EXPECT_TRUE(checks.empty());
    // Other flags are another entry.
    EXPECT_FALSE(Check(m_tx, tampered, BLOCK_FLAGS | SCRIPT_VERIFY_DERSIG, true, state));
}

TEST_F(ScriptCheckTest, DeferredChecksRunLaterAndAreNotCached)
{
    CMutableTransaction two{m_tx};
    two.vin.emplace_back(OutpointOf(6, 0));
    two.vout[0].nValue -= 1;
    m_view.InsertCoin(OutpointOf(6, 0), Coin{CTxOut{VALUE, m_key.script}, 1, false}, false);
    test_chain::SignWpkh(two, 0, VALUE, m_key);
    test_chain::SignWpkh(two, 1, VALUE, m_key);
    const CTransaction tx{two};
    TxValidationState state;
    std::vector<CScriptCheck> checks;
    PrecomputedTransactionData txdata; // the checks read it, so it outlives them
    ASSERT_TRUE(CheckInputScripts(tx, state, m_view, BLOCK_FLAGS, true, true, txdata, m_cache, &checks));
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(txdata.m_spent_outputs.size(), 2u);
    for (CScriptCheck& check : checks)
        EXPECT_FALSE(check().has_value());
    // Nothing was cached by the deferred call: a changed view fails now.
    Tamper(m_view);
    EXPECT_FALSE(Check(tx, m_view, BLOCK_FLAGS, true, state));

    // A coinbase produces no checks.
    CMutableTransaction cb;
    cb.vin.emplace_back();
    cb.vin[0].prevout.SetNull();
    cb.vout.emplace_back(1, CScript{} << OP_1);
    checks.clear();
    EXPECT_TRUE(Check(CTransaction{cb}, m_view, BLOCK_FLAGS, true, state, &checks));
    EXPECT_TRUE(checks.empty());
}

} // namespace
