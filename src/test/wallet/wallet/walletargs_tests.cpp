/*
 * Feeds command-line words to the wallet's option reading and checks what it stores in the wallet,
 * which error it returns and which warnings it collects. The fixture's Apply parses the words into
 * a new argument manager and hands that on with the wallet and, if given, a chain; the tests then
 * inspect the returned outcome and the wallet's fields. The wallet lives as long as one test, so
 * values stored by one Apply are still there at the next. A derived fixture adds nodes with a
 * chosen relay rate for the checks that need a chain. The key pool test works on the arguments
 * alone, without a wallet.
 */
#include <wallet/wallet/walletargs.h>

#include <common/policy/feerate.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/interfaces/init.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/wallet/wallet.h>

#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What one reading returned. The error counts when `ok` is false; warnings can be present on
// success as well.
struct Outcome
{
    bool ok;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

class WalletOptionsTest : public ::testing::Test
{
protected:
    //! Reads the options of `words` into the test wallet, with the wallet's
    //! own option table registered.
    Outcome Apply(const std::vector<std::string>& words, interfaces::Chain* chain = nullptr)
    {
        // A new manager for each call keeps the words of an earlier call from counting in this
        // one.
        TestArgsManager args;
        g_wallet_init.RegisterWalletOptions(args);
        std::string parse_error;
        // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which does
        // not compile in a function returning an Outcome.
        EXPECT_TRUE(args.Parse(words, parse_error)) << parse_error;
        Outcome out;
        out.ok = wallet::ApplyWalletOptions(m_file.Wallet(), args, chain, out.error, out.warnings);
        return out;
    }

    wallet::CWallet& W() { return m_file.Wallet(); }

    wallet_test::WalletFile m_file;
};

// Keeps the order of the messages, so comparing the result with a list checks their sequence too.
std::vector<std::string> Untranslated(const std::vector<bilingual_str>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.untranslated);
    return out;
}

TEST_F(WalletOptionsTest, UnsetOptionsKeepTheDefaults)
{
    const Outcome out{Apply({})};
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_EQ(W().m_address_type, OutputType::BECH32);
    EXPECT_FALSE(W().m_change_type.has_value());
    // Rates are in pellions per 1000 vB, and one coin is 100000000 pellions, so this default
    // equals -mintxfee=0.00001.
    EXPECT_EQ(W().m_min_tx_fee, CFeeRate{1000});
    EXPECT_EQ(W().m_max_aps_fee, 0);
    EXPECT_EQ(W().m_fallback_fee.FeeForSize(1000), 0);
    EXPECT_FALSE(W().m_allow_fallback_fee);
    EXPECT_EQ(W().m_discard_fee, CFeeRate{10000});
    // A total for one transaction and not a rate: 10000000 pellions are 0.1 coin.
    EXPECT_EQ(W().m_max_tx_fee, 10000000);
    EXPECT_EQ(W().m_consolidate_fee_rate, CFeeRate{10000});
    EXPECT_EQ(W().m_tx_confirm_target, 6u);
    EXPECT_TRUE(W().m_spend_zero_conf_change);
    EXPECT_TRUE(W().m_wallet_rbf);
    EXPECT_EQ(W().m_keypool_size, 1000);
    EXPECT_TRUE(W().m_wallet_notify_command.empty());
    EXPECT_TRUE(W().m_broadcast_transactions);
}

TEST_F(WalletOptionsTest, StoresAcceptedValues)
{
    const Outcome out{Apply({"-addresstype=legacy", "-changetype=bech32m", "-mintxfee=0.00002",
                             "-maxapsfee=-1", "-fallbackfee=0.0002", "-discardfee=0.0003", "-maxtxfee=0.5",
                             "-consolidatefeerate=0.0004", "-txconfirmtarget=12", "-spendzeroconfchange=0",
                             "-keypool=7", "-walletnotify=echo %s", "-walletbroadcast=0"})};
    ASSERT_TRUE(out.ok) << out.error.untranslated;
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_EQ(W().m_address_type, OutputType::LEGACY);
    EXPECT_EQ(W().m_change_type, OutputType::BECH32M);
    EXPECT_EQ(W().m_min_tx_fee, CFeeRate{2000});
    // -1 is stored as it stands, not multiplied by 100000000 like an amount in coins;
    // RejectedValues has -2 refused.
    EXPECT_EQ(W().m_max_aps_fee, -1);
    EXPECT_EQ(W().m_fallback_fee, CFeeRate{20000});
    // No option sets this flag by name: it follows from a fallback fee above zero.
    // SmallValuesAndFlags has the zero case.
    EXPECT_TRUE(W().m_allow_fallback_fee);
    EXPECT_EQ(W().m_discard_fee, CFeeRate{30000});
    EXPECT_EQ(W().m_max_tx_fee, 50000000);
    EXPECT_EQ(W().m_consolidate_fee_rate, CFeeRate{40000});
    EXPECT_EQ(W().m_tx_confirm_target, 12u);
    EXPECT_FALSE(W().m_spend_zero_conf_change);
    EXPECT_EQ(W().m_keypool_size, 7);
    EXPECT_EQ(W().m_wallet_notify_command, "echo %s");
    EXPECT_FALSE(W().m_broadcast_transactions);
}

TEST_F(WalletOptionsTest, RejectedValues)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string error;
    };
    // Names are case-sensitive and amounts take neither an exponent nor a comma. Nine decimals are
    // refused because the smallest amount is 0.00000001. A short bad value is quoted in the error,
    // while the one of 33 characters is named by its length. In the cases with two bad words the
    // error follows the reading order of the options, not their order on the command line:
    // -addresstype is reported although -mintxfee comes first.
    const std::vector<Case> cases{
        {{"-addresstype=foo"}, "Unknown address type 'foo'"},
        {{"-changetype=Bech32"}, "Unknown change type 'Bech32'"},
        {{"-mintxfee=1e-3"}, "Invalid amount for -mintxfee=<amount>: '1e-3'"},
        {{"-maxapsfee=-2"}, "Invalid amount for -maxapsfee=<amount>: '-2'"},
        {{"-fallbackfee=0.000000001"}, "Invalid amount for -fallbackfee=<amount>: '0.000000001'"},
        {{"-fallbackfee=0.0000000010000000000000000000000"},
         "Invalid amount for -fallbackfee=<amount>: <33 characters>"},
        {{"-discardfee=x"}, "Invalid amount for -discardfee=<amount>: 'x'"},
        {{"-maxtxfee=1,0"}, "Invalid amount for -maxtxfee=<amount>: '1,0'"},
        {{"-consolidatefeerate=1.123456789"},
         "Invalid amount for -consolidatefeerate=<amount>: '1.123456789'"},
        // The first rejected option ends the reading.
        {{"-mintxfee=bad", "-addresstype=nope"}, "Unknown address type 'nope'"},
        {{"-discardfee=bad", "-maxtxfee=bad"}, "Invalid amount for -discardfee=<amount>: 'bad'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        const Outcome out{Apply(c.words)};
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error.untranslated, c.error);
    }
}

// A private key given as an option value by mistake must not be repeated in the error, so the
// expected texts hold its length in place of the value.
TEST_F(WalletOptionsTest, PastedKeysAreNamedByTheirLength)
{
    // These errors reach createwallet's and loadwallet's replies.
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        std::vector<std::pair<std::string, std::string>> outcomes{
            {Apply({"-addresstype=" + t}).error.untranslated, "Unknown address type " + n},
            {Apply({"-changetype=" + t}).error.untranslated, "Unknown change type " + n},
        };
        for (const char* option : {"mintxfee", "maxtxfee", "maxapsfee", "consolidatefeerate"}) {
            outcomes.emplace_back(Apply({std::string{"-"} + option + "=" + t}).error.untranslated,
                                  std::string{"Invalid amount for -"} + option + "=<amount>: " + n);
        }
        for (const char* option : {"-fallbackfee", "-discardfee"}) {
            // The parentheses make a std::string of "=" and the value first; without them two
            // character pointers would be added, which does not compile.
            outcomes.emplace_back(Apply({option + ("=" + t)}).error.untranslated,
                                  std::string{"Invalid amount for "} + option + "=<amount>: " + n);
        }
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST_F(WalletOptionsTest, ValuesBeforeTheRejectedOneStayStored)
{
    // The bad value belongs to an option read after the other two. Nothing is rolled back on
    // failure, so a caller that gets false holds a partly configured wallet.
    const Outcome out{Apply({"-addresstype=p2sh-segwit", "-mintxfee=0.00003", "-maxtxfee=bad"})};
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(W().m_address_type, OutputType::P2SH_SEGWIT);
    EXPECT_EQ(W().m_min_tx_fee, CFeeRate{3000});
    EXPECT_EQ(W().m_max_tx_fee, 10000000);
}

TEST_F(WalletOptionsTest, HighValueWarnings)
{
    struct Case
    {
        std::vector<std::string> words;
        std::vector<std::string> warnings;
    };
    // The limits themselves are still quiet and one pellion more warns: 0.01 is 1000000 pellions
    // per 1000 vB, 0.01000001 is 1000001. The limit is 0.0001 for -maxapsfee and a whole coin for
    // -maxtxfee, while -consolidatefeerate gives no warning even at 5. -walletrbf warns whenever
    // it is set, whatever its value.
    const std::vector<Case> cases{
        {{"-mintxfee=0.01"}, {}},
        {{"-mintxfee=0.01000001"},
         {"-mintxfee is set very high! This is the minimum transaction fee you pay on every transaction."}},
        {{"-maxapsfee=0.0001"}, {}},
        {{"-maxapsfee=0.00010001"},
         {"-maxapsfee is set very high! This is the maximum transaction fee you pay (in addition to the "
          "normal "
          "fee) to prioritize partial spend avoidance over regular coin selection."}},
        {{"-fallbackfee=0.01"}, {}},
        {{"-fallbackfee=0.02"},
         {"-fallbackfee is set very high! This is the transaction fee you may pay when fee estimates are not "
          "available."}},
        {{"-discardfee=0.01000001"},
         {"-discardfee is set very high! This is the transaction fee you may discard if change is smaller "
          "than "
          "dust at this level"}},
        {{"-maxtxfee=1"}, {}},
        {{"-maxtxfee=1.00000001"},
         {"-maxtxfee is set very high! Fees this large could be paid on a single transaction."}},
        {{"-consolidatefeerate=5"}, {}},
        {{"-walletrbf=0"}, {"-walletrbf is deprecated and will be fully removed in the next release."}},
        {{"-mintxfee=0.02", "-walletrbf=1"},
         {"-mintxfee is set very high! This is the minimum transaction fee you pay on every transaction.",
          "-walletrbf is deprecated and will be fully removed in the next release."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        const Outcome out{Apply(c.words)};
        EXPECT_TRUE(out.ok) << out.error.untranslated;
        // Compares the complete list, so a surplus warning fails a case as much as a missing one.
        EXPECT_EQ(Untranslated(out.warnings), c.warnings);
    }
}

// A key pool larger than a wallet may load is refused at the parameter
// checks, naming the option, its value and the largest value; up to that
// value it is what the wallets get.
TEST(KeypoolOption, LargerThanAWalletMayLoadIsRefused)
{
    // The cases below spell this bound out in their words and messages, so they hold for this
    // value only.
    ASSERT_EQ(wallet::MAX_KEYPOOL_TARGET, 250'000);
    struct Case
    {
        std::vector<std::string> words;
        std::string error;
        // The size handed out, also for a value that the check refuses.
        int64_t size;
    };
    const std::vector<Case> cases{
        {{}, "", 1000},
        {{"-keypool=0"}, "", 1},
        {{"-keypool=-5"}, "", 1},
        {{"-keypool=250000"}, "", 250'000},
        {{"-keypool=250001"}, "-keypool (250001) exceeds the largest key pool a wallet may load (250000)", 250'000},
        {{"-keypool=100000000"}, "-keypool (100000000) exceeds the largest key pool a wallet may load (250000)",
         250'000},
    };
    for (const Case& c : cases) {
        // front() of an empty vector is undefined, hence the separate name for the case without
        // words.
        SCOPED_TRACE(c.words.empty() ? "unset" : c.words.front());
        TestArgsManager args;
        g_wallet_init.RegisterWalletOptions(args);
        std::string parse_error;
        ASSERT_TRUE(args.Parse(c.words, parse_error)) << parse_error;
        const util::Result<void> checked{wallet::CheckKeypoolOption(args)};
        EXPECT_EQ(static_cast<bool>(checked), c.error.empty());
        // There is an error message to ask for only when the check failed.
        if (!checked) {
            EXPECT_EQ(util::ResultErrorMessage(checked).untranslated, c.error);
        }
        // The size is clamped at both ends independently of the check: -5 gives 1, and 100000000
        // gives 250000.
        EXPECT_EQ(wallet::KeypoolSizeOption(args), c.size);
    }
}

TEST_F(WalletOptionsTest, SmallValuesAndFlags)
{
    // A zero fallback fee is a valid value that switches the fallback off, not an error.
    EXPECT_TRUE(Apply({"-fallbackfee=0"}).ok);
    EXPECT_EQ(W().m_fallback_fee.FeeForSize(1000), 0);
    EXPECT_FALSE(W().m_allow_fallback_fee);

    EXPECT_TRUE(Apply({"-addresstype="}).ok);
    EXPECT_EQ(W().m_address_type, OutputType::BECH32);

    for (const char* pool : {"-keypool=0", "-keypool=-5"}) {
        // Reset before each round: otherwise the second would start from the 1 left by the first
        // and pass even if nothing were stored.
        W().m_keypool_size = 1000;
        EXPECT_TRUE(Apply({pool}).ok);
        EXPECT_EQ(W().m_keypool_size, 1) << pool;
    }

    EXPECT_TRUE(Apply({"-walletrbf=0"}).ok);
    // The deprecated option still takes effect; the warning does not replace it.
    EXPECT_FALSE(W().m_wallet_rbf);
    // Unset, the option goes back to true without a warning.
    const Outcome unset{Apply({})};
    EXPECT_TRUE(unset.warnings.empty());
    EXPECT_TRUE(W().m_wallet_rbf);
}

class WalletOptionsChainTest : public WalletOptionsTest
{
protected:
    // A node whose mempool asks for `relay` as its minimum rate. The caller must keep the node
    // alive while it uses the chain taken from it.
    static std::unique_ptr<test_chainiface::InterfaceNode> MakeNode(CFeeRate relay)
    {
        return std::make_unique<test_chainiface::InterfaceNode>(
            [relay](kernel::MemPoolOptions& o) { o.min_relay_fee_rate = relay; });
    }
};

TEST_F(WalletOptionsChainTest, MaxTxFeeAgainstTheRelayRate)
{
    auto node{MakeNode(CFeeRate{1000})};
    // The maximum fee is taken as the fee of 1000 vB and compared with the relay rate: 1 pellion
    // against 1000 is refused, and the stored maximum stays at its default.
    Outcome out{Apply({"-maxtxfee=0.00000001"}, &node->Chain())};
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.untranslated,
              "Invalid amount for -maxtxfee=<amount>: '0.00000001' (must be at least the "
              "minrelay fee of " +
                  CFeeRate{1000}.FormatText() + " to prevent stuck transactions)");
    EXPECT_EQ(W().m_max_tx_fee, 10000000);
    // Exactly the relay rate is enough.
    out = Apply({"-maxtxfee=0.00001"}, &node->Chain());
    EXPECT_TRUE(out.ok) << out.error.untranslated;
    EXPECT_EQ(W().m_max_tx_fee, 1000);
    // Without a chain no relay check happens.
    EXPECT_TRUE(Apply({"-maxtxfee=0.00000001"}).ok);
    EXPECT_EQ(W().m_max_tx_fee, 1);
}

TEST_F(WalletOptionsChainTest, MaxTxFeeComparesRatesExactly)
{
    // 1001 pellions per 1000 vB truncate to 1 per vB, but the exact rate is
    // above a maximum fee of 0.00001 per 1000 vB.
    auto node{MakeNode(CFeeRate{1001, 1000})};
    // The maximum is 1000 pellions per 1000 vB, which is also 1 per vB. Comparing whole pellions
    // per vB would see two equal rates and accept it.
    const Outcome out{Apply({"-maxtxfee=0.00001"}, &node->Chain())};
    EXPECT_FALSE(out.ok);
}

TEST_F(WalletOptionsChainTest, HighRelayRateWarns)
{
    const std::string warning{
        "-minrelaytxfee is set very high! The wallet will avoid paying less than the minimum relay fee."};
    {
        auto node{MakeNode(CFeeRate{1000001})};
        // The default maximum fee of 10000000 is well above this relay rate, so the reading
        // succeeds and leaves just the warning.
        const Outcome out{Apply({}, &node->Chain())};
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(Untranslated(out.warnings), std::vector<std::string>{warning});
    }
    // Exactly 0.01 coin per 1000 vB, one pellion below the rate above, is still quiet.
    auto node{MakeNode(CFeeRate{1000000})};
    const Outcome out{Apply({}, &node->Chain())};
    EXPECT_TRUE(out.warnings.empty());
}

} // namespace
