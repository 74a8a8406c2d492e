#include <node/interfaces/chain.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/server.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- RPC registration ----

/** Runs `method` as the process RPC table dispatches it (without the
 *  warm-up gate, which is process-wide state of the RPC server tests). */
UniValue Dispatch(const std::string& method)
{
    JSONRPCRequest request;
    request.method_name = method;
    const auto it{g_rpc_table.Commands().find(method)};
    if (it != g_rpc_table.Commands().end()) {
        const auto& commands{it->second};
        UniValue result;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (ExecuteRPCCommand(*commands[i], request, result, i + 1 == commands.size())) return result;
        }
    }
    throw BuildRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

/** A command of a wallet that answers only for its own name. */
CRPCCommand WalletCommand(const std::string& name, const std::string& wallet, bool* owns_request)
{
    return CRPCCommand{"wallet",
                       name,
                       [wallet, owns_request](const JSONRPCRequest&, UniValue& result, bool) {
                           if (!*owns_request)
                               throw BuildRPCErrorObject(RPC_WALLET_NOT_FOUND,
                                                         "Requested wallet does not exist");
                           result = UniValue{wallet};
                           return true;
                       },
                       {},
                       0};
}

int ErrorCode(const std::string& method)
{
    try {
        (void)Dispatch(method);
    } catch (const UniValue& error) {
        return error["code"].read_int<int>();
    }
    return 0;
}

TEST(ChainRpc, WalletNotFoundPassesToTheNextHandlerUnlessLast)
{
    node::NodeContext context;
    const auto chain{interfaces::MakeChain(context)};
    bool first_owns{false}, second_owns{true};
    const CRPCCommand first{WalletCommand("chainiface_walletcmd", "first", &first_owns)};
    const CRPCCommand second{WalletCommand("chainiface_walletcmd", "second", &second_owns)};
    auto first_handler{chain->registerRpcCommand(first)};
    auto second_handler{chain->registerRpcCommand(second)};

    EXPECT_EQ(Dispatch("chainiface_walletcmd").get_str(), "second");
    first_owns = true;
    EXPECT_EQ(Dispatch("chainiface_walletcmd").get_str(), "first");

    // As the last handler the first wallet's refusal reaches the caller.
    first_owns = false;
    second_handler->disconnect();
    second_handler->disconnect();
    EXPECT_EQ(ErrorCode("chainiface_walletcmd"), RPC_WALLET_NOT_FOUND);

    first_handler.reset();
    EXPECT_EQ(ErrorCode("chainiface_walletcmd"), RPC_METHOD_NOT_FOUND);
    EXPECT_EQ(g_rpc_table.Commands().count("chainiface_walletcmd"), 0u);
}

TEST(ChainRpc, OtherErrorsOfANonLastHandlerPropagate)
{
    node::NodeContext context;
    const auto chain{interfaces::MakeChain(context)};
    const CRPCCommand failing{"wallet",
                              "chainiface_shared",
                              [](const JSONRPCRequest&, UniValue&, bool) -> bool {
                                  throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "bad");
                              },
                              {},
                              0};
    bool owns{true};
    const CRPCCommand later{WalletCommand("chainiface_shared", "later", &owns)};
    const auto h1{chain->registerRpcCommand(failing)};
    const auto h2{chain->registerRpcCommand(later)};
    EXPECT_EQ(ErrorCode("chainiface_shared"), RPC_INVALID_PARAMETER);
    h1->disconnect();
    EXPECT_EQ(Dispatch("chainiface_shared").get_str(), "later");
}

// ---- Stored settings ----

void RegisterOptions(ArgsManager& args)
{
    for (const char* name : {"-datadir=<dir>", "-settings=<file>", "-wallet=<path>"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
}

class StoredSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterOptions(m_args);
        SelectBaseChainParams(ChainType::Main);
        Parse({"-datadir=" + m_dir.Path().string(), "-wallet=w1", "-wallet=w2"});
        m_context.args = &m_args;
    }
    void Parse(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(m_args.Parse(words, error)) << error;
        m_args.ResetDataDirCache();
    }
    std::filesystem::path SettingsFile() const { return m_dir.Path() / "settings.json"; }
    std::string FileText() const
    {
        std::ifstream in{SettingsFile()};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempLogDir m_dir;
    TestArgsManager m_args;
    node::NodeContext m_context;
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_context)};
};

TEST_F(StoredSettingsTest, OptionValuesReadThroughTheInterface)
{
    EXPECT_EQ(m_chain->getArgSetting("-wallet").get_str(), "w2");
    const std::vector<UniValue> all{m_chain->getArgSettingsList("-wallet")};
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].get_str(), "w1");
    EXPECT_TRUE(m_chain->getStoredSetting("wallet").is_null());
}

TEST_F(StoredSettingsTest, SkipWriteKeepsTheChangeInMemoryOnly)
{
    EXPECT_TRUE(
        m_chain->overwriteStoredSetting("wallet", UniValue{"kept"}, interfaces::SettingsAction::SkipWrite));
    EXPECT_EQ(m_chain->getStoredSetting("wallet").get_str(), "kept");
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));

    EXPECT_TRUE(m_chain->overwriteStoredSetting("wallet", UniValue{"written"}));
    EXPECT_NE(FileText().find("\"written\""), std::string::npos);
    EXPECT_TRUE(m_chain->deleteStoredSetting("wallet"));
    EXPECT_TRUE(m_chain->getStoredSetting("wallet").is_null());
    EXPECT_EQ(FileText().find("\"wallet\""), std::string::npos);
}

TEST_F(StoredSettingsTest, UpdateSeesTheStoredValueAndNullRemovesIt)
{
    ASSERT_TRUE(
        m_chain->overwriteStoredSetting("wallet", UniValue{"a"}, interfaces::SettingsAction::SkipWrite));
    std::string seen;
    EXPECT_TRUE(m_chain->updateStoredSetting(
        "wallet", [&](UniValue& value) -> std::optional<interfaces::SettingsAction> {
            seen = value.get_str();
            value = UniValue{};
            return interfaces::SettingsAction::SkipWrite;
        }));
    EXPECT_EQ(seen, "a");
    EXPECT_TRUE(m_chain->getStoredSetting("wallet").is_null());

    // A failed update reports false; what it changed stays.
    EXPECT_FALSE(m_chain->updateStoredSetting(
        "wallet", [](UniValue& value) -> std::optional<interfaces::SettingsAction> {
            value = UniValue{"partial"};
            return std::nullopt;
        }));
    EXPECT_EQ(m_chain->getStoredSetting("wallet").get_str(), "partial");
}

TEST_F(StoredSettingsTest, DeletingAnAbsentSettingStillWritesTheFile)
{
    EXPECT_TRUE(m_chain->deleteStoredSetting("nothing"));
    EXPECT_TRUE(std::filesystem::exists(SettingsFile()));
    EXPECT_EQ(FileText().find("nothing"), std::string::npos);
}

TEST_F(StoredSettingsTest, AChangeTheFileCouldNotTakeLeavesMemoryAsTheFileIs)
{
    // As the wallet's start-up list is kept: a name already there is not
    // written again.
    const auto add = [&](const std::string& name) {
        return m_chain->updateStoredSetting("wallet", [&](UniValue& value) -> std::optional<interfaces::SettingsAction> {
            if (value.is_string() && value.get_str() == name) return interfaces::SettingsAction::SkipWrite;
            value = UniValue{name};
            return interfaces::SettingsAction::Write;
        });
    };
    ASSERT_TRUE(m_chain->overwriteStoredSetting("wallet", UniValue{"before"}));
    // The settings file's folder is not there: its write fails.
    const std::filesystem::path folder{m_dir.Path() / "absent"};
    Parse({"-datadir=" + m_dir.Path().string(), "-settings=" + (folder / "s.json").string()});
    ASSERT_TRUE(m_chain->overwriteStoredSetting("wallet", UniValue{"before"}, interfaces::SettingsAction::SkipWrite));
    EXPECT_FALSE(add("w9"));
    EXPECT_EQ(m_chain->getStoredSetting("wallet").get_str(), "before");
    // Asked again, the change is still missing from the file: it is written
    // again, and fails again while the file cannot be written.
    EXPECT_FALSE(add("w9"));
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(add("w9"));
    std::ifstream in{folder / "s.json"};
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"w9\""), std::string::npos) << text.str();
}

TEST_F(StoredSettingsTest, WithoutSettingsFilesAWriteFailsButTheChangeStays)
{
    Parse({"-datadir=" + m_dir.Path().string(), "-nosettings"});
    EXPECT_FALSE(m_chain->overwriteStoredSetting("wallet", UniValue{"x"}));
    EXPECT_EQ(m_chain->getStoredSetting("wallet").get_str(), "x");
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

} // namespace
