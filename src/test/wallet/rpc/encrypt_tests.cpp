#include <wallet/rpc/wallet.h>

#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/strings/strencodings.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>
#include <wallet/wallet/rescan.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string WRONG{"error -14: Error: The wallet passphrase entered was incorrect."};
const std::string WRONG_WITH_ZERO{
    "error -14: Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
    "byte). If the passphrase was set with a version of this software prior to 25.0, please try again with "
    "only "
    "the characters up to — but not including — the first null character. If this is successful, please set "
    "a "
    "new passphrase to avoid this issue in the future."};
const std::string OLD_WRONG_WITH_ZERO{
    "error -14: Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a "
    "zero "
    "byte). If the old passphrase was set with a version of this software prior to 25.0, please try again "
    "with "
    "only the characters up to — but not including — the first null character."};
const std::string EMPTY{"error -8: passphrase cannot be empty"};
const std::string ENCRYPTED_TEXT{
    "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
    "backup with the backupwallet RPC."};

/** The encryption commands over wallets of the shared chain, with the
 *  node's real scheduler thread running the relock tasks. */
class EncryptCommands : public WalletRpcTest
{
protected:
    EncryptCommands()
    {
        m_context.scheduler = s_node->Context().scheduler.get();
        SetMockTime(std::chrono::seconds{1900000000});
    }
    ~EncryptCommands() override { SetMockTime(std::chrono::seconds{0}); }

    //! A wallet with keys, encrypted under `passphrase` and locked.
    std::shared_ptr<CWallet> EncryptedWallet(const std::string& name, const std::string& passphrase_json)
    {
        auto wallet{AddWallet(name)};
        EXPECT_EQ(Call("encryptwallet", "[" + passphrase_json + "]", Path(name)).get_str(), ENCRYPTED_TEXT);
        return wallet;
    }
    static std::string Path(const std::string& name) { return "/wallet/" + name; }
    int64_t UnlockedUntil(const std::string& name)
    {
        return Call("getwalletinfo", "[]", Path(name))["unlocked_until"].read_int<int64_t>();
    }
    /** Moves the scheduler `seconds` ahead, then waits until it has run
     *  everything that came due by then: a marker queued for now runs after
     *  every task due earlier. */
    void AdvanceScheduler(int64_t seconds)
    {
        if (seconds > 0) m_context.scheduler->ForwardMockTime(std::chrono::seconds{seconds});
        std::promise<void> ran;
        m_context.scheduler->scheduleAt([&ran] { ran.set_value(); }, CScheduler::Clock::now());
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds{60}), std::future_status::ready);
    }
};

TEST_F(EncryptCommands, EncryptWalletChecksInOrder)
{
    AddWallet("nokeys", WALLET_FLAG_DISABLE_PRIVATE_KEYS, /*blank=*/true);
    // The private-keys flag is tested first, whatever the passphrase.
    for (const char* params : {"[\"x\"]", "[\"\"]"}) {
        EXPECT_EQ(Outcome("encryptwallet", params, Path("nokeys")),
                  "error -16: Error: wallet does not contain private keys, nothing to encrypt.");
    }

    const auto plain{AddWallet("plain")};
    EXPECT_EQ(Outcome("encryptwallet", "[\"\"]", Path("plain")), EMPTY);
    {
        WalletRescanReserver rescan{*plain};
        ASSERT_TRUE(rescan.reserve());
        EXPECT_EQ(Outcome("encryptwallet", "[\"x\"]", Path("plain")),
                  "error -4: Error: wallet \"plain\" is currently being used to rescan the blockchain for "
                  "related transactions. Please call `abortrescan` before encrypting the wallet.");
    }
    EXPECT_FALSE(plain->HasMasterKeys());

    EXPECT_EQ(Call("encryptwallet", "[\"first\"]", Path("plain")).get_str(), ENCRYPTED_TEXT);
    EXPECT_TRUE(plain->HasMasterKeys());
    EXPECT_TRUE(plain->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("plain"), 0);
    for (const char* params : {"[\"x\"]", "[\"\"]"}) {
        EXPECT_EQ(Outcome("encryptwallet", params, Path("plain")),
                  "error -15: Error: running with an encrypted wallet, but encryptwallet was called.");
    }
    // A locked wallet checks the lock before it reads its address.
    EXPECT_EQ(Outcome("sendtoaddress", "[\"nowhere\", 1]", Path("plain")),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(Outcome("signmessage", "[\"nowhere\", \"m\"]", Path("plain")),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    // sendmany reads its outputs before the unlock check.
    EXPECT_EQ(Outcome("sendmany", "[\"\", {\"nowhere\": 1}]", Path("plain")),
              "error -5: Invalid Zarnock address: nowhere");
    EXPECT_EQ(Outcome("sendmany", "[\"\", {}]", Path("plain")),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(EncryptCommands, WalletPassphraseChecksInOrder)
{
    AddWallet("plain");
    EXPECT_EQ(Outcome("walletpassphrase", "[\"\", -1]", Path("plain")),
              "error -15: Error: running with an unencrypted wallet, but walletpassphrase was called.");
    EXPECT_EQ(Outcome("walletlock", "[]", Path("plain")),
              "error -15: Error: running with an unencrypted wallet, but walletlock was called.");
    EXPECT_EQ(Outcome("walletpassphrasechange", "[\"a\", \"b\"]", Path("plain")),
              "error -15: Error: running with an unencrypted wallet, but walletpassphrasechange was called.");

    const auto wallet{EncryptedWallet("enc", "\"right\"")};
    struct Case
    {
        std::string params, outcome;
    };
    const std::vector<Case> cases{
        // The timeout is tested before the passphrase.
        {"[\"\", -1]", "error -8: Timeout cannot be negative."},
        {"[\"right\", -1]", "error -8: Timeout cannot be negative."},
        {"[\"\", 10]", EMPTY},
        {"[\"wrong\", 10]", WRONG},
        {"[\"right\\u0000\", 10]", WRONG_WITH_ZERO},
        {"[\"right\", 1.5]", "error -1: JSON integer out of range"},
        {"[\"right\", 9223372036854775808]", "error -1: JSON integer out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("walletpassphrase", c.params, Path("enc")), c.outcome) << c.params;
        EXPECT_TRUE(wallet->IsWalletLocked()) << c.params;
        EXPECT_EQ(UnlockedUntil("enc"), 0) << c.params;
    }

    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 60]", Path("enc")), "ok");
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), GetTimeSeconds() + 60);
    // A wrong passphrase leaves the wallet unlocked with its deadline.
    EXPECT_EQ(Outcome("walletpassphrase", "[\"wrong\", 5]", Path("enc")), WRONG);
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), GetTimeSeconds() + 60);

    // Too long a timeout is capped.
    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 9223372036854775807]", Path("enc")), "ok");
    EXPECT_EQ(UnlockedUntil("enc"), GetTimeSeconds() + 100000000);
    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 100000001]", Path("enc")), "ok");
    EXPECT_EQ(UnlockedUntil("enc"), GetTimeSeconds() + 100000000);

    ASSERT_EQ(Outcome("walletlock", "[]", Path("enc")), "ok");
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);
    // Locking a locked wallet succeeds.
    EXPECT_EQ(Call("walletlock", "[]", Path("enc")).to_json(), "null");
}

TEST_F(EncryptCommands, PassphrasesWithZeroBytesAreUsedWhole)
{
    const auto wallet{EncryptedWallet("zero", "\"ab\\u0000cd\"")};
    // The text up to the zero byte is another passphrase.
    EXPECT_EQ(Outcome("walletpassphrase", "[\"ab\", 10]", Path("zero")), WRONG);
    EXPECT_EQ(Outcome("walletpassphrase", "[\"ab\\u0000ce\", 10]", Path("zero")), WRONG_WITH_ZERO);
    EXPECT_EQ(Outcome("walletpassphrase", "[\"ab\\u0000cd\", 10]", Path("zero")), "ok");
    EXPECT_FALSE(wallet->IsWalletLocked());
}

TEST_F(EncryptCommands, WalletLockRefusedDuringARescan)
{
    const auto wallet{EncryptedWallet("enc", "\"right\"")};
    WalletRescanReserver rescan{*wallet};
    ASSERT_TRUE(rescan.reserve());
    // Unlocking during a rescan is allowed; locking and changing are not.
    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 60]", Path("enc")), "ok");
    EXPECT_EQ(Outcome("walletlock", "[]", Path("enc")),
              "error -4: Error: wallet \"enc\" is currently being used to rescan the blockchain for related "
              "transactions. Please call `abortrescan` before locking the wallet.");
    EXPECT_EQ(Outcome("walletpassphrasechange", "[\"right\", \"new\"]", Path("enc")),
              "error -4: Error: wallet \"enc\" is currently being used to rescan the blockchain for related "
              "transactions. Please call `abortrescan` before changing the passphrase.");
    // From the end of a snapshot's background validation until the node has
    // queued the wallets' catch-up, the refusal says that a catch-up follows
    // the rescan.
    {
        MainLock lock{cs_main};
        s_node->Context().chainman->m_completion_untold = true;
    }
    const std::string change_refused{Outcome("walletpassphrasechange", "[\"right\", \"new\"]", Path("enc"))};
    {
        MainLock lock{cs_main};
        s_node->Context().chainman->m_completion_untold = false;
    }
    EXPECT_EQ(
        change_refused,
        "error -4: Error: wallet \"enc\" is currently being used to rescan the blockchain for related "
        "transactions. Please call `abortrescan` before changing the passphrase. Once that rescan has "
        "ended, the node catches the wallet up on blocks it has not scanned yet, a scan that abortrescan "
        "does not stop.");
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(Outcome("walletpassphrase", "[\"new\", 60]", Path("enc")), WRONG);
}

// During a scan the node started itself the refusals name the wallet and
// say to wait for it: abortrescan does not stop it. That scan needs no keys,
// so the wallet can be locked meanwhile.
TEST_F(EncryptCommands, TheNodesOwnScanIsWaitedForButLetsTheWalletLock)
{
    const auto wallet{EncryptedWallet("enc", "\"right\"")};
    WalletRescanReserver rescan{*wallet, ScanStarter::NODE};
    ASSERT_TRUE(rescan.reserve());
    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 60]", Path("enc")), "ok");
    EXPECT_EQ(
        Outcome("walletpassphrasechange", "[\"right\", \"new\"]", Path("enc")),
        "error -4: Error: wallet \"enc\" is currently catching up on blocks it has not scanned yet, a scan "
        "the node started itself that abortrescan does not stop. Please wait until it has finished "
        "(getwalletinfo shows \"scanning\": false) before changing the passphrase.");
    ASSERT_EQ(Outcome("abortrescan", "[]", Path("enc")), "ok");
    EXPECT_FALSE(wallet->m_abort_rescan);
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(Outcome("walletlock", "[]", Path("enc")), "ok");
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);
}

// While the node's catch-up is queued and no scan holds the wallet, the
// refusal says the catch-up is still to come, naming the wallet.
TEST_F(EncryptCommands, ACatchUpStillToComeIsWaitedFor)
{
    const auto wallet{EncryptedWallet("enc", "\"right\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"right\", 60]", Path("enc")), "ok");
    wallet->QueueNodeCatchUp();
    EXPECT_EQ(Outcome("walletpassphrasechange", "[\"right\", \"new\"]", Path("enc")),
              "error -4: Error: wallet \"enc\" is waiting for the node to catch it up on blocks it has not "
              "scanned yet (after the scans before it), a scan that abortrescan does not stop. Please wait "
              "until that scan has run (getwalletinfo shows \"scanning\" while it runs and \"scanning\": "
              "false once it has finished) before changing the passphrase.");
    wallet->CatchUpToTip();
    EXPECT_FALSE(wallet->NodeCatchUpDue());
    EXPECT_EQ(Outcome("walletpassphrasechange", "[\"right\", \"new\"]", Path("enc")), "ok");
}

// A new passphrase may be as long as the limit; one byte more, or the size
// that once exhausted the locked memory, is refused with the limit named
// before the wallet changes. A passphrase the wallet already has may be as
// long as one block of locked memory holds: up to that size a passphrase
// that is not the wallet's is only wrong, one byte more is refused naming
// that limit.
TEST_F(EncryptCommands, PassphrasesUpToTheSizeLimit)
{
    const std::string too_long{"error -8: Passphrase is too long (more than 65536 bytes)"};
    const std::string too_long_existing{"error -8: Passphrase is too long (more than 262143 bytes)"};
    const auto json = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string limit(65536, 'a'), other(65536, 'b');
    const auto plain{AddWallet("plain")};
    for (const size_t size : {size_t{65537}, size_t{262144}}) {
        const std::string over(size, 'c');
        EXPECT_EQ(Outcome("encryptwallet", "[" + json(over) + "]", Path("plain")), too_long) << size;
    }
    EXPECT_FALSE(plain->HasMasterKeys());
    const auto wallet{EncryptedWallet("enc", json(limit))};
    for (const auto& [size, outcome] : std::vector<std::pair<size_t, std::string>>{
             {65537, WRONG}, {262143, WRONG}, {262144, too_long_existing}}) {
        SCOPED_TRACE(size);
        const std::string over(size, 'c');
        EXPECT_EQ(Outcome("walletpassphrase", "[" + json(over) + ", 60]", Path("enc")), outcome);
        EXPECT_EQ(Outcome("walletpassphrasechange", "[" + json(over) + ", " + json(other) + "]", Path("enc")),
                  outcome);
        EXPECT_EQ(Outcome("walletpassphrasechange", "[" + json(limit) + ", " + json(over) + "]", Path("enc")),
                  too_long);
    }
    EXPECT_TRUE(wallet->IsWalletLocked());
    ASSERT_EQ(Outcome("walletpassphrasechange", "[" + json(limit) + ", " + json(other) + "]", Path("enc")), "ok");
    EXPECT_EQ(Outcome("walletpassphrase", "[" + json(other) + ", 60]", Path("enc")), "ok");
    EXPECT_FALSE(wallet->IsWalletLocked());
}

// Wallets encrypted with passphrases longer than a new one may be (up to
// what one block of locked memory holds) unlock with them, and change them
// for a passphrase within the limit of new ones.
TEST_F(EncryptCommands, LongerExistingPassphrasesUnlockAndChange)
{
    const std::string too_long{"error -8: Passphrase is too long (more than 65536 bytes)"};
    const auto json = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string replacement(65536, 'r');
    for (const size_t size : {size_t{100000}, size_t{262143}}) {
        SCOPED_TRACE(size);
        const std::string name{"long" + std::to_string(size)};
        const std::string text(size, 'l');
        const auto wallet{AddWallet(name)};
        ASSERT_TRUE(wallet->EncryptWallet(SecureString(text.begin(), text.end())));
        ASSERT_TRUE(wallet->IsWalletLocked());
        EXPECT_EQ(Outcome("walletpassphrase", "[" + json(text) + ", 60]", Path(name)), "ok");
        EXPECT_FALSE(wallet->IsWalletLocked());
        EXPECT_EQ(Outcome("walletlock", "[]", Path(name)), "ok");
        EXPECT_EQ(Outcome("walletpassphrasechange", "[" + json(text) + ", " + json(text) + "]", Path(name)),
                  too_long);
        EXPECT_EQ(
            Outcome("walletpassphrasechange", "[" + json(text) + ", " + json(replacement) + "]", Path(name)),
            "ok");
        EXPECT_EQ(Outcome("walletpassphrase", "[" + json(text) + ", 60]", Path(name)), WRONG);
        EXPECT_EQ(Outcome("walletpassphrase", "[" + json(replacement) + ", 60]", Path(name)), "ok");
    }
}

TEST_F(EncryptCommands, PassphraseChange)
{
    const auto wallet{EncryptedWallet("enc", "\"old\"")};
    struct Case
    {
        std::string params, outcome;
    };
    const std::vector<Case> cases{
        // An empty new passphrase is refused even when the old one is wrong.
        {"[\"wrong\", \"\"]", EMPTY},
        {"[\"\", \"new\"]", EMPTY},
        {"[\"wrong\", \"new\"]", WRONG},
        // Only the old passphrase is searched for a zero byte.
        {"[\"wrong\", \"n\\u0000ew\"]", WRONG},
        {"[\"ol\\u0000d\", \"new\"]",
         "error -14: " + OLD_WRONG_WITH_ZERO.substr(std::string{"error -14: "}.size())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("walletpassphrasechange", c.params, Path("enc")), c.outcome) << c.params;
    }

    // A change on an unlocked wallet keeps it unlocked under its deadline.
    ASSERT_EQ(Outcome("walletpassphrase", "[\"old\", 600]", Path("enc")), "ok");
    const int64_t deadline{UnlockedUntil("enc")};
    ASSERT_EQ(Call("walletpassphrasechange", "[\"old\", \"new\"]", Path("enc")).to_json(), "null");
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), deadline);

    // A wrong old passphrase on an unlocked wallet leaves it locked.
    EXPECT_EQ(Outcome("walletpassphrasechange", "[\"old\", \"newer\"]", Path("enc")), WRONG);
    EXPECT_TRUE(wallet->IsWalletLocked());

    EXPECT_EQ(Outcome("walletpassphrase", "[\"old\", 10]", Path("enc")), WRONG);
    EXPECT_EQ(Outcome("walletpassphrase", "[\"new\", 10]", Path("enc")), "ok");

    // A change on a locked wallet leaves it locked.
    ASSERT_EQ(Outcome("walletlock", "[]", Path("enc")), "ok");
    ASSERT_EQ(Outcome("walletpassphrasechange", "[\"new\", \"newest\"]", Path("enc")), "ok");
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(Outcome("walletpassphrase", "[\"newest\", 10]", Path("enc")), "ok");
}

TEST_F(EncryptCommands, ALaterShorterUnlockWins)
{
    const auto wallet{EncryptedWallet("enc", "\"p\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 60]", Path("enc")), "ok");
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 10]", Path("enc")), "ok");
    AdvanceScheduler(9);
    EXPECT_FALSE(wallet->IsWalletLocked());
    AdvanceScheduler(1);
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);

    // The 60 s task finds another deadline when it fires, and does nothing.
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 3000]", Path("enc")), "ok");
    AdvanceScheduler(50);
    EXPECT_FALSE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), GetTimeSeconds() + 3000);
}

TEST_F(EncryptCommands, ALaterLongerUnlockWins)
{
    const auto wallet{EncryptedWallet("enc", "\"p\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 10]", Path("enc")), "ok");
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 60]", Path("enc")), "ok");
    AdvanceScheduler(10);
    EXPECT_FALSE(wallet->IsWalletLocked());
    AdvanceScheduler(49);
    EXPECT_FALSE(wallet->IsWalletLocked());
    AdvanceScheduler(1);
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);
}

TEST_F(EncryptCommands, WalletLockSupersedesTheTask)
{
    const auto wallet{EncryptedWallet("enc", "\"p\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 60]", Path("enc")), "ok");
    ASSERT_EQ(Outcome("walletlock", "[]", Path("enc")), "ok");
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 3000]", Path("enc")), "ok");
    AdvanceScheduler(60);
    EXPECT_FALSE(wallet->IsWalletLocked());
}

TEST_F(EncryptCommands, ZeroTimeoutLocksAtOnce)
{
    const auto wallet{EncryptedWallet("enc", "\"p\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 0]", Path("enc")), "ok");
    AdvanceScheduler(0);
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("enc"), 0);
}

TEST_F(EncryptCommands, RelockInRealSeconds)
{
    const auto wallet{EncryptedWallet("enc", "\"p\"")};
    ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 1]", Path("enc")), "ok");
    EXPECT_FALSE(wallet->IsWalletLocked());
    const auto give_up{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!wallet->IsWalletLocked() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    EXPECT_TRUE(wallet->IsWalletLocked());
}

TEST_F(EncryptCommands, AnUnloadedWalletIsReleasedBeforeItsDeadline)
{
    std::weak_ptr<CWallet> weak;
    {
        const auto wallet{EncryptedWallet("gone", "\"p\"")};
        ASSERT_EQ(Outcome("walletpassphrase", "[\"p\", 60]", Path("gone")), "ok");
        weak = wallet;
        // What an unload does to the registry, without a chain attachment.
        LockGuard lock{m_context.loaded_wallets_mutex};
        std::erase(m_context.loaded_wallets, wallet);
    }
    // The queued task holds no reference: the wallet is gone already.
    EXPECT_TRUE(weak.expired());
    AdvanceScheduler(60);
}

/** How long the concurrent-commands test runs: ZARNOCK_STRESS_SECONDS when
 *  set (the ThreadSanitizer run sets a minute), else two seconds so that the
 *  ordinary test run stays short. */
std::chrono::seconds StressDuration()
{
    const char* text{std::getenv("ZARNOCK_STRESS_SECONDS")};
    if (text == nullptr) return std::chrono::seconds{2};
    const auto seconds{ParseIntegerExact<int64_t>(text)};
    return std::chrono::seconds{seconds && *seconds > 0 ? *seconds : 2};
}

TEST_F(EncryptCommands, ConcurrentUnlocksLocksAndSends)
{
    const auto wallet{EncryptedWallet("busy", "\"p\"")};
    const std::string address{[&] {
        EXPECT_EQ(Outcome("walletpassphrase", "[\"p\", 600]", Path("busy")), "ok");
        const auto dest{wallet->NewReceiveDestination(OutputType::LEGACY, "")};
        EXPECT_TRUE(dest);
        return FormatDestination(*dest);
    }()};
    const auto duration{StressDuration()};
    // Test time is real time here: the mock clock stands still, so the end
    // is read from the steady clock.
    const auto end{std::chrono::steady_clock::now() + duration};
    std::atomic<int> unexpected{0};
    std::atomic<int64_t> calls{0};
    constexpr int THREADS{16};
    std::vector<std::future<void>> done;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        std::promise<void> finished;
        done.push_back(finished.get_future());
        threads.emplace_back([&, t, finished = std::move(finished)]() mutable {
            for (int i = 0; i == 0 || std::chrono::steady_clock::now() < end; ++i) {
                std::string outcome;
                switch ((t + i) % 4) {
                case 0:
                    outcome =
                        Outcome("walletpassphrase", "[\"p\", " + std::to_string(i % 3) + "]", Path("busy"));
                    if (outcome != "ok") ++unexpected;
                    break;
                case 1:
                    if (Outcome("walletlock", "[]", Path("busy")) != "ok") ++unexpected;
                    break;
                case 2:
                    // Unfunded: refused for the lock or for the funds.
                    outcome = Outcome("sendtoaddress", "[\"" + address + "\", 1]", Path("busy"));
                    if (outcome.rfind("error -13:", 0) != 0 && outcome.rfind("error -6:", 0) != 0)
                        ++unexpected;
                    break;
                default:
                    outcome = Outcome("signmessage", "[\"" + address + "\", \"m\"]", Path("busy"));
                    if (outcome != "ok" && outcome.rfind("error -13:", 0) != 0) ++unexpected;
                }
                ++calls;
            }
            finished.set_value();
        });
    }
    // A deadlock would leave a thread in its call for good: one that has
    // not finished well after the end (one call of each kind takes well
    // under a second) ends the test process with the count of calls made.
    const auto grace{std::chrono::seconds{120}};
    for (std::future<void>& finished : done) {
        if (finished.wait_until(end + grace) != std::future_status::ready) {
            std::fprintf(stderr, "concurrent wallet commands stuck after %lld calls\n",
                         static_cast<long long>(calls.load()));
            std::abort();
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GE(calls.load(), THREADS);
    // Every relock task still queued runs and leaves a consistent wallet.
    AdvanceScheduler(5);
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(UnlockedUntil("busy"), 0);
}

TEST_F(EncryptCommands, PassphrasesNeverReachALogOrAnError)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::ALL);
    const std::string marker{"Qx7MarkerPass"};
    const std::string wrong{"Qx7WrongMarker"};
    AddWallet("secret");
    std::vector<std::string> outcomes;
    const auto run{[&](const std::string& name, const std::string& params) {
        outcomes.push_back(Outcome(name, params, Path("secret")));
    }};
    run("walletpassphrase", "[\"" + marker + "\", 10]");
    run("walletlock", "[]");
    run("walletpassphrasechange", "[\"" + marker + "\", \"" + wrong + "\"]");
    run("encryptwallet", "[\"" + marker + "\"]");
    run("encryptwallet", "[\"" + wrong + "\"]");
    run("walletpassphrase", "[\"" + wrong + "\", 10]");
    run("walletpassphrase", "[\"" + wrong + "\\u0000\", 10]");
    run("walletpassphrase", "[\"" + marker + "\", 10]");
    run("walletpassphrase", "[\"" + marker + "\", -5]");
    run("walletlock", "[]");
    run("walletpassphrasechange", "[\"" + wrong + "\", \"" + marker + "2\"]");
    run("walletpassphrasechange", "[\"" + wrong + "\\u0000\", \"" + marker + "2\"]");
    run("walletpassphrasechange", "[\"" + marker + "\", \"" + marker + "2\"]");
    run("walletpassphrase", "[\"" + marker + "2\", 10]");
    run("walletpassphrase", "[\"" + marker + "2\", \"ten\"]");
    GetGlobalLogger().DisableCategory(KzLog::ALL);

    // The right passphrases did their work, the wrong ones failed.
    EXPECT_EQ(outcomes[3], "ok");
    EXPECT_EQ(outcomes[5], WRONG);
    EXPECT_EQ(outcomes[12], "ok");
    EXPECT_EQ(outcomes[13], "ok");
    for (const std::string& outcome : outcomes) {
        EXPECT_EQ(outcome.find("Qx7"), std::string::npos) << outcome;
    }
    const std::vector<std::string> lines{capture.Lines()};
    EXPECT_FALSE(lines.empty());
    EXPECT_FALSE(HasLineContaining(lines, "Qx7"));
}

} // namespace
