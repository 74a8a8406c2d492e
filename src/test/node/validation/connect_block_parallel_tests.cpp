// Block connection with the script checks spread over the check queue: the
// same chain of signed witness key-hash spends reaches the same tip and the
// same coins at every worker count and prefetch setting, and a block with
// one bad signature among many inputs is refused with the same reason.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/checkqueue_control.h>
#include <node/validation/validation_threads.h>
#include <test/fixtures/chain_builder.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace test_chainstate;
using test_chain::SignWpkh;
using test_chain::SpendWpkh;
using test_chain::WpkhKey;

namespace {

//! Outputs of each fan-out transaction, all spent together one block later.
//! Enough inputs in the gathering transaction for block connection to hand
//! its checks to the queue's workers.
constexpr size_t FAN_OUT{MIN_INPUTS_FOR_CHECK_QUEUE + 12};
constexpr CAmount FEE{1000};
constexpr int CHAIN_HEIGHT{120};
//! The input of the bad block whose signature is made by the wrong key.
constexpr unsigned int BAD_INPUT{23};

/** A chain on the regtest genesis, built once: coinbases pay a witness
 *  key-hash key; from height 101 each block fans the coinbase of 100 blocks
 *  below out into FAN_OUT outputs and gathers the previous fan-out's
 *  outputs in one transaction of FAN_OUT signed inputs. */
class SignedChain
{
public:
    explicit SignedChain(const CChainParams& params) : m_params{params}
    {
        const CBlock& genesis{params.GenesisBlock()};
        m_prev_hash = genesis.GetHash();
        m_prev_time = genesis.nTime;
        m_bits = genesis.nBits;
        CTransactionRef last_fan;
        for (int height = 1; height <= CHAIN_HEIGHT; ++height) {
            std::vector<CTransactionRef> txs;
            CAmount fees{0};
            CTransactionRef fan;
            if (height > 100) {
                const CTransactionRef& coinbase{blocks[height - 101]->vtx[0]};
                const CAmount value{coinbase->vout[0].nValue};
                const CAmount each{(value - FEE) / static_cast<CAmount>(FAN_OUT)};
                fan = SpendWpkh({COutPoint{coinbase->GetHash(), 0}}, value, FAN_OUT, each, m_key);
                fees += value - each * static_cast<CAmount>(FAN_OUT);
                txs.push_back(fan);
            }
            if (last_fan) {
                const CTransactionRef gather{Gather(*last_fan, m_key)};
                fees += FanTotal(*last_fan) - gather->GetValueOut();
                txs.push_back(gather);
            }
            Append(height, txs, fees);
            last_fan = fan;
        }
        // One more block whose gathering spend carries, among its many
        // good signatures, one made by another key (the public key stays
        // right, so the key hash matches and the signature check fails).
        CMutableTransaction bad{*Gather(*last_fan, m_key)};
        const WpkhKey other{8};
        SignWpkh(bad, BAD_INPUT, last_fan->vout[0].nValue, other);
        bad.vin[BAD_INPUT].scriptWitness.stack[1] = m_key.pubkey;
        const CTransactionRef bad_tx{MakeTransactionRef(std::move(bad))};
        bad_block = Build(CHAIN_HEIGHT + 1, {bad_tx}, FanTotal(*last_fan) - bad_tx->GetValueOut());
    }

    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::shared_ptr<const CBlock> bad_block;

private:
    static CAmount FanTotal(const CTransaction& fan) { return fan.GetValueOut(); }

    static CTransactionRef Gather(const CTransaction& fan, const WpkhKey& key)
    {
        std::vector<COutPoint> prevouts;
        for (uint32_t n = 0; n < fan.vout.size(); ++n)
            prevouts.emplace_back(fan.GetHash(), n);
        return SpendWpkh(prevouts, fan.vout[0].nValue, 2, (fan.GetValueOut() - FEE) / 2, key);
    }

    std::shared_ptr<const CBlock> Build(int height, const std::vector<CTransactionRef>& txs,
                                        CAmount fees) const
    {
        return std::make_shared<const CBlock>(test_block::MakeBlock(
            m_params.GetConsensus(), m_prev_hash, m_prev_time + 600, m_bits,
            test_block::MakeCoinbaseTx(height, Subsidy(height) + fees, m_key.script), txs, true));
    }

    void Append(int height, const std::vector<CTransactionRef>& txs, CAmount fees)
    {
        blocks.push_back(Build(height, txs, fees));
        m_prev_hash = blocks.back()->GetHash();
        m_prev_time = blocks.back()->nTime;
    }

    const CChainParams& m_params;
    const WpkhKey m_key{7};
    uint256 m_prev_hash;
    uint32_t m_prev_time{0};
    uint32_t m_bits{0};
};

struct Outcome
{
    uint256 tip;
    int height{-1};
    uint256 utxo_hash;
    //! The refusal of the bad block by the block check and by activation.
    std::string checked_reason;
    std::string connect_reason;
    bool bad_marked_failed{false};
};

class ConnectBlockParallelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_params = CChainParams::MakeRegTest({}).release();
        s_chain = new SignedChain{*s_params};
    }
    static void TearDownTestSuite()
    {
        delete s_chain;
        delete s_params;
    }

    /** Connects the whole chain through ProcessNewBlock on a fresh node with
     *  the worker count of `par`, then offers the bad block. */
    Outcome Run(int par, int prefetch)
    {
        NodeSettings settings;
        settings.script_check_workers =
            ScriptCheckWorkerCount(par, static_cast<int>(std::thread::hardware_concurrency()));
        settings.prevout_fetch_threads = prefetch;
        Node node{fs::path{m_dir.Path()} / ("par" + std::to_string(par) + "_" + std::to_string(prefetch)),
                  *s_params, settings};
        const auto [status, message]{node.Load()};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        EXPECT_EQ(node.chainman->GetCheckQueue().HasWorkers(), par > 1);

        for (const auto& block : s_chain->blocks) {
            bool stored{false};
            EXPECT_TRUE(
                node.chainman->ProcessNewBlock(block, /*force_accept=*/true, /*work_checked=*/true, &stored));
            EXPECT_TRUE(stored);
        }
        Outcome outcome;
        {
            MainLock lock{cs_main};
            outcome.tip = node.Tip()->GetBlockHash();
            outcome.height = node.Tip()->nHeight;
            outcome.checked_reason =
                TestBlockValidity(node.Current(), *s_chain->bad_block, true, true).Describe();
            node.Current().ForceFlushStateToDisk();
        }
        outcome.utxo_hash = node.UtxoHash();

        const LogCapture log;
        bool stored{false};
        node.chainman->ProcessNewBlock(s_chain->bad_block, /*force_accept=*/true, /*work_checked=*/true,
                                       &stored);
        const std::string marker{"ConnectBlock " + s_chain->bad_block->GetHash().HexText() + " failed, "};
        for (const std::string& line : log.Lines()) {
            const size_t at{line.find(marker)};
            if (at != std::string::npos) outcome.connect_reason = line.substr(at + marker.size());
        }
        while (!outcome.connect_reason.empty() && outcome.connect_reason.back() == '\n')
            outcome.connect_reason.pop_back();
        MainLock lock{cs_main};
        EXPECT_EQ(node.Tip()->GetBlockHash(), outcome.tip);
        const CBlockIndex* bad{node.blockman->LookupBlockIndex(s_chain->bad_block->GetHash())};
        outcome.bad_marked_failed = bad != nullptr && (bad->nStatus & BLOCK_FAILED_VALID);
        return outcome;
    }

    static const CChainParams* s_params;
    static SignedChain* s_chain;
    TempLogDir m_dir;
};

const CChainParams* ConnectBlockParallelTest::s_params{nullptr};
SignedChain* ConnectBlockParallelTest::s_chain{nullptr};

TEST_F(ConnectBlockParallelTest, EveryWorkerCountReachesTheSameChainAndRefusesTheSameBlock)
{
    const Outcome inline_run{Run(1, 0)};
    EXPECT_EQ(inline_run.height, CHAIN_HEIGHT);
    EXPECT_EQ(inline_run.tip, s_chain->blocks.back()->GetHash());
    EXPECT_FALSE(inline_run.utxo_hash.IsNull());
    // The wrong key's signature fails the signature check itself, not the
    // key hash, and the reason names the input it spends.
    EXPECT_EQ(inline_run.checked_reason.rfind("block-script-verify-flag-failed (", 0), 0u)
        << inline_run.checked_reason;
    EXPECT_NE(inline_run.checked_reason.find("input " + std::to_string(BAD_INPUT) + " of "),
              std::string::npos)
        << inline_run.checked_reason;
    EXPECT_EQ(inline_run.connect_reason, inline_run.checked_reason);
    EXPECT_TRUE(inline_run.bad_marked_failed);

    const struct
    {
        int par;
        int prefetch;
    } cases[]{{1, 8}, {4, 0}, {4, 8}, {15, 0}, {15, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE("par " + std::to_string(c.par) + " prefetch " + std::to_string(c.prefetch));
        const Outcome run{Run(c.par, c.prefetch)};
        EXPECT_EQ(run.height, inline_run.height);
        EXPECT_EQ(run.tip, inline_run.tip);
        EXPECT_EQ(run.utxo_hash, inline_run.utxo_hash);
        EXPECT_EQ(run.checked_reason, inline_run.checked_reason);
        EXPECT_EQ(run.connect_reason, inline_run.checked_reason);
        EXPECT_TRUE(run.bad_marked_failed);
    }
}

} // namespace
