#include <node/rpc/blockchain.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/warnings.h>
#include <node/rpc/blockchain_utxo_stats.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <string>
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

/** The reply of `method` from `table` as JSON text, or the error: "code
 *  message" of an error object, the text of any other exception. */
std::string Reply(const CRPCTable& table, node::NodeContext& context, const std::string& method,
                  std::initializer_list<UniValue> args = {})
{
    JSONRPCRequest request;
    request.method_name = method;
    for (const UniValue& arg : args) {
        request.params.append(arg);
    }
    request.context = std::any{&context};
    try {
        return table.Commands().at(method).front()->method_factory().HandleRequest(request).to_json();
    } catch (const UniValue& error) {
        return error["code"].to_json() + " " + error["message"].get_str();
    } catch (const std::exception& e) {
        return e.what();
    }
}

/** A regtest chainstate loaded over an empty directory and never handed
 *  the genesis block: its active chain has no entry at all. */
class EmptyChainTest : public ::testing::Test
{
protected:
    EmptyChainTest()
    {
        const auto [status, message]{node::LoadChainstate(
            *m_node.chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20},
            node::ChainstateLoadOptions{})};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK);
        // The context owns the manager while the test runs.
        m_context.chainman = std::move(m_node.chainman);
        m_context.warnings = std::make_unique<node::Warnings>();
        AppendBlockchainRPCCommands(m_table);
    }
    ~EmptyChainTest() override
    {
        m_node.chainman = std::move(m_context.chainman);
        // Nothing to write back from an empty chain.
        m_node.Close(/*flush=*/false);
    }

    std::string Call(const std::string& method, std::initializer_list<UniValue> args = {})
    {
        return Reply(m_table, m_context, method, args);
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    test_chainstate::Node m_node{fs::path{m_dir.Path()} / "node", *m_params};
    node::NodeContext m_context;
    CRPCTable m_table;
};

TEST_F(EmptyChainTest, CommandsNeverReadPastTheChain)
{
    EXPECT_EQ(Call("getblockcount"), "-1");
    EXPECT_EQ(Call("getblockhash", {0}), "-8 Block height out of range");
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
    EXPECT_EQ(Call("waitfornewblock", {-1}), "-1 Negative timeout");
}

TEST(RPCBlockchain, StepsBeforeTheNodeIsReached)
{
    // A context without a chainstate manager: which check comes first shows
    // in the error.
    node::NodeContext context;
    CRPCTable table;
    AppendBlockchainRPCCommands(table);
    const std::string short_hash{"-8 blockhash must be of length 64 (not 2, for 'ab')"};
    const std::string no_chainman{"-32603 Node chainman not found"};
    EXPECT_EQ(Reply(table, context, "invalidateblock", {"ab"}), no_chainman);
    EXPECT_EQ(Reply(table, context, "reconsiderblock", {"ab"}), no_chainman);
    EXPECT_EQ(Reply(table, context, "preciousblock", {"ab"}), short_hash);
    EXPECT_EQ(Reply(table, context, "getchaintxstats", {UniValue{}, "ab"}), no_chainman);
    EXPECT_EQ(Reply(table, context, "waitforblock", {std::string(64, '0'), -1}), "-1 Negative timeout");
    EXPECT_EQ(Reply(table, context, "getblockfrompeer", {"ab", 0}), no_chainman);
}

// The three hash type names, exactly; any other text is named in the error,
// by its length once it is longer than eight characters (a private key
// pasted in its place).
TEST(RPCBlockchain, HashTypeNames)
{
    EXPECT_EQ(ParseCoinStatsHashType("hash_serialized_3"), kernel::CoinStatsHashType::HASH_SERIALIZED);
    EXPECT_EQ(ParseCoinStatsHashType("muhash"), kernel::CoinStatsHashType::MUHASH);
    EXPECT_EQ(ParseCoinStatsHashType("none"), kernel::CoinStatsHashType::NONE);
    const auto outcome = [](const std::string& text) {
        return RpcOutcome([&] { ParseCoinStatsHashType(text); });
    };
    EXPECT_EQ(outcome("MuHash"), "error -8: 'MuHash' is not a valid hash_type");
    EXPECT_EQ(outcome("hash_serialized_2"), "error -8: 'hash_serialized_2' is not a valid hash_type");
    EXPECT_EQ(outcome("hash_serialized_2_hash_serialized"),
              "error -8: <33 characters> is not a valid hash_type");
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string reply{outcome(pasted.text)};
        EXPECT_EQ(reply, "error -8: " + test::NamedByLength(pasted.text) + " is not a valid hash_type")
            << pasted.name;
        EXPECT_EQ(test::LeakedPiece(reply, pasted.key), "") << pasted.name;
    }
}

} // namespace
