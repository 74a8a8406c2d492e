/*
 * Checks how a descriptor manager hands out, reserves, takes back and recognises addresses. Make
 * builds a manager from descriptor text on the fixture's storage, and the tests then follow two
 * values of its record: m_next_index, the next position to hand out, and GetEnd(), the exclusive
 * end of the derived window. Handing out and marking move the next index forward, while top-ups
 * extend the window ahead of it. Expected addresses come from ScriptAt and DestAt, which derive
 * them separately from the manager's cached keys. The storage can be told to fail its writes,
 * which shows what is rolled back.
 */
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_test;

namespace {

// Both strings come from the same chain entry, so the public and private descriptors describe the
// same key.
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

class DescriptorAddressesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain has to be chosen before a test parses a descriptor, since the text form of
        // extended keys depends on the network.
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
        m_storage = std::make_unique<TestWalletStorage>(m_dir.Path() / "w" / "wallet.dat");
    }

    // target is the number of addresses kept ready ahead of the next index. Without with_keys the
    // manager gets no private keys, even if the text holds an xprv, and can derive just what
    // public keys allow. The record's creation time is fixed at 1000.
    std::unique_ptr<DescriptorScriptPubKeyMan> Make(const std::string& text, int64_t target,
                                                    bool with_keys = false)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString(text, keys, error, false);
        EXPECT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
        if (!with_keys) return std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, record, target);
        return std::make_unique<DescriptorScriptPubKeyMan>(
            *m_storage, ComputeDescriptorId(*record.descriptor), record, target,
            with_keys ? keys.keys : DescriptorScriptPubKeyMan::KeyMap{},
            DescriptorScriptPubKeyMan::CryptedKeyMap{});
    }

    // Expands one position from the record's key cache without private keys. The cache must be
    // filled first, so calls here follow a top-up or a handed-out address. For an unhardened range
    // the cached parent key is enough even for a position outside the window.
    static CScript ScriptAt(const DescriptorScriptPubKeyMan& spkm, int32_t index)
    {
        const WalletDescriptor record = spkm.GetWalletDescriptor();
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(record.descriptor->ExpandFromCache(index, record.key_cache, scripts, out));
        // After a failed expansion an empty script is returned, so the test reports the failure
        // without reading from an empty list.
        return scripts.empty() ? CScript{} : scripts.front();
    }
    static CTxDestination DestAt(const DescriptorScriptPubKeyMan& spkm, int32_t index)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(ScriptAt(spkm, index), dest));
        return dest;
    }

    // Declared before the storage and so destroyed after it: the directory outlives the storage
    // that uses a path inside it.
    TempLogDir m_dir;
    std::unique_ptr<TestWalletStorage> m_storage;
};

} // namespace

TEST_F(DescriptorAddressesTest, WhoCanProvideAddresses)
{
    struct Case
    {
        std::string text;
        bool with_keys;
        bool expected;
    };
    // A manager can provide addresses if its descriptor has a range, a single output type and a
    // way to derive. combo() has several script types, "/0/3" is one fixed position, and "*h" is
    // hardened, so it needs the private key that the last case supplies.
    const std::vector<Case> cases{
        {"combo(" + XPUB + "/0/*)", false, false}, {"wpkh(" + XPUB + "/0/3)", false, false},
        {"wpkh(" + XPUB + "/0/*)", false, true},   {"wpkh(" + XPUB + "/0/*h)", false, false},
        {"wpkh(" + XPRV + "/0/*h)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto spkm = Make(c.text, 3, c.with_keys);
        EXPECT_EQ(spkm->CanProvideAddresses(), c.expected);
        auto dest = spkm->GetNewDestination(OutputType::BECH32);
        EXPECT_EQ(bool(dest), c.expected);
        if (!c.expected) {
            EXPECT_EQ(util::ResultErrorMessage(dest).untranslated, "No addresses available");
        }
    }
}

TEST_F(DescriptorAddressesTest, PublicDerivationKeepsGoingHardenedStops)
{
    auto open = Make("wpkh(" + XPUB + "/0/*)", 2);
    // Five addresses from a target of 2: public derivation refills the window as it is used.
    for (int i = 0; i < 5; ++i) {
        auto dest = open->GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(dest) << i;
        EXPECT_EQ(*dest, DestAt(*open, i));
    }

    // Hardened, derived while the keys were there, then watch-only.
    auto deriver = Make("wpkh(" + XPRV + "/0/*h)", 2, true);
    // Derives two hardened positions while the private key is present. The record copied next
    // carries them in its cache, so the watch-only manager can hand out exactly those two.
    ASSERT_TRUE(deriver->TopUpKeys());
    WalletDescriptor record = deriver->GetWalletDescriptor();
    DescriptorScriptPubKeyMan watch(*m_storage, deriver->GetManagerId(), record, 2, {}, {});
    EXPECT_TRUE(watch.GetNewDestination(OutputType::BECH32));
    EXPECT_TRUE(watch.CanProvideAddresses());
    EXPECT_TRUE(watch.GetNewDestination(OutputType::BECH32));
    EXPECT_FALSE(watch.CanProvideAddresses());
    EXPECT_EQ(util::ResultErrorMessage(watch.GetNewDestination(OutputType::BECH32)).untranslated,
              "No addresses available");
}

TEST_F(DescriptorAddressesTest, TypeMismatchIsRefused)
{
    auto spkm = Make("pkh(" + XPUB + "/0/*)", 2);
    // A wrong output type is reported by an exception, not by an error result, so it has to be
    // caught here.
    try {
        (void)spkm->GetNewDestination(OutputType::BECH32);
        ADD_FAILURE() << "handed out";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "GetNewDestination: Types are inconsistent. Stored type does not match type "
                  "of newly generated address");
    }
    // The refusal leaves the manager usable: the matching type still gets an address.
    EXPECT_TRUE(spkm->GetNewDestination(OutputType::LEGACY));
}

TEST_F(DescriptorAddressesTest, ReserveAndReturn)
{
    auto spkm = Make("wpkh(" + XPUB + "/0/*)", 20);
    // Uses up positions 0 to 6, so the reservation below gets 7 and moves the next index to 8.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    int64_t index = -1;
    auto reserved = spkm->ReserveDestination(OutputType::BECH32, false, index);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 8);

    // Only the most recently handed-out position can be returned. With the next index at 8 that is
    // 7, so returning 5 changes nothing; stepping back to it would hand out 5 and 6 again.
    spkm->ReturnReservedDestination(5, false, *reserved);
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 8);
    spkm->ReturnReservedDestination(7, false, *reserved);
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 7);
    auto again = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *reserved);
}

TEST_F(DescriptorAddressesTest, UsedAddressesBeyondTheNextIndex)
{
    auto spkm = Make("wpkh(" + XPUB + "/0/*)", 20);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    ASSERT_EQ(spkm->GetWalletDescriptor().m_next_index, 10);

    // Position 12 is seen in use while the next index is 10, so 10, 11 and 12 are all reported and
    // skipped. The next index becomes 13 and the window is topped up to 13 + 20 = 33.
    const auto detected = spkm->MarkUnusedAddresses(ScriptAt(*spkm, 12));
    ASSERT_EQ(detected.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(detected[i].dest, DestAt(*spkm, 10 + i));
        EXPECT_FALSE(detected[i].internal.has_value());
    }
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 13);
    EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), 33);
    EXPECT_EQ(spkm->CountUnusedAddresses(), 20u);

    // Growth of m_registered serves as the sign of a top-up. Position 4 was handed out long ago,
    // so nothing is reported, yet a top-up still runs.
    const size_t registered = m_storage->m_registered.size();
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(*spkm, 4)).empty());
    EXPECT_EQ(m_storage->m_registered.size(), registered + 1);
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 13);
    // A foreign script: nothing, and no top-up.
    EXPECT_TRUE(spkm->MarkUnusedAddresses(CScript() << OP_1).empty());
    EXPECT_EQ(m_storage->m_registered.size(), registered + 1);
}

TEST_F(DescriptorAddressesTest, OwnershipOfTheWholeWindow)
{
    auto spkm = Make("wpkh(" + XPUB + "/0/*)", 1000);
    ASSERT_TRUE(spkm->TopUpKeys());
    EXPECT_EQ(spkm->CountUnusedAddresses(), 1000u);
    const auto all = spkm->ListScriptPubKeys();
    EXPECT_EQ(all.size(), 1000u);
    for (int32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(spkm->IsMine(ScriptAt(*spkm, i))) << i;
        ASSERT_TRUE(all.count(ScriptAt(*spkm, i))) << i;
    }
    EXPECT_FALSE(spkm->IsMine(CScript() << OP_1));
    // The window covers 0 to 999, so starting at 990 leaves ten scripts: 990 is the first included
    // and 989 is left out.
    const auto tail = spkm->ScriptPubKeysFrom(990);
    EXPECT_EQ(tail.size(), 10u);
    EXPECT_TRUE(tail.count(ScriptAt(*spkm, 995)));
    EXPECT_FALSE(tail.count(ScriptAt(*spkm, 989)));
    EXPECT_EQ(spkm->GetCreationTime(), 1000);
}

TEST_F(DescriptorAddressesTest, UnrecordedAddressIsTakenBack)
{
    auto spkm = Make("wpkh(" + XPUB + "/0/*)", 10);
    ASSERT_TRUE(spkm->TopUpKeys());
    // Taken before the failing write, to prove later that the same address is offered again.
    const CTxDestination first = DestAt(*spkm, 0);

    m_storage->FailWrites(true);
    auto refused = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ResultErrorMessage(refused).untranslated, "Error: Unable to write the descriptor record");
    // The index is put back when the record cannot be written. Otherwise the address would be
    // skipped without anyone having received it.
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 0);

    m_storage->FailWrites(false);
    auto handed = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, first);

    // A returned reservation whose rewrite fails stays returned in memory,
    // with a warning in the log.
    int64_t index = -1;
    auto reserved = spkm->ReserveDestination(OutputType::BECH32, false, index);
    ASSERT_TRUE(reserved);
    ASSERT_EQ(index, 1);
    m_storage->FailWrites(true);
    // Capturing starts before the call so that its warning is among the lines.
    LogCapture log;
    spkm->ReturnReservedDestination(index, false, *reserved);
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, 1);
    bool warned = false;
    for (const std::string& line : log.Lines()) {
        // Both texts must be in the same line, so an unrelated warning does not count.
        if (line.find("warning") != std::string::npos &&
            line.find("[test wallet] ReturnReservedDestination: Unable to write the descriptor record") !=
                std::string::npos) {
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
}

// A range imported just below the top of the index space: the top-up caps
// the window's end at 2^31-1, so 2^31-2 is the last position it derives.
// The addresses from the range start up to it are handed out in order, each
// the manager's, and then none is left: the next index stops at the cap
// instead of passing the largest 32-bit index, and the address past the
// window is never handed out.
TEST_F(DescriptorAddressesTest, TheAddressesBelowTheTopOfTheIndexSpaceRunOut)
{
    constexpr int32_t TOP{DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX};
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString("wpkh(" + XPUB + "/0/*)", keys, error, false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    // The range starts at TOP - 3 and ends before TOP - 1, so it holds two positions. The target
    // of 100 asks for far more, but one more fits below the cap, giving TOP - 3, TOP - 2 and TOP -
    // 1.
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000, TOP - 3, TOP - 1,
                            TOP - 3);
    auto spkm = DescriptorScriptPubKeyMan::CreateFromDescriptor(*m_storage, record, 100, keys);
    EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), TOP);
    EXPECT_EQ(spkm->ListScriptPubKeys().size(), 3u);
    for (int32_t pos = TOP - 3; pos < TOP; ++pos) {
        auto dest = spkm->GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(dest) << pos;
        EXPECT_EQ(*dest, DestAt(*spkm, pos));
        EXPECT_TRUE(spkm->IsMine(ScriptAt(*spkm, pos)));
    }
    EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, TOP);
    EXPECT_FALSE(spkm->CanProvideAddresses());
    // Asked twice to show that a failed request moves neither the next index nor the end.
    for (int i = 0; i < 2; ++i) {
        auto none = spkm->GetNewDestination(OutputType::BECH32);
        ASSERT_FALSE(none);
        EXPECT_EQ(util::ResultErrorMessage(none).untranslated, "No addresses available");
        EXPECT_EQ(spkm->GetWalletDescriptor().m_next_index, TOP);
        EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), TOP);
    }
    // The script at TOP can still be derived from the cached parent key, but it lies outside the
    // window and so is not the manager's.
    EXPECT_FALSE(spkm->IsMine(ScriptAt(*spkm, TOP)));
}
