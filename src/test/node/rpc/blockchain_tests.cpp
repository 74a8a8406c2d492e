#include <node/rpc/blockchain.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/kernel/warnings.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

double DifficultyOf(uint32_t bits)
{
    CBlockIndex entry;
    entry.nBits = bits;
    return ComputeDifficulty(entry);
}

TEST(RPCBlockchain, DifficultyOfCompactTargets)
{
    struct Case
    {
        uint32_t bits;
        double difficulty;
    };
    const Case cases[]{
        {0x1d00ffff, 1.0},
        {0x1c00ffff, 256.0},
        {0x1e00ffff, 1.0 / 256.0},
        // The regtest target.
        {0x207fffff, 4.6565423739069247e-10},
        // The sign bit of the compact form counts as part of the mantissa.
        {0x1d800000, 0.007812380790710449},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(DifficultyOf(c.bits), c.difficulty) << std::hex << c.bits;
    }
}

} // namespace

namespace {

/** A regtest chainstate manager loaded over an empty directory without the
 *  genesis block: its active chain has no entry at all. */
class EmptyChainTest : public ::testing::Test
{
protected:
    EmptyChainTest()
    {
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt,
            node::BlockManager::Options{
                .chainparams = *m_params,
                .blocks_path = m_dir / "blocks",
                .notifications = m_notifications,
                .tree_db_params = DBParams{.path = m_dir / "blocks" / "index", .cache_size = 1 << 20}});
        m_context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        const auto [status, message]{node::LoadChainstate(
            *m_context.chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20},
            node::ChainstateLoadOptions{})};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK);
        m_context.warnings = std::make_unique<node::Warnings>();
        AppendBlockchainRPCCommands(m_table);
    }
    ~EmptyChainTest() override
    {
        m_context.chainman.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    /** The reply as JSON text, or the error: "code message" of an error
     *  object, the text of any other exception. */
    std::string Call(const std::string& method, UniValue params = UniValue{UniValue::JARR})
    {
        JSONRPCRequest request;
        request.method_name = method;
        request.params = std::move(params);
        request.context = std::any{&m_context};
        try {
            return m_table.Commands().at(method).front()->method_factory().HandleRequest(request).to_json();
        } catch (const UniValue& error) {
            return error["code"].to_json() + " " + error["message"].get_str();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::filesystem::path m_dir{std::filesystem::temp_directory_path() /
                                ("zarnock_empty_chain_" + std::to_string(::getpid()))};
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
    node::NodeContext m_context;
    CRPCTable m_table;
};

TEST_F(EmptyChainTest, CommandsNeverReadPastTheChain)
{
    EXPECT_EQ(Call("getblockcount"), "-1");
    UniValue zero{UniValue::JARR};
    zero.append(0);
    EXPECT_EQ(Call("getblockhash", zero), "-8 Block height out of range");
    // Loading stored the genesis block without connecting it: a branch of
    // one block beside the empty chain.
    EXPECT_EQ(Call("getchaintips"), R"([{"height":0,"hash":")" +
                                        m_params->GetConsensus().hashGenesisBlock.HexText() +
                                        R"(","branchlen":1,"status":"valid-headers"}])");
    EXPECT_EQ(Call("getchainstates"), R"({"headers":0,"chainstates":[{}]})");
    // The tip's absence fails an internal check named after the tip.
    const std::pair<const char*, const char*> checks[]{
        {"getbestblockhash", "chainman.ActiveChain().Tip()"},
        {"getdifficulty", "chainman.ActiveChain().Tip()"},
        {"getblockchaininfo", "active_chainstate.m_chain.Tip()"},
        {"getdeploymentinfo", "active_chainstate.m_chain.Tip()"},
    };
    for (const auto& [method, check] : checks) {
        const std::string reply{Call(method)};
        EXPECT_TRUE(reply.starts_with("Internal bug detected: ") && reply.find(check) != std::string::npos)
            << method << ": " << reply;
    }
    // The waits fail on the missing mining interface before they look for
    // a tip, but a negative timeout is refused before that.
    EXPECT_EQ(Call("waitfornewblock"), "-32603 Node miner not found");
    UniValue negative{UniValue::JARR};
    negative.append(-1);
    EXPECT_EQ(Call("waitfornewblock", negative), "-1 Negative timeout");
}

} // namespace

namespace {

TEST(RPCBlockchain, StepsBeforeTheNodeIsReached)
{
    // A context without a chainstate manager: which check comes first shows
    // in the error.
    node::NodeContext context;
    CRPCTable table;
    AppendBlockchainRPCCommands(table);
    const auto call{[&](const std::string& method, std::initializer_list<UniValue> args) {
        JSONRPCRequest request;
        request.params = UniValue{UniValue::JARR};
        for (const UniValue& arg : args) {
            request.params.append(arg);
        }
        request.context = std::any{&context};
        try {
            return table.Commands().at(method).front()->method_factory().HandleRequest(request).to_json();
        } catch (const UniValue& error) {
            return error["code"].to_json() + " " + error["message"].get_str();
        }
    }};
    EXPECT_EQ(call("invalidateblock", {"ab"}), "-32603 Node chainman not found");
    EXPECT_EQ(call("reconsiderblock", {"ab"}), "-32603 Node chainman not found");
    EXPECT_EQ(call("preciousblock", {"ab"}), "-8 blockhash must be of length 64 (not 2, for 'ab')");
    EXPECT_EQ(call("getchaintxstats", {UniValue{}, "ab"}), "-32603 Node chainman not found");
    EXPECT_EQ(call("waitforblock", {std::string(64, '0'), -1}), "-1 Negative timeout");
    EXPECT_EQ(call("getblockfrompeer", {"ab", 0}), "-32603 Node chainman not found");
}

} // namespace
