#include <wallet/rpc/util.h>

#include <common/rpc/protocol.h>
#include <consensus/script/script.h>
#include <node/rpc/util.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

JSONRPCRequest RequestOnPath(const std::string& uri)
{
    JSONRPCRequest request;
    request.uri = uri;
    return request;
}

TEST(WalletNameFromRequestPath, DecodesTheRestOfAWalletPath)
{
    struct Case
    {
        std::string uri;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases{
        {"/", std::nullopt},           {"", std::nullopt},
        {"/wallet", std::nullopt},     {"/Wallet/w1", std::nullopt},
        {"/wallets/w1", std::nullopt}, {"/wallet/", ""},
        {"/wallet/w1", "w1"},          {"/wallet/my%20wallet", "my wallet"},
        {"/wallet/a%2Fb", "a/b"},      {"/wallet/a%2fb", "a/b"},
        {"/wallet/a/b", "a/b"},        {"/wallet/50%", "50%"},
        {"/wallet/5%2", "5%2"},        {"/wallet/%zz", "%zz"},
        {"/wallet/a+b", "a+b"},        {"/wallet/%00x", std::string{"\0x", 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WalletNameFromRequestPath(RequestOnPath(c.uri)), c.name) << c.uri;
    }
}

TEST(RequireWalletContext, RefusesEverythingButAWalletContextPointer)
{
    const std::string refused{"error -32603: Wallet context not found"};
    int other{0};
    EXPECT_EQ(RpcOutcome([] { RequireWalletContext(std::any{}); }), refused);
    EXPECT_EQ(RpcOutcome([&] { RequireWalletContext(std::any{&other}); }), refused);
    EXPECT_EQ(RpcOutcome([] { RequireWalletContext(std::any{static_cast<WalletContext*>(nullptr)}); }),
              refused);
    EXPECT_EQ(RpcOutcome([] { RequireWalletContext(std::any{static_cast<const WalletContext*>(nullptr)}); }),
              refused);
}

TEST(ResolveWalletNameParam, PathAndArgumentMustAgree)
{
    const std::string different{
        "error -8: The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::string neither{
        "error -8: Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    struct Case
    {
        std::string uri;
        std::optional<std::string_view> argument;
        std::string outcome;
        std::string name;
    };
    const std::vector<Case> cases{
        {"/wallet/a", std::nullopt, "ok", "a"},
        {"/wallet/a", "a", "ok", "a"},
        {"/wallet/a", "b", different, ""},
        {"/wallet/a", "A", different, ""},
        {"/wallet/", "", "ok", ""},
        {"/wallet/", "x", different, ""},
        {"/wallet/my%20w", "my w", "ok", "my w"},
        {"/", "b", "ok", "b"},
        {"/", "", "ok", ""},
        {"/", std::nullopt, neither, ""},
        {"/wallet", std::nullopt, neither, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(RpcOutcome([&] { name = ResolveWalletNameParam(RequestOnPath(c.uri), c.argument); }),
                  c.outcome)
            << c.uri;
        EXPECT_EQ(name, c.name) << c.uri;
    }
}

TEST(ThrowOnWalletLoadFailure, CodeFollowsTheStatus)
{
    const bilingual_str error{"the reason", "der Grund"};
    const std::vector<std::pair<int, int>> codes{
        {0, -4}, {1, -4}, {2, -18},  {3, -18}, {4, -35}, {5, -36}, {6, -18}, {7, -4},
        {8, -4}, {9, -4}, {10, -16}, {11, -8}, {12, -8}, {13, -4}, {-1, -4}, {1000, -4},
    };
    for (const auto& [status, code] : codes) {
        EXPECT_EQ(RpcOutcome(
                      [&] { ThrowOnWalletLoadFailure(nullptr, static_cast<DatabaseStatus>(status), error); }),
                  "error " + std::to_string(code) + ": the reason")
            << status;
    }
    // A loaded wallet means success, whatever the status says.
    WalletFile file;
    const std::shared_ptr<CWallet> loaded{&file.Wallet(), [](CWallet*) {}};
    EXPECT_EQ(RpcOutcome([&] { ThrowOnWalletLoadFailure(loaded, DatabaseStatus::NotFound, error); }), "ok");
}

TEST(ReadLabelParam, NullEmptyStarAndOtherTypes)
{
    EXPECT_EQ(ReadLabelParam(UniValue{}), "");
    EXPECT_EQ(ReadLabelParam(UniValue{""}), "");
    EXPECT_EQ(ReadLabelParam(UniValue{"**"}), "**");
    EXPECT_EQ(ReadLabelParam(UniValue{"a label"}), "a label");
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{"*"}); }), "error -11: Invalid label name");
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{5}); }).rfind("type: ", 0), 0u);
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{true}); }).rfind("type: ", 0), 0u);
}

TEST(ReadAvoidReuseParam, FollowsTheWalletFlag)
{
    WalletFile file;
    CWallet& wallet{file.Wallet()};
    const std::string refused{"error -4: wallet does not have the \"avoid reuse\" feature enabled"};
    EXPECT_FALSE(ReadAvoidReuseParam(wallet, UniValue{}));
    EXPECT_FALSE(ReadAvoidReuseParam(wallet, UniValue{false}));
    EXPECT_EQ(RpcOutcome([&] { ReadAvoidReuseParam(wallet, UniValue{true}); }), refused);
    EXPECT_EQ(RpcOutcome([&] { ReadAvoidReuseParam(wallet, UniValue{"true"}); }).rfind("type: ", 0), 0u);

    wallet.SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_TRUE(ReadAvoidReuseParam(wallet, UniValue{}));
    EXPECT_TRUE(ReadAvoidReuseParam(wallet, UniValue{true}));
    EXPECT_FALSE(ReadAvoidReuseParam(wallet, UniValue{false}));
}

TEST(RequireUnlockedWallet, OnlyALockedEncryptedWalletIsRefused)
{
    WalletFile file;
    CWallet& wallet{file.Wallet()};
    wallet.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    file.AddManager("wpkh(" + WalletFile::SeedKeyText(7) + "/0/*)");
    EXPECT_EQ(RpcOutcome([&] { RequireUnlockedWallet(wallet); }), "ok");

    const std::string text{"pass phrase"};
    const SecureString passphrase(text.begin(), text.end());
    ASSERT_TRUE(wallet.EncryptWallet(passphrase));
    EXPECT_EQ(RpcOutcome([&] { RequireUnlockedWallet(wallet); }),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    ASSERT_TRUE(wallet.UnlockWithPassphrase(passphrase));
    EXPECT_EQ(RpcOutcome([&] { RequireUnlockedWallet(wallet); }), "ok");
}

TEST(PushLastProcessedBlock, HashThenHeightReplacingAnEarlierMember)
{
    WalletFile file;
    CWallet& wallet{file.Wallet()};
    uint256 hash;
    hash.data()[0] = 0xab;
    hash.data()[31] = 0x01;
    wallet.SetLastBlockProcessedInMemory(17, hash);

    UniValue entry{UniValue::JOBJ};
    entry.append_pair("before", 1);
    entry.append_pair("lastprocessedblock", "stale");
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        PushLastProcessedBlock(entry, wallet);
    }
    EXPECT_EQ(entry.to_json(), "{\"before\":1,\"lastprocessedblock\":{\"hash\":\"01" + std::string(60, '0') +
                                   "ab\",\"height\":17}}");
}

TEST(PushParentDescriptors, NormalisedTextsOfTheKnowingManagers)
{
    WalletFile file;
    CWallet& wallet{file.Wallet()};
    DescriptorScriptPubKeyMan* manager{file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)")};
    ASSERT_NE(manager, nullptr);
    const auto scripts{manager->ListScriptPubKeys()};
    ASSERT_FALSE(scripts.empty());

    UniValue known{UniValue::JOBJ};
    PushParentDescriptors(wallet, *scripts.begin(), known);
    const UniValue& descs{known["parent_descs"]};
    ASSERT_TRUE(descs.is_array());
    ASSERT_EQ(descs.size(), 1u);
    std::string normalised;
    ASSERT_TRUE(manager->FormatDescriptor(normalised, /*priv=*/false));
    EXPECT_EQ(descs[0].get_str(), normalised);
    // The public form only: the private key never appears.
    EXPECT_EQ(descs[0].get_str().find("prv"), std::string::npos);

    UniValue unknown{UniValue::JOBJ};
    PushParentDescriptors(wallet, CScript{} << OP_1, unknown);
    EXPECT_EQ(unknown.to_json(), "{\"parent_descs\":[]}");
}

TEST(PassphraseRequiredHelp, OneSentenceBetweenTwoLineBreaks)
{
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.size(), 89u);
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.front(), '\n');
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.back(), '\n');
}

} // namespace
