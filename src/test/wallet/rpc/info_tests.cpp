/*
 * Sends getwalletinfo through the wallet RPC fixture and compares the JSON answer with the state
 * of wallets that the tests add themselves. Expected values come from the node's tip, from the
 * flags given to AddWallet, or from wallet members a test writes directly before asking. Tests
 * with one wallet use the root path; once several are loaded, the wallet is named in a /wallet/
 * path. The scan test runs on a mocked steady clock, so its duration is exact.
 */
#include <wallet/rpc/wallet.h>

#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/time/time.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class GetWalletInfo : public WalletRpcTest
{
protected:
    // The default path names no wallet, so it resolves only while exactly one is loaded.
    UniValue Info(const std::string& uri = "/") { return Call("getwalletinfo", "[]", uri); }
    // Spells the object out in the member order hash, height, because callers compare JSON text.
    // The tip is read at call time, so the result matches an answer only if no block arrived in
    // between.
    std::string TipJson()
    {
        return "{\"hash\":\"" + s_node->Tip()->GetBlockHash().HexText() +
               "\",\"height\":" + std::to_string(s_node->Tip()->nHeight) + "}";
    }
};

TEST_F(GetWalletInfo, AWalletWithDefaultDescriptors)
{
    AddWallet("w1");
    const UniValue info{Info()};
    // The comparison covers order as well as presence, so adding, dropping or moving a member
    // fails here.
    EXPECT_EQ(info.member_names(),
              (std::vector<std::string>{"walletname", "walletversion", "format", "txcount", "keypoolsize",
                                        "keypoolsize_hd_internal", "private_keys_enabled", "avoid_reuse",
                                        "scanning", "descriptors", "external_signer", "blank", "birthtime",
                                        "flags", "lastprocessedblock"}));
    EXPECT_EQ(info["walletname"].get_str(), "w1");
    EXPECT_EQ(info["walletversion"].read_int<int>(), 169900);
    EXPECT_EQ(info["format"].get_str(), "sqlite");
    EXPECT_EQ(info["txcount"].read_int<int>(), 0);
    // Four receiving and four change descriptors, each 1000 addresses ahead.
    EXPECT_EQ(info["keypoolsize"].read_int<int>(), 4000);
    EXPECT_EQ(info["keypoolsize_hd_internal"].read_int<int>(), 4000);
    EXPECT_TRUE(info["private_keys_enabled"].read_bool());
    EXPECT_FALSE(info["avoid_reuse"].read_bool());
    // This member changes type: it is false when idle and an object during a scan, so the type is
    // checked before the value is read.
    EXPECT_TRUE(info["scanning"].is_bool());
    EXPECT_FALSE(info["scanning"].read_bool());
    EXPECT_TRUE(info["descriptors"].read_bool());
    EXPECT_FALSE(info["external_signer"].read_bool());
    EXPECT_FALSE(info["blank"].read_bool());
    EXPECT_GT(info["birthtime"].read_int<int64_t>(), 0);
    EXPECT_EQ(info["flags"].to_json(), "[\"descriptor_wallet\"]");
    EXPECT_EQ(info["lastprocessedblock"].to_json(), TipJson());
}

TEST_F(GetWalletInfo, FlagsInBitOrderWithUnknownBitsByNumber)
{
    struct Case
    {
        uint64_t flags;
        std::string names;
    };
    // Names run from the lowest bit to the highest, whatever the order of the operands. A set bit
    // without a name appears by position: uint64_t{1} << 5 becomes unknown_flag_5, between
    // avoid_reuse and blank. The expected texts contain descriptor_wallet although no case passes
    // that flag.
    const std::vector<Case> cases{
        {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | WALLET_FLAG_DISABLE_PRIVATE_KEYS,
         "[\"last_hardened_xpub_cached\",\"disable_private_keys\",\"descriptor_wallet\"]"},
        {WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_BLANK | (uint64_t{1} << 5),
         "[\"avoid_reuse\",\"unknown_flag_5\",\"blank\",\"descriptor_wallet\"]"},
        {WALLET_FLAG_KEY_ORIGIN_METADATA | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
             (uint64_t{1} << 31),
         "[\"key_origin_metadata\",\"unknown_flag_31\",\"disable_private_keys\",\"descriptor_wallet\","
         "\"external_signer\"]"},
    };
    for (const Case& c : cases) {
        // Wallets of earlier cases stay loaded, so each needs its own name and its own path; from
        // the second case on the root path would be ambiguous.
        const std::string name{"w" + std::to_string(c.flags)};
        AddWallet(name, c.flags, /*blank=*/true);
        const UniValue info{Info("/wallet/" + name)};
        EXPECT_EQ(info["flags"].to_json(), c.names);
        EXPECT_EQ(info["private_keys_enabled"].read_bool(), !(c.flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        EXPECT_EQ(info["avoid_reuse"].read_bool(), (c.flags & WALLET_FLAG_AVOID_REUSE) != 0);
        EXPECT_EQ(info["blank"].read_bool(), (c.flags & WALLET_FLAG_BLANK) != 0);
        EXPECT_EQ(info["external_signer"].read_bool(), (c.flags & WALLET_FLAG_EXTERNAL_SIGNER) != 0);
        // No descriptors: nothing pre-generated and no birth time.
        EXPECT_EQ(info["keypoolsize"].read_int<int>(), 0);
        EXPECT_EQ(info["keypoolsize_hd_internal"].read_int<int>(), 0);
        EXPECT_TRUE(info["birthtime"].is_null());
    }
}

TEST_F(GetWalletInfo, UnlockedUntilOnlyForEncryptedWallets)
{
    auto wallet{AddWallet("")};
    // Looking up an absent member yields null, so this shows that the member is missing for an
    // unencrypted wallet.
    EXPECT_TRUE(Info()["unlocked_until"].is_null());
    EXPECT_EQ(Info()["walletname"].get_str(), "");

    const std::string text{"a passphrase"};
    const SecureString passphrase(text.begin(), text.end());
    ASSERT_TRUE(wallet->EncryptWallet(passphrase));
    // A freshly encrypted wallet is locked, which is reported as 0 and not by leaving the member
    // out.
    EXPECT_EQ(Info()["unlocked_until"].to_json(), "0");
    {
        // The inner block releases the mutex before the next Info() call, so the command does not
        // run while this thread still holds it.
        LockGuard lock{wallet->m_wallet_mutex};
        wallet->m_unlocked_until = 1700000000;
    }
    EXPECT_EQ(Info()["unlocked_until"].to_json(), "1700000000");
    const std::vector<std::string> keys{Info().member_names()};
    // Counting from zero, six members from walletname to keypoolsize_hd_internal come first, so
    // this one takes the place private_keys_enabled has in an unencrypted wallet.
    EXPECT_EQ(keys[6], "unlocked_until");
}

TEST_F(GetWalletInfo, ARunningScanReportsItsDurationAndProgress)
{
    auto wallet{AddWallet("w1", 0, /*blank=*/true)};
    MockableSteadyClock::SetMockTime(std::chrono::milliseconds{1'000'000});
    wallet->m_scan_start_time = MockableSteadyClock::now();
    wallet->m_scan_progress = 0.25;
    wallet->m_scanning = true;
    // 1,007,999 - 1,000,000 is 7,999 ms, reported as 7: whole seconds are cut off, not rounded up
    // to 8.
    MockableSteadyClock::SetMockTime(std::chrono::milliseconds{1'007'999});
    const UniValue info{Info()};
    // The answer is already captured, so the scan state and the shared mocked clock are put back
    // before anything is compared.
    wallet->m_scanning = false;
    MockableSteadyClock::ResetMockTime();
    EXPECT_EQ(info["scanning"].to_json(), "{\"duration\":7,\"progress\":0.25}");
    EXPECT_FALSE(Info()["scanning"].read_bool());
}

TEST_F(GetWalletInfo, HelpDocumentsTheSharedLastBlockMember)
{
    const std::string help{WalletCommandHelp("getwalletinfo")};
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // help begins with this text.
    EXPECT_EQ(help.rfind("getwalletinfo\n\nReturns an object containing various wallet state info.\n", 0),
              0u);
    const std::string doc{"  \"lastprocessedblock\" : {                (json object) hash and height of the "
                          "block this information "
                          "was generated on\n"
                          "    \"hash\" : \"hex\",                       (string) hash of the block this "
                          "information was generated "
                          "on\n"
                          "    \"height\" : n                          (numeric) height of the block this "
                          "information was generated "
                          "on\n"
                          "  }\n"};
    EXPECT_NE(help.find(doc), std::string::npos) << help;
}

TEST_F(GetWalletInfo, RoutingErrors)
{
    // The root path needs exactly one loaded wallet: none gives -18 and two give -19. A named path
    // is looked up by its name alone, so c fails and b resolves although two wallets are loaded.
    EXPECT_EQ(Outcome("getwalletinfo", "[]").rfind("error -18: No wallet is loaded.", 0), 0u);
    AddWallet("a", 0, true);
    AddWallet("b", 0, true);
    EXPECT_EQ(Outcome("getwalletinfo", "[]").rfind("error -19: Multiple wallets are loaded.", 0), 0u);
    EXPECT_EQ(Outcome("getwalletinfo", "[]", "/wallet/c"),
              "error -18: Requested wallet does not exist or is not loaded");
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/b")["walletname"].get_str(), "b");
}

} // namespace
