/*
 * Checks the wallet flag tables, the choice of the wallets directory, the database arguments, the
 * ordering of key prefixes and the standard descriptor texts. Most tests walk a table of inputs
 * and expected results written out by hand. The directory tests share a fixture with a temporary
 * folder and an argument parser, and create, move or delete real folders between calls. The
 * descriptor tests switch the selected network, which outlives a single test, so they set it back
 * at the end.
 */
#include <wallet/walletutil/walletflags.h>
#include <wallet/walletutil/walletutil.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>

#include <gtest/gtest.h>

#include <set>

using namespace wallet;
using namespace wallet_test;

namespace {

// The rows spell out bit numbers and names independently of the constants. Because both maps must
// have as many entries as there are rows, a flag added to the maps without a row here fails the
// test.
TEST(WalletFlags, NamesAndBitsBothWays)
{
    const std::vector<std::tuple<uint64_t, int, std::string>> rows{
        {WALLET_FLAG_AVOID_REUSE, 0, "avoid_reuse"},
        {WALLET_FLAG_KEY_ORIGIN_METADATA, 1, "key_origin_metadata"},
        {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, 2, "last_hardened_xpub_cached"},
        {WALLET_FLAG_DISABLE_PRIVATE_KEYS, 32, "disable_private_keys"},
        {WALLET_FLAG_BLANK, 33, "blank"},
        {WALLET_FLAG_DESCRIPTORS, 34, "descriptor_wallet"},
        {WALLET_FLAG_EXTERNAL_SIGNER, 35, "external_signer"},
    };
    ASSERT_EQ(WALLET_FLAG_NAMES.size(), rows.size());
    ASSERT_EQ(WALLET_FLAGS_BY_NAME.size(), rows.size());
    uint64_t all = 0;
    for (const auto& [flag, bit, name] : rows) {
        EXPECT_EQ(flag, uint64_t{1} << bit) << name;
        EXPECT_EQ(WALLET_FLAG_NAMES.at(flag), name);
        EXPECT_EQ(WALLET_FLAGS_BY_NAME.at(name), flag);
        all |= flag;
    }
    EXPECT_EQ(KNOWN_WALLET_FLAGS, all);
    // Bits 0 to 2 give 7 and bits 32 to 35 give the F, so the two groups of flags sit at the
    // bottom of each 32-bit half.
    EXPECT_EQ(KNOWN_WALLET_FLAGS, 0xF00000007ULL);
    EXPECT_EQ(MUTABLE_WALLET_FLAGS, uint64_t{1});
    // Names are matched with their case: "blank" exists, "Blank" does not.
    EXPECT_EQ(WALLET_FLAGS_BY_NAME.count("Blank"), 0u);
    ASSERT_EQ(WALLET_FLAG_WARNINGS.size(), 1u);
    // A result of 0 from rfind with start position 0 means that the text begins with these words;
    // the rest of the warning is left open.
    EXPECT_EQ(WALLET_FLAG_WARNINGS.at(WALLET_FLAG_AVOID_REUSE).rfind("You need to rescan the blockchain", 0),
              0u);
    // BECH32M is not in the set.
    EXPECT_EQ(LEGACY_MANAGER_OUTPUT_TYPES,
              (std::set<OutputType>{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}));
}

// The upper 32 bits are the strict half: an unknown bit there makes the word unloadable, while
// unknown bits in the lower half are accepted. Bit 36 is the first one above the known flags, and
// bit 63 the last.
TEST(WalletFlags, LoadableWords)
{
    const std::pair<uint64_t, bool> cases[] = {
        {(uint64_t{1} << 34) | 1, true}, {uint64_t{1} << 5, true}, // unknown lower bits are tolerated
        {0xFFFFFFF8ULL, true},                                     // bits 3 to 31
        {uint64_t{1} << 36, false},                                // unknown upper bits are not
        {uint64_t{1} << 63, false},      {KNOWN_WALLET_FLAGS, true},
    };
    for (const auto& [word, ok] : cases)
        EXPECT_EQ(IsLoadableWalletFlags(word), ok) << std::hex << word;
}

class WalletDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"-regtest", "-datadir=<dir>", "-walletdir=<dir>", "-unsafesqlitesync"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        SelectNetwork();
    }
    // Drops the cached data directory after parsing, so that the next lookup sees the new options.
    // The assertion is fatal for this helper but does not stop the test that called it.
    void Parse(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(m_args.Parse(words, error)) << error;
        m_args.ResetDataDirCache();
    }
    TempLogDir m_dir;
    TestArgsManager m_args;
};

// Without -walletdir the network directory itself is the answer until a "wallets" folder exists in
// it. The second call sees the new folder without another Parse, so the folder is looked for at
// the time of the call.
TEST_F(WalletDirTest, ResolveTable)
{
    const fs::path data = m_dir.Path() / "data";
    const fs::path net = data / "regtest";
    fs::create_directories(net);
    Parse({"-datadir=" + data.string()});
    EXPECT_EQ(ResolveWalletDir(m_args), net);
    fs::create_directories(net / "wallets");
    EXPECT_EQ(ResolveWalletDir(m_args), net / "wallets");

    const fs::path other = m_dir.Path() / "other";
    fs::create_directories(other);
    const fs::path file = m_dir.Path() / "afile";
    {
        // The temporary stream closes at the end of the statement, which leaves a regular file on
        // disk for the case where -walletdir names something that is not a directory.
        std::ofstream{file} << "x";
    }
    const fs::path link = m_dir.Path() / "link";
    fs::create_directory_symlink(other, link);
    // A file, a missing folder and a negated option all give the empty path. A link to a directory
    // is returned as given, not replaced by its target.
    const struct
    {
        std::string option;
        fs::path expected;
    } cases[] = {
        {"-walletdir=" + other.string(), other},
        {"-walletdir=" + file.string(), fs::path{}},
        {"-walletdir=" + (m_dir.Path() / "missing").string(), fs::path{}},
        {"-nowalletdir", fs::path{}},
        {"-walletdir=" + link.string(), link},
    };
    for (const auto& c : cases) {
        // A new parser for each case, so an option from the case before cannot carry over.
        TestArgsManager args;
        for (const char* name : {"-regtest", "-datadir=<dir>", "-walletdir=<dir>"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        std::string error;
        ASSERT_TRUE(args.Parse({"-datadir=" + data.string(), c.option}, error)) << error;
        EXPECT_EQ(ResolveWalletDir(args), c.expected) << c.option;
    }
}

// The wallets directory chosen at the node's start stays chosen: "wallets"
// moved away or removed never makes the network data directory the wallets
// directory, and a -walletdir folder gone never makes it the empty path.
TEST_F(WalletDirTest, TheDirectoryFixedAtTheStartStaysWhateverComesOfItsName)
{
    const fs::path data = m_dir.Path() / "data";
    const fs::path net = data / "regtest";
    const fs::path own = m_dir.Path() / "own";
    const struct
    {
        std::string label;
        std::vector<std::string> options;
        fs::path chosen;
    } cases[] = {
        {"wallets moved away", {"-datadir=" + data.string()}, net / "wallets"},
        {"wallets removed", {"-datadir=" + data.string()}, net / "wallets"},
        {"-walletdir moved away", {"-datadir=" + data.string(), "-walletdir=" + own.string()}, own},
        {"-walletdir removed", {"-datadir=" + data.string(), "-walletdir=" + own.string()}, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed in every round, since the previous case moved or deleted its folder. It must also
        // exist before FixWalletDir, which settles on what is there at that moment.
        fs::create_directories(c.chosen);
        TestArgsManager args;
        for (const char* name : {"-regtest", "-datadir=<dir>", "-walletdir=<dir>"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        std::string error;
        ASSERT_TRUE(args.Parse(c.options, error)) << error;
        FixWalletDir(args);
        ASSERT_EQ(ResolveWalletDir(args), c.chosen);
        // The label selects the action, so a new case has to end in "moved away" to be renamed;
        // anything else is deleted.
        if (c.label.ends_with("moved away")) {
            fs::rename(c.chosen, m_dir.Path() / "moved");
        } else {
            fs::remove_all(c.chosen);
        }
        // Without the fixing step, ResolveTable shows what would come back here: the network
        // directory when "wallets" is absent, and the empty path when the -walletdir folder is.
        EXPECT_EQ(ResolveWalletDir(args), c.chosen);
        // Clears the rename target for the next case. After a deletion there is nothing to remove,
        // which remove_all accepts.
        fs::remove_all(m_dir.Path() / "moved");
    }
}

// An option that was not given leaves the caller's setting alone, here true; an explicit 0
// overwrites it. Both calls use the same options object, so the second starts from true.
TEST_F(WalletDirTest, ApplyDatabaseArgsKeepsCallerValueWhenAbsent)
{
    Parse({});
    DatabaseOptions options;
    options.unsafe_sync = true;
    ApplyDatabaseArgs(m_args, options);
    EXPECT_TRUE(options.unsafe_sync);
    TestArgsManager off;
    off.AddArg("-unsafesqlitesync", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    std::string error;
    ASSERT_TRUE(off.Parse({"-unsafesqlitesync=0"}, error)) << error;
    ApplyDatabaseArgs(off, options);
    EXPECT_FALSE(options.unsafe_sync);
}

// A key compares by its first bytes, as many as the prefix has. "616263" is neither less nor
// greater than the prefix "6162", so a range search over sorted keys finds every key that starts
// with it. The shorter "61" sorts before the prefix, and "6163" after it.
TEST(KeyPrefix, OrderingTable)
{
    const std::vector<std::byte> prefix = Bytes("6162");
    const struct
    {
        std::string key;
        bool prefix_less; // prefix < key
        bool key_less;    // key < prefix
    } cases[] = {
        {"6162", false, false}, {"616263", false, false}, {"6162ff", false, false}, {"6161", false, true},
        {"62", true, false},    {"61", false, true},      {"", false, true},        {"6163", true, false},
    };
    for (const auto& c : cases) {
        // Held in a named vector, because the spans below merely point at its bytes.
        const std::vector<std::byte> key = Bytes(c.key);
        EXPECT_EQ(KeyPrefix{prefix} < std::span<const std::byte>{key}, c.prefix_less) << c.key;
        EXPECT_EQ(std::span<const std::byte>{key} < KeyPrefix{prefix}, c.key_less) << c.key;
    }
    // An empty prefix is equivalent to every key.
    const std::vector<std::byte> any = Bytes("00ff");
    EXPECT_FALSE(KeyPrefix{{}} < std::span<const std::byte>{any});
    EXPECT_FALSE(std::span<const std::byte>{any} < KeyPrefix{{}});
}

/** The master key of the first VIP 32 test seed, 000102...0f. */
ExtPubKey TestMaster()
{
    // Must come before the key is made from the seed.
    test::EnsureSigningContext();
    CExtKey master;
    const std::vector<std::byte> seed = Bytes("000102030405060708090a0b0c0d0e0f");
    master.SetSeed(seed);
    return master.ToExtPubKey();
}

TEST(StandardDescriptor, TextsForEveryTypeBranchAndNetwork)
{
    // The network affects both the coin type in the path and the text form of the key, so the key
    // is formatted inside the loop, after the network is selected.
    for (const ChainType chain : {ChainType::Main, ChainType::Regtest}) {
        SelectNetwork(chain);
        const std::string k = FormatExtPubKey(TestMaster());
        const std::string c = chain == ChainType::Main ? "/0h" : "/1h";
        const struct
        {
            OutputType type;
            bool internal;
            std::string text;
        } cases[] = {
            {OutputType::LEGACY, false, "pkh(" + k + "/44h" + c + "/0h/0/*)"},
            {OutputType::LEGACY, true, "pkh(" + k + "/44h" + c + "/0h/1/*)"},
            {OutputType::P2SH_SEGWIT, false, "sh(wpkh(" + k + "/49h" + c + "/0h/0/*))"},
            {OutputType::P2SH_SEGWIT, true, "sh(wpkh(" + k + "/49h" + c + "/0h/1/*))"},
            {OutputType::BECH32, false, "wpkh(" + k + "/84h" + c + "/0h/0/*)"},
            {OutputType::BECH32, true, "wpkh(" + k + "/84h" + c + "/0h/1/*)"},
            {OutputType::BECH32M, false, "tr(" + k + "/86h" + c + "/0h/0/*)"},
            {OutputType::BECH32M, true, "tr(" + k + "/86h" + c + "/0h/1/*)"},
        };
        for (const auto& t : cases) {
            EXPECT_EQ(StandardDescriptorText(TestMaster(), t.type, t.internal), t.text);
        }
    }
    // Restores the default network for the tests that run after this one.
    SelectNetwork();
}

TEST(StandardDescriptorDeathTest, UnknownTypeStops)
{
    SelectNetwork();
    // Built outside EXPECT_DEATH, so the descriptor call is the one thing that can end the child
    // process. The expected word "false" has to appear in its error output.
    const ExtPubKey master = TestMaster();
    EXPECT_DEATH(StandardDescriptorText(master, OutputType::UNKNOWN, false), "false");
}

} // namespace
