/*
 * Checks the helpers that wallet RPC handlers share by comparing their results with plain text.
 * RpcOutcome turns a call into one string: "ok" when it returns, "error" with a code and message
 * for an RPC error, and text starting with "type: " or "check: " for a wrong JSON type or a failed
 * internal check. Routing is tested in layers: the name decoded from the request path, then the
 * wallet context, then both together against wallets loaded in the WalletRouting fixture. Tests
 * that need a wallet but no routing build their own WalletFile and call a helper directly on it.
 */
#include <wallet/rpc/util.h>

#include <common/rpc/protocol.h>
#include <consensus/script/script.h>
#include <node/rpc/util.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/wallet/context.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <any>
#include <iterator>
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
    // A name exists only after the exact, case-sensitive prefix "/wallet/". "/wallet" gives no
    // name, while "/wallet/" gives the empty one, and the two must stay distinct. Everything after
    // the prefix belongs to the name, further slashes included. A percent sign followed by two hex
    // digits becomes one byte, so "%2F" and "%2f" both give "/"; incomplete or non-hex escapes
    // stay as typed, and "+" is not a space. The "%00x" case needs the explicit length 2, because
    // a plain C string would end at its zero byte.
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
    // The type held is the right one here, so it is the null pointer that must be refused.
    EXPECT_EQ(RpcOutcome([] { RequireWalletContext(std::any{static_cast<WalletContext*>(nullptr)}); }),
              refused);
    // std::any matches the exact type, so a pointer to const is a different type from
    // WalletContext*; this one is null as well.
    EXPECT_EQ(RpcOutcome([] { RequireWalletContext(std::any{static_cast<const WalletContext*>(nullptr)}); }),
              refused);
}

// Resolves a request path to a wallet through GetWalletForJSONRPCRequest and reports the result as
// text, so one comparison covers both success and failure.
class WalletRouting : public WalletRpcTest
{
protected:
    //! The name of the wallet a request on `uri` addresses, or its error.
    std::string Routed(const std::string& uri)
    {
        JSONRPCRequest request{RequestOnPath(uri)};
        request.context = &m_context;
        std::string name;
        // The name is assigned only if the call returns. On an error it stays empty and the
        // outcome is reported instead. The "wallet " prefix keeps a wallet whose name is empty,
        // shown as "wallet ", apart from an error.
        const std::string outcome{RpcOutcome([&] { name = GetWalletForJSONRPCRequest(request)->GetName(); })};
        return outcome == "ok" ? "wallet " + name : outcome;
    }
};

// NOT_LOADED and NONE_LOADED share code -18, so only the message tells a wrong name from a request
// without a name. The tests therefore compare the whole text.
const std::string NOT_LOADED{"error -18: Requested wallet does not exist or is not loaded"};
const std::string NONE_LOADED{"error -18: No wallet is loaded. Load a wallet using loadwallet or create a "
                              "new one with createwallet. (Note: A "
                              "default wallet is no longer automatically created)"};
const std::string SEVERAL_LOADED{"error -19: Multiple wallets are loaded. Please select which wallet to use "
                                 "by requesting the RPC through the "
                                 "/wallet/<walletname> URI path."};

TEST_F(WalletRouting, NoWalletLoaded)
{
    EXPECT_EQ(Routed("/"), NONE_LOADED);
    EXPECT_EQ(Routed("/wallet"), NONE_LOADED);
    // The trailing slash turns this into a request for the wallet with the empty name, so the
    // error is about that wallet and not about nothing being loaded.
    EXPECT_EQ(Routed("/wallet/"), NOT_LOADED);
    EXPECT_EQ(Routed("/wallet/w1"), NOT_LOADED);
}

TEST_F(WalletRouting, OneWalletLoaded)
{
    AddWallet("w1", 0, /*blank=*/true);
    EXPECT_EQ(Routed("/"), "wallet w1");
    EXPECT_EQ(Routed("/wallet"), "wallet w1");
    // A path outside "/wallet/" carries no name, so it falls back to the single loaded wallet just
    // as "/" does.
    EXPECT_EQ(Routed("/rest/x"), "wallet w1");
    EXPECT_EQ(Routed("/wallet/w1"), "wallet w1");
    // "%31" decodes to "1", so the lookup uses the decoded name "w1".
    EXPECT_EQ(Routed("/wallet/w%31"), "wallet w1");
    // The empty path name is a name of its own, not "the only wallet".
    EXPECT_EQ(Routed("/wallet/"), NOT_LOADED);
    EXPECT_EQ(Routed("/wallet/W1"), NOT_LOADED);
    // The final slash is part of the name: this looks for "w1/", not "w1".
    EXPECT_EQ(Routed("/wallet/w1/"), NOT_LOADED);
}

TEST_F(WalletRouting, SeveralWalletsLoaded)
{
    // The names include the empty one and two that look like broken escapes, which have to be
    // reachable by the same undecoded text.
    for (const std::string name : {"", "my wallet", "a/b", "50%", "%zz"})
        AddWallet(name, 0, /*blank=*/true);
    EXPECT_EQ(Routed("/"), SEVERAL_LOADED);
    EXPECT_EQ(Routed("/wallet"), SEVERAL_LOADED);
    EXPECT_EQ(Routed("/wallet/"), "wallet ");
    EXPECT_EQ(Routed("/wallet/my%20wallet"), "wallet my wallet");
    EXPECT_EQ(Routed("/wallet/a%2Fb"), "wallet a/b");
    EXPECT_EQ(Routed("/wallet/a/b"), "wallet a/b");
    EXPECT_EQ(Routed("/wallet/50%"), "wallet 50%");
    EXPECT_EQ(Routed("/wallet/%zz"), "wallet %zz");
    // "+" stays a plus sign, so this asks for "my+wallet", which is not among the loaded names.
    EXPECT_EQ(Routed("/wallet/my+wallet"), NOT_LOADED);
}

TEST_F(WalletRouting, ContextAndModeChecks)
{
    AddWallet("w1", 0, /*blank=*/true);
    // With "w1" loaded, the path "/" would resolve, so each refusal below comes from the missing
    // context or the mode.
    JSONRPCRequest request{RequestOnPath("/")};
    EXPECT_EQ(RpcOutcome([&] { GetWalletForJSONRPCRequest(request); }),
              "error -32603: Wallet context not found");
    request.context = &m_context;
    EXPECT_EQ(&RequireWalletContext(request.context), &m_context);
    // A help request must not get as far as looking up a wallet; it fails an internal check rather
    // than returning an RPC error.
    request.mode = JSONRPCRequest::HELP;
    EXPECT_EQ(RpcOutcome([&] { GetWalletForJSONRPCRequest(request); }),
              "check: Internal bug detected: request.mode == JSONRPCRequest::EXECUTE");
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
    // The decoded path name and the argument are compared exactly, so "my%20w" agrees with "my w"
    // but "a" and "A" differ. An empty argument counts as given: "/" with "" resolves to the empty
    // name, while "/" with no argument is an error.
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
        // Stays empty when the call throws, which is why the failing cases expect an empty name.
        std::string name;
        EXPECT_EQ(RpcOutcome([&] { name = ResolveWalletNameParam(RequestOnPath(c.uri), c.argument); }),
                  c.outcome)
            << c.uri;
        EXPECT_EQ(name, c.name) << c.uri;
    }
}

TEST(ThrowOnWalletLoadFailure, CodeFollowsTheStatus)
{
    // The two texts differ so that the test shows which one reaches the client: the first, not the
    // translation.
    const bilingual_str error{"the reason", "der Grund"};
    // Pairs of status number and expected RPC code; status 10, for instance, must give "error -16:
    // the reason". The statuses are plain numbers, so reordering the enumerators changes what the
    // rows check. Even -1 and 1000 must give the general code -4.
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
    // The deleter does nothing because the wallet belongs to file; a normal shared_ptr would
    // delete it a second time.
    const std::shared_ptr<CWallet> loaded{&file.Wallet(), [](CWallet*) {}};
    EXPECT_EQ(RpcOutcome([&] { ThrowOnWalletLoadFailure(loaded, DatabaseStatus::NotFound, error); }), "ok");
}

TEST(ReadLabelParam, NullEmptyStarAndOtherTypes)
{
    EXPECT_EQ(ReadLabelParam(UniValue{}), "");
    EXPECT_EQ(ReadLabelParam(UniValue{""}), "");
    EXPECT_EQ(ReadLabelParam(UniValue{"**"}), "**");
    EXPECT_EQ(ReadLabelParam(UniValue{"a label"}), "a label");
    // Just the single star is reserved; "**" above is an ordinary label.
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{"*"}); }), "error -11: Invalid label name");
    // rfind with position 0 tests for a prefix, so the rest of the type error's wording is left
    // open.
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{5}); }).rfind("type: ", 0), 0u);
    EXPECT_EQ(RpcOutcome([] { ReadLabelParam(UniValue{true}); }).rfind("type: ", 0), 0u);
}

// A null argument takes the wallet's flag as its default. An explicit false is accepted either
// way, but an explicit true needs the flag and is otherwise an error instead of being ignored.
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
    // Encryption leaves the wallet locked: the next check is refused without a separate lock call
    // in between.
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
    // The hash is printed with its bytes reversed: byte 31 (01) comes first and byte 0 (ab) last,
    // with 30 zero bytes, or 60 digits, between them.
    hash.data()[0] = 0xab;
    hash.data()[31] = 0x01;
    wallet.SetLastBlockProcessedInMemory(17, hash);

    UniValue entry{UniValue::JOBJ};
    entry.append_pair("before", 1);
    entry.append_pair("lastprocessedblock", "stale");
    {
        // The mutex is held by the caller across PushLastProcessedBlock and released before the
        // result is compared.
        LockGuard lock{wallet.m_wallet_mutex};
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
    EXPECT_EQ(descs[0].get_str().find("tprv"), std::string::npos);

    // A script that no manager knows still gets the member, as an empty array, so clients can rely
    // on its presence.
    UniValue unknown{UniValue::JOBJ};
    PushParentDescriptors(wallet, CScript{} << OP_1, unknown);
    EXPECT_EQ(unknown.to_json(), "{\"parent_descs\":[]}");
}

TEST(PushParentDescriptors, ACacheMakesEachTextOnceAndIsReadAfterwards)
{
    WalletFile file;
    CWallet& wallet{file.Wallet()};
    DescriptorScriptPubKeyMan* manager{file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)")};
    ASSERT_NE(manager, nullptr);
    const auto scripts{manager->ListScriptPubKeys()};
    // Two scripts are needed: one fills the cache and a different one of the same manager reads
    // it.
    ASSERT_GE(scripts.size(), 2u);

    ParentDescriptorTexts cache;
    UniValue first{UniValue::JOBJ};
    PushParentDescriptors(wallet, *scripts.begin(), first, cache);
    UniValue plain{UniValue::JOBJ};
    PushParentDescriptors(wallet, *scripts.begin(), plain);
    EXPECT_EQ(first.to_json(), plain.to_json());
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at(manager), plain["parent_descs"][0].get_str());

    // Another script of the same manager takes its text from the cache.
    cache.at(manager) = "cached";
    // The planted text is one the manager would not produce, so finding it in the result proves
    // that the descriptor was not formatted again.
    UniValue second{UniValue::JOBJ};
    PushParentDescriptors(wallet, *std::next(scripts.begin()), second, cache);
    EXPECT_EQ(second.to_json(), "{\"parent_descs\":[\"cached\"]}");
}

TEST(PassphraseRequiredHelp, OneSentenceBetweenTwoLineBreaks)
{
    // The size counts both line breaks, leaving 87 characters between them.
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.size(), 89u);
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.front(), '\n');
    EXPECT_EQ(PASSPHRASE_REQUIRED_HELP.back(), '\n');
}

} // namespace
